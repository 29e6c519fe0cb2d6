/*
 * Writes a row for a reported change into the log class's storage and from time to time starts a
 * background thread that deletes old rows. LogChanges inserts the row in the session's
 * transaction, counts it, and starts a cleaner once the row count and the time since the last
 * clean-up have both passed their limits. The cleaner works on a TCleanUpJob filled in beforehand,
 * so it does not need the service object that started it. TCleanerList owns the threads; its lock
 * guards the entries and the start count, while the stop flag is atomic and is read without it.
 */
#include "Server.Service.Log.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.Service.Data.h"

namespace kz {

namespace {

constexpr const char* kMask = "******";

// Process-wide, 0 at program start.
std::atomic<int32_t> gRowCount{0};
std::atomic<uint64_t> gLastCleanUp{0};

std::mutex gClockLock;
// Returns a bare reference, so the caller must hold gClockLock for as long as it uses it.
TClock& ClockField() {
  static TClock clock = SystemClock();
  return clock;
}
// Hands out a copy, which stays usable after the lock is released and while SetClock replaces the
// original.
TClock CurrentClock() {
  std::lock_guard<std::mutex> hold(gClockLock);
  return ClockField();
}

// What one clean-up works on, copied when it is started.
struct TCleanUpJob {
  int32_t MaxLogAgeInDays = 0;
  std::string LogClassName;
  Ref<IStorage> LogStorage;
  Ref<IServerSession> Session;
  std::function<TDateTime()> UtcNow;
};

// The running and ended cleaner threads. A thread marks its entry ended
// under the lock as its last step; ended threads are joined by the next
// start, by Stop, or when the process ends.
class TCleanerList {
 public:
  // A std::thread destroyed while still joinable ends the process, so the list joins its threads
  // before its members go.
  ~TCleanerList() { Stop(); }

  // Starts nothing while stopping.
  void Start(TCleanUpJob job);
  void Stop();
  void Resume() { fStopping = false; }
  bool Stopping() const noexcept { return fStopping; }
  uint64_t Started() {
    std::lock_guard<std::mutex> hold(fLock);
    return fStarted;
  }
  bool WaitIdle(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(fLock);
    // An ended entry that nobody has joined yet counts as idle, and so does an empty list.
    return fChanged.wait_for(hold, bound, [this] {
      for (const TEntry& entry : fEntries)
        if (!entry.Ended) return false;
      return true;
    });
  }

 private:
  struct TEntry {
    std::thread Thread;
    bool Ended = false;  // under fLock
  };

  static void Run(const TCleanUpJob& job);

