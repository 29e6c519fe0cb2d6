/*
 * Tests the server session alone, then the list that holds sessions and the root session, against
 * a small server whose clock and lock service the tests control. One fixture builds sessions on a
 * clock that stands still, and tests move its time by hand to cross an expiry limit. A second
 * fixture derives from it and adds a session list with a counting lock service, whose record of
 * SessionUnlock calls shows when and in what order sessions are destroyed. Callers of the list
 * take its lock themselves around a group of calls, passing true to read and false to change, and
 * unlock with the same value.
 */
#include "Server.Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../Support/FakeServer.h"
#include "Common.ProcessCommunication.h"
#include "Common.RecordLockInfo.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.h"
#include "Server.Service.DataClass.h"
#include "Server.Service.Grantee.h"
#include "Server.Service.Lock.h"
#include "Server.Service.Log.h"
#include "Server.Service.SystemStatistics.h"

namespace kz {
namespace {

constexpr TDateTime kStart = 46372.5;  // 2026-12-16 12:00 UTC
// Times are counted in days, so one millisecond is 1/86,400,000, about 1.16e-8. A double near
// 46372 has steps of about 7.3e-12, so adding one millisecond to kStart still gives a distinctly
// later time.
constexpr TDateTime kMillisecond = 1.0 / (24.0 * 60.0 * 60.0 * 1000.0);
constexpr TDateTime kMinute = 1.0 / (24.0 * 60.0);

// A server with the configuration of a new installation and a lock service
// the test sets.
class SessionServer final : public testing::FakeServerBase {
 public:
  // Just the configuration and the lock service are supplied. The other getters here return null,
  // so a test that needs storages or data classes has to extend this class first.
  Ref<IServerStorages> GetStorages() override { return nullptr; }
  Ref<IkzServerConfiguration> GetConfiguration() override { return fConfiguration; }
  Ref<IServerSession> GetSession() override { return nullptr; }
  Ref<IStorage> GetSystemStorage() override { return nullptr; }
  Ref<IServerDataClasses> GetDataClasses() override { return nullptr; }
  Ref<ILockService> GetLockService() override { return fLockService; }

  Ref<testing::FakeServerConfiguration> fConfiguration = New<testing::FakeServerConfiguration>();
  // Null until a test sets it. GetLockService reads the field on each call, so a later assignment
  // is seen by code that already holds the server.
  Ref<ILockService> fLockService;
};

// Counts SessionUnlock calls; runs fOnSessionUnlock inside it.
class CountingLockService final : public TInterfacedObject, public ILockService {
 public:
  bool RecordsLock(int64_t, const std::string&, const std::string&, const std::string&,
                   const Ref<IRecordLockInfos>&) override {
    return true;
  }
  bool RecordsUnlock(int64_t, const std::string&, bool, const Ref<IRecordLockInfos>&) override { return true; }
  void RecordUnlock(const std::string&) override {}
  void SessionUnlock(int64_t sessionID) override {
    // The ID is noted before the hook runs, so a hook that raises still leaves its session in the
    // record.
    fUnlocked.push_back(sessionID);
    if (fOnSessionUnlock) fOnSessionUnlock(sessionID);
  }
  void GranteeUnlock(const std::string&) override {}
  bool IsLocked(const std::string&) override { return false; }
  Ref<IRecordLockInfos> GetLockedRecords() override { return nullptr; }
  Ref<IRecordLockInfos> GetLockedRecords(const std::string&) override { return nullptr; }

  std::vector<int64_t> fUnlocked;
  // Empty by default. A hook that uses the fixture's session list must be cleared before that list
  // goes, which ServerSessionsTest::TearDown does.
  std::function<void(int64_t)> fOnSessionUnlock;
};

// Records each message; raises when fFail is set.
class Subscriber final : public TInterfacedObject, public IOnServerMessage {
 public:
  // Keeps a bare pointer to the caller's vector, so the vector must outlive the last dispatch to
  // this subscriber. Several subscribers can share one vector, which is how a test sees their
  // order; the name tells their entries apart.
  explicit Subscriber(std::vector<std::string>* calls, std::string name, bool fail = false)
      : fCalls(calls), fName(std::move(name)), fFail(fail) {}
  void OnServerMessage(const Ref<IServerSession>& session, const Ref<IServerMessage>& message) override {
    // Subscriber "a" on session 9 receiving "hi" adds "a:9:hi". The entry is made before the
    // raise, so a failing subscriber is still seen to have been reached.
    fCalls->push_back(fName + ":" + std::to_string(session->ID()) + ":" + message->Message());
    if (fFail) throw EServerError("subscriber failed");
  }

