/*
 * Keeps the state of one session: who is logged in, its transactions, its subscribers and when it
 * expires. Two locks divide the work. fStateLock guards the grantee fields, the group answers
 * derived from them, the log and the IP address, and is held only for short reads and writes.
 * fLock guards the subscriber list and is also open to callers through Lock and Unlock. A login
 * replaces the grantee fields as a whole, and the identity and group questions are answered from
 * them.
 */
#include "Server.Session.h"

#include <algorithm>
#include <utility>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.ProcessCommunication.h"
#include "Common.ServerMessage.h"
#include "Common.Text.h"
#include "Server.Transaction.h"

namespace kz {

// These three are static, so the sessions of the process share them, and atomic, so no session's
// lock is needed to use them.
std::atomic<TDateTime> TServerSession::fGranteesChangedAt{0};
std::atomic<TDateTime> TServerSession::fClassesChangedAt{0};
std::atomic<TDateTime> TServerSession::fAppsChangedAt{0};

namespace {

// A TDateTime counts in days, so minutes are divided by this. Being a double, it also keeps the
// division in ExpiredAt from being cut to whole days.
constexpr double kMinutesPerDay = 24.0 * 60.0;

// An exact match: "Admin" is not "admin".
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One object can be reached through interface pointers with different addresses, so the objects
// behind them are compared as well. The null test keeps two unrelated pointers without such an
// object from passing as equal.
bool SameObject(const Ref<IInterface>& a, const Ref<IInterface>& b) {
  return a.get() == b.get() || (ObjectOf(a.get()) != nullptr && ObjectOf(a.get()) == ObjectOf(b.get()));
}

}  // namespace

// ---------------------------------------------------------------------------
// TServerSession::TEventDispatcher

void TServerSession::TEventDispatcher::Subscribe(const Ref<IInterface>& subscriber) {
  // A null is ignored, and so is a subscriber already listed, so nobody receives a message twice.
  if (!subscriber) return;
  for (const Ref<IInterface>& entry : fEventList)
    if (SameObject(entry, subscriber)) return;
  fEventList.push_back(subscriber);
}

void TServerSession::TEventDispatcher::Unsubscribe(const Ref<IInterface>& subscriber) {
  std::erase_if(fEventList, [&](const Ref<IInterface>& entry) { return SameObject(entry, subscriber); });
}

void TServerSession::TEventDispatcher::DoServerMessage(const Ref<IServerMessage>& message) {
  const Ref<IServerSession> session(static_cast<IServerSession*>(fSession));
  // The count is fixed before the loop, and an entry that does not implement IOnServerMessage is
  // passed over.
  const std::size_t count = fEventList.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto* receiver = dynamic_cast<IOnServerMessage*>(fEventList[i].get());
    if (receiver) receiver->OnServerMessage(session, message);
  }
}

// ---------------------------------------------------------------------------
// TServerSession

TServerSession::TServerSession(const Ref<IkzServer>& server, int64_t sessionID, TClock clock)
    : fSessionID(sessionID),
      fClock(CompleteClock(std::move(clock))),
      // The low 32 bits, as the system's millisecond tick count gives them.
      fCreatedAt(static_cast<int64_t>(static_cast<uint32_t>(fClock.TickCount()))) {
  fLog = Log();
  const Ref<IkzServerConfiguration> configuration = server ? server->GetConfiguration() : nullptr;
  // Without a server or configuration the timeout is 0, and the session counts as expired at any
  // moment after its last request.
  fTimeout.store(configuration ? static_cast<int32_t>(configuration->SessionTimeout()) : 0);
  fServer = server;
  fServiceCreator = New<TServerServiceCreator>(this);
  // The dispatcher keeps a plain pointer to the session. A counted one would make the two keep
  // each other alive.
  fEventDispatcher = New<TEventDispatcher>(this);
  fTransactions = New<TServerTransactions>();
}

TServerSession::~TServerSession() {
  if (fGranteesReferenceCount.load() == 0) {
    // An exception leaving a destructor ends the program, so each clean-up that may raise has its
    // own try block.
    try {
      const Ref<IServiceCreatorNew> services = fServiceCreator->New();
      if (const Ref<ILockService> locks = services->LockService()) locks->SessionUnlock(fSessionID);
      if (const Ref<ITrackChangeService> tracking = services->TrackChangeService())
        tracking->TrackGranteeStop(fGrantee.ID);
    } catch (...) {
      // The remaining members are released whatever the lock service says.
    }
    fLog = nullptr;
  }
  try {
    fProcessCommunicator.reset();
  } catch (...) {
    // Ending the runner channel must not keep the session's members alive.
  }
  fTransactions = nullptr;
  fEventDispatcher = nullptr;
  // Goes last, as the clean-up above still asks it for services.
  fServiceCreator = nullptr;
}

// True takes the lock shared, false exclusively; Unlock needs the same flag, on the same thread.
// Subscribe, Unsubscribe and DispatchServerMessage take this lock themselves and it is not
// recursive, so do not call them while holding it.
void TServerSession::Lock(bool read) { read ? fLock.lock_shared() : fLock.lock(); }

void TServerSession::Unlock(bool read) { read ? fLock.unlock_shared() : fLock.unlock(); }

void TServerSession::SetGranteeFields(TGranteeFields fields) {
  std::lock_guard<std::mutex> hold(fStateLock);
  fGrantee = std::move(fields);
  // A changed membership must count from the next question on: a grantee
  // taken out of "admin" is no administrator after the next login.
  fGranteeIsAdministratorGroupInitialized = false;
  fGranteeIsDeveloperGroupInitialized = false;
}