  std::mutex fLock;
  std::condition_variable fChanged;
  std::list<TEntry> fEntries;
  std::atomic<bool> fStopping{false};
  uint64_t fStarted = 0;
};

TCleanerList& Cleaners() {
  static TCleanerList list;
  return list;
}

void TCleanerList::Start(TCleanUpJob job) {
  std::list<TEntry> ended;
  {
    std::lock_guard<std::mutex> hold(fLock);
    if (fStopping) return;
    for (auto it = fEntries.begin(); it != fEntries.end();) {
      const auto next = std::next(it);
      // Ended entries move to a local list so that they can be joined after the lock is released.
      if (it->Ended) ended.splice(ended.end(), fEntries, it);
      it = next;
    }
    // The entry stays where it is until its thread has marked it ended:
    // splicing keeps list elements in place.
    TEntry& entry = fEntries.emplace_back();
    try {
      // The thread may finish its work before this assignment does. Marking the entry ended needs
      // fLock, which is held here, so an entry never reads as ended before its Thread is set.
      entry.Thread = std::thread([this, &entry, job = std::move(job)]() mutable {
        Run(job);
        job = TCleanUpJob();  // the session and storage go before the entry reads as ended
        std::lock_guard<std::mutex> hold(fLock);
        entry.Ended = true;
        fChanged.notify_all();
      });
    } catch (...) {
      // An entry without a thread would never be marked ended, and WaitIdle would then run to its
      // bound each time.
      fEntries.pop_back();
      throw;
    }
    ++fStarted;
  }
  for (TEntry& entry : ended) entry.Thread.join();
}

void TCleanerList::Stop() {
  std::list<TEntry> all;
  {
    std::lock_guard<std::mutex> hold(fLock);
    fStopping = true;
    // The running threads hold references to their entries. Splicing moves the list nodes without
    // copying them, so those references stay valid while the entries sit in the local list.
    all.splice(all.end(), fEntries);
  }
  // The join must happen outside fLock: each thread takes that lock for its last step, and holding
  // it here would block both sides for good.
  for (TEntry& entry : all)
    if (entry.Thread.joinable()) entry.Thread.join();
  // The entries have left fEntries, so a caller waiting in WaitIdle has to be woken to look again.
  std::lock_guard<std::mutex> hold(fLock);
  fChanged.notify_all();
}

void TCleanerList::Run(const TCleanUpJob& job) {
  SetThreadName("Log Cleaner");
  // An exception that leaves a thread's function ends the process, so failures are logged here and
  // go no further.
  try {
    const Ref<ITransaction> transaction = job.Session->AcquireTransaction();
    const Ref<IQuery> query = transaction->Query({job.LogStorage}, job.LogClassName, "", true);
    // A TDateTime counts in days, so a maximum age of 30 moves the cut-off back by 30.0. The
    // comparison is strict: a row dated exactly at the cut-off stays.
    const TDateTime cutOff = job.UtcNow() - static_cast<TDateTime>(job.MaxLogAgeInDays);
    query->Where("DAT", TConditionOperator::coLessThan, Variant::FromDateTime(cutOff), {});
    // This is the last point at which a stop takes effect. A delete that has begun runs to its
    // end, and Stop waits for it.
    if (Cleaners().Stopping()) return;
    query->Delete();
  } catch (const std::exception& error) {
    Log()->LogError("Log Cleaner", error.what());
  } catch (...) {
    Log()->LogError("Log Cleaner", "unknown failure");
  }
}

bool HoldsValue(const Variant& value) { return !value.IsEmpty() && !value.IsNull(); }

// The entry's text for RATTRS: ToString(false) of the entry itself, or of a
// copy whose secret attributes read "******" when it carries any.
std::string ChangeText(const Ref<IDataClass>& dataClass, const Ref<ILogAttributes>& entry) {
  const std::set<std::string> secrets = TDataService::SecretColumnsOf(dataClass);
  // The name is upper-cased before the lookup, which therefore relies on the set holding its names
  // in upper case. A secret attribute with neither an old nor a new value needs no mask.
  const auto isSecret = [&secrets](const Ref<IAttribute>& attribute) {
    return secrets.count(AsciiUpperCase(attribute->GetName())) > 0 &&
           (HoldsValue(attribute->GetValue()) || HoldsValue(attribute->GetOldValue()));
  };
  bool anySecret = false;
  for (int32_t i = 0; i < entry->Count() && !anySecret; ++i) anySecret = isSecret(entry->Get(i));
  if (!anySecret) return entry->ToString(false);

  const Ref<TLogAttributes> masked = New<TLogAttributes>();
  masked->Assign(Ref<IAttributes>(entry));
  // Assign receives the entry as plain IAttributes, so the log IDs and the label are carried over
  // one by one.
  masked->SetLogID(entry->GetLogID());
  masked->SetLogLabel(entry->GetLogLabel());
  masked->SetMasterLogID(entry->GetMasterLogID());
  for (int32_t i = 0; i < masked->Count(); ++i) {
    const Ref<IAttribute> attribute = masked->Get(i);
    if (!isSecret(attribute)) continue;
    // The two sides are masked separately, so the text still shows whether a value was set,
    // changed or cleared.
    if (HoldsValue(attribute->GetValue())) attribute->SetValue(Variant(kMask));
    if (HoldsValue(attribute->GetOldValue())) attribute->SetOldValue(Variant(kMask));
  }
  return masked->ToString(false);
}

}  // namespace

TLogService::TLogService(const Ref<IkzServer>& server, const Ref<IServerSession>& session)
    : TBaseService(server, session) {}

void TLogService::LogChanges(const Ref<IDataClass>& dataClass, const std::string& recordID,
                             const std::string& action, const Ref<ILogAttributes>& entry) {
  // A class without a log class or log storage is not logged, and the call returns quietly. These
  // tests come before the check of the entry, so a missing entry is an error just for logged
  // classes.
  if (!dataClass) return;
  const Ref<IDataClass> logClass = dataClass->GetLogClass();
  if (!logClass) return;
  const Ref<IStorage> logStorage = logClass->GetPrimaryStorage();
  if (!logStorage) return;
  if (!entry)
    throw EServerError("TLogService", "LogChanges " + dataClass->GetName(), 0, TErrorSeverity::esError,
                       "The change-log entry is missing");

  // The table's key is the ID: a second empty one would fail after the
  // change was made.
  if (entry->GetLogID().empty()) entry->SetLogID(NewUnicodeGuid());
  const Ref<IGrantee> grantee = Session()->Grantee();
  const std::vector<TParameterRec> row{
      {"ID", Variant(entry->GetLogID())},
      {"ACTION", Variant(action)},
      {"DAT", Variant::FromDateTime(Session()->ServerTime())},
      {"USR", Variant(grantee ? grantee->GetName() : std::string())},
      {"LABEL", Variant(entry->GetLogLabel())},
      {"RCLS", Variant(dataClass->GetName())},
      {"RID", Variant(recordID)},
      {"MID", Variant(entry->GetMasterLogID())},
      {"RATTRS", Variant(ChangeText(dataClass, entry))},
  };
  Session()->AcquireTransaction()->Query({logStorage}, logClass->GetName(), "", true)->Insert(row);

  const Ref<IkzServerConfiguration> configuration = Server() ? Server()->GetConfiguration() : nullptr;
  // A maximum age of 0 or less switches clean-up off, and rows are then not counted either.
  if (!configuration || configuration->MaxLogAgeInDays() <= 0) return;
  // fetch_add returns the old value, hence the + 1. With the counter at 999 the new count is 1000
  // and the call returns; the next row makes 1001 and goes on.
  if (gRowCount.fetch_add(1) + 1 <= kRowsPerCleanUp) return;
  // The count restarts even when the time check below ends the call, so the next attempt comes
  // after another 1001 rows.
  gRowCount.exchange(0);
  const TClock clock = CurrentClock();
  // With the last clean-up at its start value 0, the first one has to wait until the tick count
  // exceeds 3600000.
  const uint64_t now = clock.TickCount();
  // Unsigned on purpose: a last clean-up "after" now reads as long ago.
  if (now - gLastCleanUp.load() <= kCleanUpIntervalMs) return;
  gLastCleanUp.exchange(now);

  TCleanUpJob job;
  job.Session = Session();
  job.LogClassName = logClass->GetName();
  job.MaxLogAgeInDays = configuration->MaxLogAgeInDays();
  job.LogStorage = logStorage;
  job.UtcNow = clock.UtcNow;
  Cleaners().Start(std::move(job));
}

void TLogService::SetClock(TClock clock) {
  std::lock_guard<std::mutex> hold(gClockLock);
  ClockField() = CompleteClock(std::move(clock));
}

void TLogService::ResetProcessState(int32_t rowCount, uint64_t lastCleanUp) {
  gRowCount.exchange(rowCount);
  gLastCleanUp.exchange(lastCleanUp);
}

int32_t TLogService::RowCount() { return gRowCount.load(); }
uint64_t TLogService::LastCleanUp() { return gLastCleanUp.load(); }

void TLogService::StopCleaners() { Cleaners().Stop(); }
void TLogService::ResumeCleaners() { Cleaners().Resume(); }
bool TLogService::CleanersStopping() { return Cleaners().Stopping(); }
uint64_t TLogService::CleanersStarted() { return Cleaners().Started(); }
bool TLogService::WaitForCleaners(std::chrono::milliseconds bound) { return Cleaners().WaitIdle(bound); }

}  // namespace kz