 private:
  std::vector<std::string>* fCalls;
  std::string fName;
  bool fFail;
};

// Does not implement IOnServerMessage, so a session can accept it as a subscriber but has no
// message method to call on it.
class PlainSubscriber final : public TInterfacedObject {};

// Supplies a server, a clock and short ways to make sessions and messages. Time moves only when a
// test assigns fNow, so expiry results do not depend on how fast the test runs.
class ServerSessionTest : public ::testing::Test {
 protected:
  // Drops the server's hold on the lock service. The record lock test constructs its service with
  // a reference to this same server, so leaving the field set could let the two keep each other
  // alive.
  void TearDown() override { fServer->fLockService = nullptr; }

  TClock Clock() {
    TClock clock;
    // Reads fNow on each call, so a change reaches sessions that already exist. It captures the
    // fixture, so a session must not ask for the time once the fixture is gone.
    clock.UtcNow = [this] { return fNow.load(); };
    // This value needs 33 bits and its low 32 bits are 5, so a CreatedAt of 5 shows that the upper
    // part is cut off.
    clock.TickCount = [] { return uint64_t{0x1'0000'0005}; };
    clock.Sleep = [](uint32_t) {};
    return clock;
  }
  Ref<TServerSession> NewSession(int64_t id = 7) { return New<TServerSession>(Ref<IkzServer>(fServer), id, Clock()); }
  static Ref<IServerMessage> Message(const std::string& text) {
    // The inner Ref lives until the end of the return expression, so the interface Ref takes its
    // own hold before the first one is released.
    return Ref<IServerMessage>(New<TServerMessage>(1, text).get());
  }

