// A periodic timer without a message loop: while it is enabled a worker
// thread of its own ("Timer") waits the interval in small steps and then has
// the handler run, either on the program's main thread (through the
// main-thread queue, when the program has one) or else on the worker thread
// itself. Cycles never overlap: the next one starts after the handler
// returned.
//
// Ownership: the creator owns and frees the timer. The worker thread shares
// a small control block with it, never the timer itself, so a worker that
// outlives its timer (stopped from inside the handler) touches nothing freed.
// Threads: the setters and the destructor belong to the thread that owns the
// timer (a handler may call them on its own timer). Disabling or destroying
// the timer from a thread other than the one running the handler waits for a
// running tick; from inside the handler it does not wait. A tick still
// queued on the main thread when the timer stops is dropped, never run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kz {

// Calls handed to the thread that owns the program's main thread; that
// thread runs them by calling ExecuteQueued (or WaitAndExecute) regularly.
// Any thread may post; only the owning thread executes.
class TMainThreadQueue {
 public:
  using TCall = std::function<void()>;

  void Post(TCall call);
  // Runs the calls queued now, oldest first; how many ran. A call that
  // raises does not stop the others: its exception is dropped here, so a
  // poster that wants to know catches inside its call.
  int ExecuteQueued();
  // Waits up to `timeout` for a first call, then runs what is queued.
  int WaitAndExecute(std::chrono::milliseconds timeout);
  std::size_t Pending() const;

 private:
  mutable std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<TCall> fCalls;
};

// The process's main-thread queue, or null when the main thread runs none
// (the server's daemon: its main thread only sleeps). Whoever owns the main
// thread sets it before any timer starts and clears it after the last one
// stopped.
void SetMainThreadQueue(TMainThreadQueue* queue) noexcept;
TMainThreadQueue* MainThreadQueue() noexcept;

// How a worker waits one step. The system clock's steps are the default;
// tests step their timers by hand. Shared by the timers that use it.
class TTimerSteps {
 public:
  virtual ~TTimerSteps() = default;
  // Waits `step`, or less once `stopped` reads true (Wake is called then).
  virtual void Wait(std::chrono::milliseconds step, const std::atomic<bool>& stopped);
  // A timer stopped: a Wait of its worker should look at its flag again.
  virtual void Wake();

 private:
  std::mutex fLock;
  std::condition_variable fWoken;
};

class TThreadTimer {
 public:
  using TOnTimer = std::function<void(TThreadTimer& timer)>;

  // Disabled, interval 1000 ms, step 100 ms, no handler. `steps` null: the
  // system clock.
  explicit TThreadTimer(std::shared_ptr<TTimerSteps> steps = nullptr);
  // Drops the handler and stops the worker (see the header comment).
  ~TThreadTimer();
  TThreadTimer(const TThreadTimer&) = delete;
  TThreadTimer& operator=(const TThreadTimer&) = delete;

  // An equal value changes nothing. A worker runs while the timer is enabled
  // with a non-zero interval: a change that ends this stops the worker, one
  // that begins it starts a new worker (which takes the main-thread queue of
  // that moment).
  bool GetEnabled() const noexcept { return fEnabled; }
  void SetEnabled(bool enabled);
  uint32_t GetInterval() const noexcept { return fInterval; }
  void SetInterval(uint32_t milliseconds);
  // Time waited so far in the current cycle, in whole steps; writing 0
  // starts the cycle's count again (a sign of life postpones the tick).
  uint32_t GetIntervalElapsed() const noexcept { return fIntervalElapsed; }
  void SetIntervalElapsed(uint32_t milliseconds) noexcept { fIntervalElapsed = milliseconds; }
  // The sleep step; a worker reads it, with the interval, at the start of
  // each cycle. A step below 1 ms counts as 1 ms.
  int32_t GetCheckInterval() const noexcept { return fCheckInterval; }
  void SetCheckInterval(int32_t milliseconds) noexcept { fCheckInterval = milliseconds; }
  TOnTimer GetOnTimer() const;
  void SetOnTimer(TOnTimer handler);

  // A worker thread exists and has not ended. False after a handler raised:
  // that ended the worker, and no tick follows until the timer is disabled
  // (or its interval set to 0) and started again.
  bool IsRunning() const;

 private:
  struct TWorker;
  friend struct TWorker;

  void UpdateTimer();
  void StopWorker();

  std::atomic<bool> fEnabled{false};
  std::atomic<uint32_t> fInterval{1000};
  std::atomic<uint32_t> fIntervalElapsed{0};
  std::atomic<int32_t> fCheckInterval{100};
  mutable std::mutex fHandlerLock;  // guards fOnTimer
  TOnTimer fOnTimer;
  const std::shared_ptr<TTimerSteps> fSteps;
  std::shared_ptr<TWorker> fWorker;  // none while stopped
};

}  // namespace kz
