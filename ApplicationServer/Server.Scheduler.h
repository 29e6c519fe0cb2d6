// The scheduler loop: whenever an enabled entry of SYS$SCHEDULER is due, it
// starts the stored scheduler application through the root session without
// waiting for it. The server owns the loop, runs Check on its "Scheduler"
// thread and joins that thread when it stops, so a loop never outlives its
// server and never runs beside the loop of the next start.
//
// Threads: Check runs on one thread; ForceCheck and TerminateCheck may come
// from any thread at any time, also before Check has begun, and wake a wait
// at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Common.Clock.h"
#include "Common.DateUtils.h"
#include "Server.h"

namespace kz {

class TSchedulerLoop final : public TInterfacedObject, public ISchedulerLoop {
 public:
  static constexpr uint32_t kFirstDelay = 1000;            // ms before the first check
  static constexpr int64_t kIdleInterval = 60 * 1000;      // ms to the next check without a due entry
  static constexpr int64_t kAfterRunInterval = 30 * 1000;  // ms to the next check after a start
  static constexpr uint32_t kWaitStep = 250;               // ms
  static constexpr uint32_t kPause = 1;                    // ms when the next check is not ahead
  static constexpr const char* kApplicationID = "00000000000000000000000000100054";
  static constexpr const char* kApplicationName = "System.Internals.SchedulerApp";

  // What the loop takes from outside; an empty entry takes the real one.
  struct THooks {
    // UTC now, the millisecond count and the wait. The loop's own wait
    // (used while Clock.Sleep is empty) returns early once ForceCheck or
    // TerminateCheck was called.
    TClock Clock;
    // The rows (NAME, NEXTRUNAT) of SYS$SCHEDULER whose ENABLED is "T",
    // read through the root session; null for none.
    std::function<Ref<IData>()> ReadEntries;
    // Starts the scheduler application through the root session, without
    // waiting.
    std::function<void()> RunApplication;
  };

  // `server` is not counted: the server owns the loop and joins its thread
  // before it goes.
  explicit TSchedulerLoop(IkzServer& server, THooks hooks = {});

  // Returns once TerminateCheck was called. A failing read or start is
  // logged and the next check follows 60 s later.
  void Check() override;
  void ForceCheck() override;
  void TerminateCheck() override;

 private:
  // Runs one check at `now` (milliseconds cut) and answers the next check.
  int64_t RunCheck(int64_t now);
  int64_t Now();
  uint64_t TickCount();
  void Sleep(uint32_t milliseconds);
  Ref<IData> ReadEntries();
  void RunApplication();

  IkzServer& fServer;
  const THooks fHooks;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fForceCheck{false};
  std::mutex fWakeLock;
  std::condition_variable fWake;
};

}  // namespace kz