  // Atomic because the worker threads of the shared session test read it through the clock.
  std::atomic<TDateTime> fNow{kStart};
  Ref<SessionServer> fServer = New<SessionServer>();
};

// ---------------------------------------------------------------------------
// State, time and expiry

TEST_F(ServerSessionTest, StartsWithTheConfiguredTimeOutAndExpiresStrictlyAfterIt) {
  const Ref<TServerSession> session = NewSession();
  EXPECT_EQ(session->GetTimeout(), 15) << "SessionTimeout of the configuration";
  EXPECT_TRUE(session->Expired()) << "a last request that was never set lies in the past";
  EXPECT_EQ(session->CreatedAt(), 5) << "the low 32 bits of the tick count";
  EXPECT_EQ(session->System(), "localhost");
  EXPECT_EQ(session->ServerTime(), kStart);
  EXPECT_FALSE(session->GetEnableSecurity());

  // With a timeout of 0 the limit is the last request itself. Equality must still be valid and one
  // millisecond more must not, which pins the comparison as strictly greater.
  session->SetTimeout(0);
  session->SetLastRequestAt(kStart);
  EXPECT_FALSE(session->Expired()) << "at exactly its last request";
  fNow = kStart + kMillisecond;
  EXPECT_TRUE(session->Expired()) << "1 ms later";

  // The timeout counts in minutes. With 2 the limit is 12:02:00.000, which is still valid, and
  // 12:02:00.001 is expired.
  session->SetTimeout(2);
  fNow = kStart + 2 * kMinute;
  EXPECT_FALSE(session->Expired());
  fNow = kStart + 2 * kMinute + kMillisecond;
  EXPECT_TRUE(session->Expired());
}

TEST_F(ServerSessionTest, CountersAddUpAndEachAcquisitionIsANewTransaction) {
  const Ref<TServerSession> session = NewSession();
  session->IncBytesReceived(5);
  session->IncBytesReceived(7);
  session->IncBytesSent(3);
  EXPECT_EQ(session->GetBytesReceived(), 12);
  EXPECT_EQ(session->GetBytesSent(), 3);
  session->SetIPAddress("10.1.2.3");
  EXPECT_EQ(session->GetIPAddress(), "10.1.2.3");

  const Ref<ITransaction> first = session->AcquireTransaction();
  // The first transaction is still held here, so the second cannot reuse its address and the
  // pointer comparison really tells two objects apart.
  const Ref<ITransaction> second = session->AcquireTransaction();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(session->Transactions()->Count(), 0) << "not entered in the list by acquiring";
}

TEST_F(ServerSessionTest, ConnectionsSharingASessionCountAndStampItTogether) {
  const Ref<TServerSession> session = NewSession();
  class Counter final : public TInterfacedObject, public IOnServerMessage {
   public:
    explicit Counter(std::atomic<int>* count) : fCount(count) {}
    // The increment is atomic because dispatches from four threads may be in this method at the
    // same moment.
    void OnServerMessage(const Ref<IServerSession>&, const Ref<IServerMessage>&) override { ++*fCount; }
    std::atomic<int>* fCount;
  };
  std::atomic<int> delivered{0};
  session->Subscribe(Ref<IInterface>(New<Counter>(&delivered).get()));
  std::vector<std::thread> connections;
  // Each of the 4 threads makes 500 rounds of 2 bytes received, 1 byte sent and one message. The
  // totals must be 4000, 2000 and 2000; a lost update would leave one of them lower.
  for (int c = 0; c < 4; ++c)
    connections.emplace_back([&, c] {
      for (int i = 0; i < 500; ++i) {
        session->IncBytesReceived(2);
        session->IncBytesSent(1);
        session->SetLastRequestAt(kStart + i * kMillisecond);
        // Assigning a string is not atomic, so writing the address while other threads read it
        // depends on the session's own synchronisation.
        session->SetIPAddress("10.0.0." + std::to_string(c));
        (void)session->Expired();
        (void)session->GetIPAddress();
        session->DispatchServerMessage(Message("m"));
        // Runs for i = 0, 100, 200, 300 and 400, so 20 subscribers join while other threads may be
        // delivering. They are plain ones, so the delivered count stays at one per message.
        if (i % 100 == 0) session->Subscribe(Ref<IInterface>(New<PlainSubscriber>().get()));
      }
    });
  for (std::thread& connection : connections) connection.join();
  EXPECT_EQ(session->GetBytesReceived(), 4 * 500 * 2);
  EXPECT_EQ(session->GetBytesSent(), 4 * 500);
  EXPECT_EQ(delivered.load(), 4 * 500);
}

// ---------------------------------------------------------------------------
// Grantee facet

TEST_F(ServerSessionTest, GranteeFacetAnswersFromTheGranteeFields) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;
    bool administrator, developer, anonymous;
  };
  // The user name root counts in any letter case, so "RooT" is an administrator. The group admin
  // and the user name anonymous must match exactly, so "Admin" and "Anonymous" give nothing.
  const Case cases[] = {
      {"RooT", {}, true, false, false},
      {"ann", {"admin"}, true, false, false},
      {"ann", {"Admin"}, false, false, false},
      {"dave", {"dev"}, false, true, false},
      {"anonymous", {}, false, false, true},
      {"Anonymous", {}, false, false, false},
  };
  for (const Case& c : cases) {
    // A new session for each row keeps one row's answers from carrying over into the next.
    const Ref<TServerSession> session = NewSession();
    TServerSession::TGranteeFields fields;
    fields.Name = c.name;
    fields.MemberOfNames = c.groups;
    session->SetGranteeFields(fields);
    const Ref<IGrantee> grantee = session->Grantee();
    const std::string label = c.name + (c.groups.empty() ? "" : " in " + c.groups[0]);
    EXPECT_EQ(grantee->IsAdministrator(), c.administrator) << label;
    EXPECT_EQ(grantee->IsDeveloper(), c.developer) << label;
    EXPECT_EQ(grantee->IsAnonymous(), c.anonymous) << label;
  }

  const Ref<TServerSession> session = NewSession();
  TServerSession::TGranteeFields fields;
  fields.ID = "0123456789ABCDEF0123456789ABCDEF";
  fields.Name = "ann";
  fields.MemberOfNames = {"Admin"};
  session->SetGranteeFields(fields);
  const Ref<IGrantee> grantee = session->Grantee();
  EXPECT_FALSE(grantee->IsMemberOf("admin")) << "group names compare exactly";
  EXPECT_TRUE(grantee->IsMemberOf("Admin"));
  EXPECT_TRUE(grantee->GetEnabled());
  EXPECT_EQ(grantee->GetDescription(), "");
  EXPECT_EQ(grantee->GetGranteeType(), 1);
  // The new name, enabled flag and type differ from the current ones, so a setter that took effect
  // would show in the checks below.
  grantee->SetName("bob");
  grantee->SetEnabled(false);
  grantee->SetDescription("x");
  grantee->SetGranteeType(2);
  EXPECT_EQ(grantee->GetName(), "ann") << "the facet's setters change nothing";
  EXPECT_TRUE(grantee->GetEnabled());
  EXPECT_EQ(grantee->GetGranteeType(), 1);
  EXPECT_EQ(grantee->GetID(), fields.ID);
}