// Goes through SetGranteeFields so that the remembered group answers are dropped too.
void TServerSession::ClearGranteeFields() { SetGranteeFields({}); }

TServerSession::TGranteeFields TServerSession::GetGranteeFields() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fGrantee;
}

void TServerSession::EndTransactions() {
  const Ref<TServerTransactions> transactions = fTransactions;
  if (!transactions) return;
  // Runs from the back, so an entry that leaves the list during its rollback does not shift those
  // still to come.
  for (int32_t i = transactions->Count() - 1; i >= 0; --i) {
    try {
      const Ref<ITransaction> transaction = transactions->Get(i);
      if (transaction->InTransaction()) transaction->Rollback();
    } catch (...) {
      // A failing rollback still lets the transaction go with the list.
    }
  }
  transactions->Clear();
}

void TServerSession::SetProcessCommunicator(std::unique_ptr<TProcessCommunicator> communicator) {
  fProcessCommunicator = std::move(communicator);
}

std::string TServerSession::GetID() { return ReadGrantee(&TGranteeFields::ID); }

std::string TServerSession::GetName() { return ReadGrantee(&TGranteeFields::Name); }

std::string TServerSession::GetLabel() { return ReadGrantee(&TGranteeFields::Label); }

std::string TServerSession::GetDistinguishedName() { return ReadGrantee(&TGranteeFields::DistinguishedName); }

std::string TServerSession::GetEMail() { return ReadGrantee(&TGranteeFields::Email); }

bool TServerSession::IsMemberOf(const std::string& groupName) {
  std::lock_guard<std::mutex> hold(fStateLock);
  return Contains(fGrantee.MemberOfNames, groupName);
}

bool TServerSession::IsAdministrator() {
  std::lock_guard<std::mutex> hold(fStateLock);
  // The group list is searched once per login and the answer kept until SetGranteeFields resets
  // the flag.
  if (!fGranteeIsAdministratorGroupInitialized) {
    fGranteeIsAdministratorGroupInitialized = true;
    fGranteeIsAdministratorGroup = Contains(fGrantee.MemberOfNames, "admin");
  }
  // The name "root" is enough without membership in "admin", and is compared on each call.
  return SameText(fGrantee.Name, "root") || fGranteeIsAdministratorGroup;
}

// There is no exception for "root" here: only membership in "dev" counts.
bool TServerSession::IsDeveloper() {
  std::lock_guard<std::mutex> hold(fStateLock);
  if (!fGranteeIsDeveloperGroupInitialized) {
    fGranteeIsDeveloperGroupInitialized = true;
    fGranteeIsDeveloperGroup = Contains(fGrantee.MemberOfNames, "dev");
  }
  return fGranteeIsDeveloperGroup;
}

bool TServerSession::IsAnonymous() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fGrantee.Name == "anonymous";
}

std::string TServerSession::GetGranteeComputer() { return ReadGrantee(&TGranteeFields::Computer); }

std::string TServerSession::GetGranteeComputerUID() { return ReadGrantee(&TGranteeFields::ComputerUID); }

std::string TServerSession::GetGranteeApplicationType() { return ReadGrantee(&TGranteeFields::ApplicationType); }

TDateTime TServerSession::GetGranteeLastLoginAt() { return ReadGrantee(&TGranteeFields::LastLoginAt); }

Ref<ITransactions> TServerSession::Transactions() { return fTransactions; }

Ref<ITransaction> TServerSession::AcquireTransaction() {
  return New<TServerTransaction>(fServer, Ref<IServerSession>(this), GetLog());
}

Ref<ILog> TServerSession::GetLog() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fLog;
}

Ref<IServiceCreator> TServerSession::Service() { return fServiceCreator; }

std::string TServerSession::GetIPAddress() {
  std::lock_guard<std::mutex> hold(fStateLock);
  return fIPAddress;
}

void TServerSession::SetIPAddress(const std::string& value) {
  std::lock_guard<std::mutex> hold(fStateLock);
  fIPAddress = value;
}

bool TServerSession::ExpiredAt(TDateTime moment) {
  // With a last request at 45000.5 (noon) and a timeout of 36 minutes, 36 / 1440 = 0.025, so the
  // limit is 45000.525, or 12:36. At exactly the limit the session is still alive.
  return moment > fLastRequestAt.load() + fTimeout.load() / kMinutesPerDay;
}

// Compares in UTC, so fLastRequestAt must be kept in UTC as well.
bool TServerSession::Expired() { return ExpiredAt(fClock.UtcNow()); }

Ref<ISessionEventDispatcher> TServerSession::GetEventDispatcher() {
  // The dispatcher has no lock of its own; the three methods below take fLock for it.
  throw EServerError(
      "Neveer use ServerSession.EventDispatcher. Use wrapping method of ServerSession as they introduce "
      "synchronisation.");
}

void TServerSession::Subscribe(const Ref<IInterface>& subscriber) {
  std::unique_lock<std::shared_mutex> hold(fLock);
  fEventDispatcher->Subscribe(subscriber);
}

void TServerSession::Unsubscribe(const Ref<IInterface>& subscriber) {
  std::unique_lock<std::shared_mutex> hold(fLock);
  fEventDispatcher->Unsubscribe(subscriber);
}

void TServerSession::DispatchServerMessage(const Ref<IServerMessage>& message) {
  // Shared is enough because the list is only read, so several messages can go out at once. A
  // receiver must not subscribe or unsubscribe on this session from its handler: that needs the
  // lock exclusively and would wait for itself.
  std::shared_lock<std::shared_mutex> hold(fLock);
  fEventDispatcher->DoServerMessage(message);
}

}  // namespace kz
