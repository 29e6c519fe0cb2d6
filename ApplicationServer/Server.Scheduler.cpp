/*
 * Check alternates between RunCheck, which reads the entries and answers when to look again, and a
 * wait until that time. One check starts the application at most once, however many entries are
 * due. Clock, reading and starting go through the hooks where these are set. The two flags connect
 * the loop with other threads, and fTerminated is never reset, so a loop object serves for one
 * run.
 */
#include "Server.Scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Query.Interfaces.h"
#include "Common.Variant.h"

namespace kz {

namespace {

// The loop counts in milliseconds on the date-time line, so that adding and
// comparing check times is exact.
int64_t Milliseconds(TDateTime value) { return DateTimeToMilliseconds(value); }

// Cuts the milliseconds: 12,345 becomes 12,000.
int64_t WholeSeconds(int64_t milliseconds) { return milliseconds - milliseconds % 1000; }

// 9999-12-31 23:59:59.999: "no entry has a run time".
int64_t LargestRunTime() {
  // The added 86,399,999 ms are one day less one millisecond.
  static const int64_t largest = Milliseconds(EncodeDate(9999, 12, 31)) + 86399999;
  return largest;
}

// A row's run time; a blank value and a text that does not convert give the
// null date, so the entry counts as due.
int64_t RunTimeOf(const Variant& value) {
  if (!VarHasValue(value)) return Milliseconds(NullDate);
  try {
    return Milliseconds(value.AsDateTime());
  } catch (...) {
    return Milliseconds(NullDate);
  }
}

Ref<IServerSession> RootSession(IkzServer& server) {
  Ref<IServerSession> session = server.GetSession();
  if (!session) throw EServerError("The server has no root session");
  return session;
}

}  // namespace

TSchedulerLoop::TSchedulerLoop(IkzServer& server, THooks hooks) : fServer(server), fHooks(std::move(hooks)) {}

void TSchedulerLoop::ForceCheck() {
  {
    // The flag is atomic, yet it is set under the lock: otherwise a waiter between testing its
    // condition and falling asleep would miss the notification.
    std::lock_guard<std::mutex> hold(fWakeLock);
    fForceCheck = true;
  }
  fWake.notify_all();
}

void TSchedulerLoop::TerminateCheck() {
  {
    std::lock_guard<std::mutex> hold(fWakeLock);
    fTerminated = true;
  }
  fWake.notify_all();
}

int64_t TSchedulerLoop::Now() {
  return Milliseconds(fHooks.Clock.UtcNow ? fHooks.Clock.UtcNow() : SystemClock().UtcNow());
}

uint64_t TSchedulerLoop::TickCount() {
  return fHooks.Clock.TickCount ? fHooks.Clock.TickCount() : SystemClock().TickCount();
}

// The loop's own wait returns at once if a flag is already set. A hooked Sleep knows nothing of
// the flags, so they are seen only after its step ends.
void TSchedulerLoop::Sleep(uint32_t milliseconds) {
  if (fHooks.Clock.Sleep) return fHooks.Clock.Sleep(milliseconds);
  std::unique_lock<std::mutex> hold(fWakeLock);
  fWake.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return fForceCheck || fTerminated; });
}

Ref<IData> TSchedulerLoop::ReadEntries() {
  if (fHooks.ReadEntries) return fHooks.ReadEntries();
  const std::vector<Ref<IData>> results =
      RootSession(fServer)
          ->AcquireTransaction()
          ->Query({fServer.GetSystemStorage()}, "SYS$SCHEDULER", "", true)
          ->Where("ENABLED", TConditionOperator::coEqual, Variant("T"), {})
          ->Select({"NAME", "NEXTRUNAT"});
  return results.empty() ? nullptr : results.front();
}

void TSchedulerLoop::RunApplication() {
  if (fHooks.RunApplication) return fHooks.RunApplication();
  std::string result, meta;
  RootSession(fServer)->AppRun(kApplicationID, kApplicationName, "", "", false, result, meta);
}

void TSchedulerLoop::Check() {
  Sleep(kFirstDelay);
  // Check times count in whole seconds; cut here too, the first check is
  // due at once.
  int64_t nextCheck = WholeSeconds(Now());
  while (!fTerminated) {
    const int64_t now = WholeSeconds(Now());
    if (fForceCheck || now >= nextCheck) nextCheck = RunCheck(now);

    const int64_t current = Now();
    if (nextCheck > current) {
      const uint64_t wait = static_cast<uint64_t>(nextCheck - current);
      // Elapsed time is counted in ticks from here, apart from the UTC clock that set the target.
      const uint64_t start = TickCount();
      while (!fForceCheck && !fTerminated && TickCount() - start < wait) Sleep(kWaitStep);
    } else {
      // Bridges the cut to whole seconds. With a next check at 90,400 and the time at 90,400,
      // `now` is 90,000 and not yet due, so the loop pauses in 1 ms steps until 91,000.
      Sleep(kPause);
    }
  }
}

int64_t TSchedulerLoop::RunCheck(int64_t now) {
  // Cleared before the read, so a ForceCheck that arrives during the check stays set and brings
  // another one.
  fForceCheck = false;
  int64_t nextCheck = now + kIdleInterval;
  try {
    bool run = false;
    int64_t earliest = LargestRunTime();
    const Ref<IData> rows = ReadEntries();
    for (int32_t row = 0; rows && row < rows->GetRecordsCount() && !run; ++row) {
      const Variant value = rows->GetValueByName(row, "NEXTRUNAT");
      // An entry without a run time is due at once, and one due entry is enough to end the scan.
      if (value.IsNull() || value.IsEmpty()) {
        run = true;
        break;
      }
      const int64_t runAt = RunTimeOf(value);
      earliest = std::min(earliest, runAt);
      if (runAt <= now) run = true;
    }
    if (run) {
      RunApplication();
      // Takes the time anew, so the 30 s count from the return of the start.
      nextCheck = Now() + kAfterRunInterval;
    } else if (earliest != LargestRunTime()) {
      // This may lie far ahead. Whoever stores an entry with an earlier time has to call
      // ForceCheck to have it noticed sooner.
      nextCheck = earliest;
    }
  } catch (const std::exception& error) {
    Log()->LogError("KorvellaServer: Scheduler", error.what());
  } catch (...) {
    Log()->LogError("KorvellaServer: Scheduler", "unknown exception");
  }
  return nextCheck;
}

}  // namespace kz