TEST_F(ServerSessionTest, ADemotedAdministratorIsNoAdministratorAfterTheGranteeFieldsChange) {
  const Ref<TServerSession> session = NewSession();
  TServerSession::TGranteeFields fields;
  fields.Name = "ann";
  fields.MemberOfNames = {"staff", "admin"};
  session->SetGranteeFields(fields);
  // Asking between the two assignments gives the session a chance to keep its answer. If it were
  // kept past SetGranteeFields, ann would still pass as an administrator after losing the group.
  ASSERT_TRUE(session->IsAdministrator());
  fields.MemberOfNames = {"staff"};
  session->SetGranteeFields(fields);
  EXPECT_FALSE(session->IsAdministrator());
  session->ClearGranteeFields();
  EXPECT_EQ(session->GetName(), "");
}

// ---------------------------------------------------------------------------
// Server messages

TEST_F(ServerSessionTest, SubscribersGetMessagesOnceInOrderAndPlainOnesAreSkipped) {
  const Ref<TServerSession> session = NewSession(9);
  std::vector<std::string> calls;
  const Ref<IInterface> first(New<Subscriber>(&calls, "a").get());
  const Ref<IInterface> plain(New<PlainSubscriber>().get());
  const Ref<IInterface> second(New<Subscriber>(&calls, "b").get());
  session->Subscribe(first);
  session->Subscribe(plain);
  // Subscribes the same object a second time; "a:9:hi" must still appear just once below.
  session->Subscribe(first);
  session->Subscribe(second);
  session->Unsubscribe(Ref<IInterface>(New<PlainSubscriber>().get()));  // not in the list

  session->DispatchServerMessage(Message("hi"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:9:hi", "b:9:hi"}));

  // One removal has to silence the subscriber for good, which also shows that subscribing it twice
  // left no second entry behind.
  session->Unsubscribe(first);
  calls.clear();
  session->DispatchServerMessage(Message("again"));
  EXPECT_EQ(calls, (std::vector<std::string>{"b:9:again"}));
}

TEST_F(ServerSessionTest, ARaisingSubscriberStopsTheDeliveryAndReleasesTheLock) {
  const Ref<TServerSession> session = NewSession();
  std::vector<std::string> calls;
  // The failing subscriber comes first, so an entry from "later" would reveal that delivery went
  // on after the raise.
  session->Subscribe(Ref<IInterface>(New<Subscriber>(&calls, "bad", true).get()));
  session->Subscribe(Ref<IInterface>(New<Subscriber>(&calls, "later").get()));
  EXPECT_THROW(session->DispatchServerMessage(Message("x")), EServerError);
  EXPECT_EQ(calls, (std::vector<std::string>{"bad:7:x"}));
  session->Subscribe(Ref<IInterface>(New<PlainSubscriber>().get()));  // returns: the write lock is free
}

TEST_F(ServerSessionTest, TheEventDispatcherIsNeverHandedOut) {
  const Ref<TServerSession> session = NewSession();
  try {
    session->GetEventDispatcher();
    FAIL() << "no exception";
  } catch (const EServerError& error) {
    EXPECT_STREQ(error.what(),
                 "Neveer use ServerSession.EventDispatcher. Use wrapping method of ServerSession as they introduce "
                 "synchronisation.");
  }
}

// ---------------------------------------------------------------------------
// Destruction

TEST_F(ServerSessionTest, WithoutHoldersTheSessionsRecordLocksGoWithIt) {
  // Uses the real lock service, so IsLocked answers from actual lock records instead of a counter.
  const Ref<TLockService> locks = New<TLockService>(Ref<IkzServer>(fServer), nullptr);
  // The session reaches the lock service through the server, so it has to be set before a session
  // ends.
  fServer->fLockService = Ref<ILockService>(locks.get());
  // Requests a lock on one record and returns whether it was granted. The session ID ties the lock
  // to the session whose end should release it.
  const auto lockRecord = [&](int64_t sessionID, const std::string& id) {
    const Ref<TRecordLockInfos> request = New<TRecordLockInfos>();
    IRecordLockInfo* item = request->Add();
    item->SetCls("Orders");
    item->SetID(id);
    return locks->RecordsLock(sessionID, "ann", "pc", "", request);
  };
  {
    const Ref<TServerSession> session = NewSession(1);
    ASSERT_TRUE(lockRecord(1, "A"));
  }
  EXPECT_FALSE(locks->IsLocked("A")) << "released with the session";
  {
    const Ref<TServerSession> session = NewSession(2);
    ASSERT_TRUE(lockRecord(2, "B"));
    // This count is separate from the references that keep the object alive. The session is still
    // destroyed at the end of the block, and the count of 1 is what makes lock B stay.
    session->SetGranteesReferenceCount(1);
  }
  EXPECT_TRUE(locks->IsLocked("B")) << "a session still held by a connection keeps its locks";
}

TEST_F(ServerSessionTest, ARunnerChannelEndsWithItsSession) {
  // A new GUID names the channel, so test programs running at the same time do not meet on one
  // block.
  const std::string id = NewUnicodeGuid();
  // Linux shows POSIX shared memory as files in /dev/shm, and named semaphores there with the
  // prefix "sem.". Looking for those files therefore tells whether the channel was removed.
  const std::string block = "/dev/shm/" + id;
  {
    const Ref<TServerSession> session = NewSession();
    session->SetProcessCommunicator(std::make_unique<TProcessCommunicator>(id));
    // Confirms that the block exists first; without this, its absence after the session ends would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(block));
    session->SetGranteesReferenceCount(1);  // the channel goes whatever the holders
  }
  EXPECT_FALSE(std::filesystem::exists(block));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/sem." + id + "Command"));
}

// ---------------------------------------------------------------------------
// Service creator

TEST_F(ServerSessionTest, ServiceCreatorMakesPerCallServicesAndHandsOutTheServersOnes) {
  const Ref<CountingLockService> locks = New<CountingLockService>();
  const Ref<TServerSession> session = NewSession();
  const Ref<TServerSession> other = NewSession(8);
  const Ref<IServiceCreatorNew> services = session->Service()->New();
  EXPECT_EQ(ObjectOf(services.get()), ObjectOf(session->Service().get())) << "New() is the creator itself";
  EXPECT_EQ(services.get(), session->Service()->New().get());

  EXPECT_EQ(services->LockService(), nullptr) << "none before the server made one";
  // Set after the creator was obtained, so the creator has to ask the server again instead of
  // keeping the null it got before.
  fServer->fLockService = Ref<ILockService>(locks.get());
  EXPECT_EQ(services->LockService().get(), other->Service()->New()->LockService().get());
  EXPECT_EQ(services->LockService().get(), static_cast<ILockService*>(locks.get()));
  EXPECT_EQ(services->SettingsService(), nullptr);
  EXPECT_EQ(services->TrackChangeService(), nullptr);

  // Both services stay referenced during the comparison, so different addresses mean different
  // objects and not reused memory.
  const Ref<IDataService> first = services->DataService();
  const Ref<IDataService> second = services->DataService();
  ASSERT_TRUE(first && second);
  EXPECT_NE(ObjectOf(first.get()), ObjectOf(second.get()));
  for (const Ref<IDataService>& service : {first, second}) {
    // Goes from the interface back to the implementing object, because the session and server it
    // was bound to are read through TBaseService.
    auto* bound = dynamic_cast<TBaseService*>(ObjectOf(service.get()));
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->Session().get(), static_cast<IServerSession*>(session.get()));
    EXPECT_EQ(bound->Server().get(), static_cast<IkzServer*>(fServer.get()));
  }
  const Ref<IDataClassService> classes = services->DataClassService();
  ASSERT_TRUE(classes);
  EXPECT_NE(ObjectOf(classes.get()), ObjectOf(services->DataClassService().get()));
  auto* classService = dynamic_cast<TDataClassService*>(ObjectOf(classes.get()));
  ASSERT_NE(classService, nullptr);
  EXPECT_EQ(classService->Session().get(), static_cast<IServerSession*>(session.get()));
  // The Ref is kept in a variable because the pointer taken from it below is used over several
  // statements and does not hold the object itself.
  const Ref<IGranteeService> granteeService = services->GranteeService();
  auto* grantees = dynamic_cast<TGranteeService*>(ObjectOf(granteeService.get()));
  ASSERT_NE(grantees, nullptr);
  EXPECT_EQ(grantees->Session().get(), static_cast<IServerSession*>(session.get()));
  EXPECT_NE(dynamic_cast<TLogService*>(ObjectOf(services->LogService().get())), nullptr);
  EXPECT_NE(dynamic_cast<TSystemStatisticsService*>(ObjectOf(services->SystemStatisticsService().get())), nullptr);
}

// ---------------------------------------------------------------------------
// Session list and root session

class ServerSessionsTest : public ServerSessionTest {
 protected:
  void SetUp() override {
    fServer->fLockService = Ref<ILockService>(fLocks.get());
    fSessions = New<TServerSessions>(Ref<IkzServer>(fServer), Clock());
  }
  void TearDown() override {
    // The order matters. The hook goes first because it may lock the list, which is about to be
    // destroyed. The list goes next, while the counting service is still set for sessions that end
    // with it, and the base drops the server's hold last.
    fLocks->fOnSessionUnlock = nullptr;
    fSessions = nullptr;
    ServerSessionTest::TearDown();
  }
  // Acquisition and release as the server core does them.
  Ref<IServerSession> Acquire(int64_t id) {
    // Search and insertion share one lock. Add does not check for an existing ID, so two requests
    // that both found nothing could otherwise enter the same ID twice.
    fSessions->Lock(false);
    // Expired sessions go before the search, so a request with an old ID gets a new session
    // instead of reviving one past its timeout.
    fSessions->DeleteExpired();
    Ref<IServerSession> found;
    for (int32_t i = 0; i < fSessions->Count() && !found; ++i)
      if (fSessions->Get(i)->ID() == id) found = fSessions->Get(i);
    if (!found) found = fSessions->Add(id);
    found->SetGranteesReferenceCount(found->GetGranteesReferenceCount() + 1);
    // A new session counts as expired until it is stamped. Stamping before the unlock keeps
    // another request's DeleteExpired from removing it in between.
    found->SetLastRequestAt(fNow.load());
    fSessions->Unlock(false);
    return found;
  }
  void Release(const Ref<IServerSession>& session) {
    fSessions->Lock(false);
    session->SetGranteesReferenceCount(session->GetGranteesReferenceCount() - 1);
    // With two holders the first release goes from 2 to 1 and keeps the session listed; the second
    // reaches 0 and removes it. The caller's own reference stays valid after that.
    if (session->GetGranteesReferenceCount() < 1) fSessions->Delete(session->ID());
    fSessions->Unlock(false);
  }

  Ref<CountingLockService> fLocks = New<CountingLockService>();
  Ref<TServerSessions> fSessions;
};

TEST_F(ServerSessionsTest, AddDeleteAndAcquisitionKeepTheListRight) {
  fSessions->Lock(false);
  fSessions->DeleteExpired();  // empty: nothing happens
  const Ref<IServerSession> a = fSessions->Add(5);
  const Ref<IServerSession> b = fSessions->Add(5);
  fSessions->Add(6);
  EXPECT_NE(a.get(), b.get()) << "no check for an existing ID";
  EXPECT_EQ(fSessions->Count(), 3);
  fSessions->Delete(99);
  EXPECT_EQ(fSessions->Count(), 3);
  // Deletion goes by ID and takes both sessions numbered 5, so the count falls from 3 to 1.
  fSessions->Delete(5);
  ASSERT_EQ(fSessions->Count(), 1);
  EXPECT_EQ(fSessions->Get(0)->ID(), 6);
  fSessions->Delete(6);
  fSessions->Unlock(false);

  const Ref<IServerSession> session = Acquire(11);
  // The second request finds the session stamped by the first and raises its count to 2, so it
  // takes two releases to empty the list.
  EXPECT_EQ(Acquire(11).get(), session.get());
  Release(session);
  fSessions->Lock(true);
  EXPECT_EQ(fSessions->Count(), 1);
  fSessions->Unlock(true);
  EXPECT_EQ(session->GetGranteesReferenceCount(), 1);
  Release(session);
  fSessions->Lock(true);
  EXPECT_EQ(fSessions->Count(), 0);
  fSessions->Unlock(true);
}

TEST_F(ServerSessionsTest, DeleteExpiredRemovesOnlyExpiredSessionsAndDropsThemOutsideTheLock) {
  fSessions->Lock(false);
  const Ref<IServerSession> idle = fSessions->Add(1);  // never requested: expired
  const Ref<IServerSession> busy = fSessions->Add(2);
  busy->SetLastRequestAt(kStart);
  fSessions->Add(3);  // expired too, only the list holds it
  // A destructor that reaches for the list: it would deadlock under the lock.
  fLocks->fOnSessionUnlock = [this](int64_t) {
    fSessions->Lock(true);
    fSessions->Unlock(true);
  };
  fSessions->DeleteExpired();
  EXPECT_EQ(fSessions->Count(), 1);
  EXPECT_EQ(fSessions->Get(0)->ID(), 2);
  EXPECT_TRUE(fLocks->fUnlocked.empty()) << "nothing is destroyed while the lock is held";
  // The list held the last reference to session 3, so its destructor, and with it the hook, must
  // run as part of this unlock but after the lock is given up.
  fSessions->Unlock(false);
  EXPECT_EQ(fLocks->fUnlocked, (std::vector<int64_t>{3})) << "session 1 is still held by the test";
}

TEST_F(ServerSessionsTest, ARemovedSessionWithAnOpenTransactionOrAServiceIsFreedWhenTheyGo) {
  {
    fSessions->Lock(false);
    // When the block drops this reference, a loop remains: the session holds its transaction list,
    // and the transaction in it holds the session. Delete has to break that loop, or the session
    // would never be destroyed.
    const Ref<IServerSession> session = fSessions->Add(4);
    // What an explicit start leaves behind: the transaction in the list,
    // holding its session.
    session->Transactions()->Append(session->AcquireTransaction());
    fSessions->Unlock(false);
  }
  fSessions->Lock(false);
  fSessions->Delete(4);
  fSessions->Unlock(false);
  EXPECT_EQ(fLocks->fUnlocked, (std::vector<int64_t>{4})) << "the transaction list no longer keeps it";

  Ref<IDataService> service;
  fSessions->Lock(false);
  // Just the service is kept from this chain. After Delete the list no longer holds session 5, so
  // the service's own reference is what keeps it alive.
  service = fSessions->Add(5)->Service()->New()->DataService();
  fSessions->Delete(5);
  fSessions->Unlock(false);
  EXPECT_TRUE(fLocks->fUnlocked.size() == 1) << "the service keeps its session alive";
  service = nullptr;
  EXPECT_EQ(fLocks->fUnlocked, (std::vector<int64_t>{4, 5}));
}

TEST_F(ServerSessionsTest, ADestructorWhoseUnlockRaisesDoesNotStopTheOthers) {
  // Raises for the middle one of three. The order is 3, 2, 1, so session 1 can appear only if the
  // raise from 2 was contained. An exception leaving a destructor, which is noexcept by default,
  // would end the program.
  fLocks->fOnSessionUnlock = [](int64_t id) {
    if (id == 2) throw EServerError("lock service failed");
  };
  fSessions->Lock(false);
  // None of the three is stamped with a request, so all of them are expired when DeleteExpired
  // runs.
  for (int64_t id : {1, 2, 3}) fSessions->Add(id);
  fSessions->DeleteExpired();
  fSessions->Unlock(false);
  EXPECT_EQ(fLocks->fUnlocked, (std::vector<int64_t>{3, 2, 1})) << "walked from the last entry";
}

TEST_F(ServerSessionsTest, TheRootSessionIsTheServersOwnGranteeWithSecurityOff) {
  // Built directly and not through the list, so the list must still be empty at the end.
  const Ref<TServerRootSession> root = New<TServerRootSession>(Ref<IkzServer>(fServer), Clock());
  EXPECT_EQ(root->ID(), 0);
  EXPECT_EQ(root->Grantee()->GetID(), "0000000000000000000000000000000F");
  EXPECT_EQ(root->Grantee()->GetName(), "server");
  EXPECT_EQ(root->GetGranteeLastLoginAt(), kStart);
  EXPECT_FALSE(root->GetEnableSecurity());
  EXPECT_FALSE(root->IsAdministrator()) << "its checks pass because security is off, not as an administrator";
  fSessions->Lock(true);
  EXPECT_EQ(fSessions->Count(), 0) << "not in the list";
  fSessions->Unlock(true);
}

}  // namespace
}  // namespace kz
