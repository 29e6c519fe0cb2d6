#include "Server.ThreadTimer.h"

#include <algorithm>
#include <string>
#include <thread>

#include "Common.Log.h"
#include "Common.Utils.h"

namespace kz {

// ---------------------------------------------------------------------------
// Main-thread queue

void TMainThreadQueue::Post(TCall call) {
  {
    std::lock_guard<std::mutex> guard(fLock);
    fCalls.push_back(std::move(call));
  }
  fPosted.notify_all();
}

int TMainThreadQueue::ExecuteQueued() {
  std::deque<TCall> calls;
  {
    std::lock_guard<std::mutex> guard(fLock);
    calls.swap(fCalls);
  }
  int count = 0;
  for (TCall& call : calls) {
    try {
      call();
    } catch (...) {
      // See the header: a call that cares catches its own exceptions.
    }
    ++count;
  }
  return count;
}

int TMainThreadQueue::WaitAndExecute(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> guard(fLock);
    fPosted.wait_for(guard, timeout, [this] { return !fCalls.empty(); });
  }
  return ExecuteQueued();
}

std::size_t TMainThreadQueue::Pending() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fCalls.size();
}

namespace {
std::atomic<TMainThreadQueue*> gMainThreadQueue{nullptr};

const std::shared_ptr<TTimerSteps>& SystemClockSteps() {
  static const std::shared_ptr<TTimerSteps> steps = std::make_shared<TTimerSteps>();
  return steps;
}
}  // namespace

void SetMainThreadQueue(TMainThreadQueue* queue) noexcept { gMainThreadQueue = queue; }

TMainThreadQueue* MainThreadQueue() noexcept { return gMainThreadQueue; }

// ---------------------------------------------------------------------------
// Steps

void TTimerSteps::Wait(std::chrono::milliseconds step, const std::atomic<bool>& stopped) {
  std::unique_lock<std::mutex> guard(fLock);
  fWoken.wait_for(guard, step, [&] { return stopped.load(); });
}

void TTimerSteps::Wake() {
  std::lock_guard<std::mutex> guard(fLock);
  fWoken.notify_all();
}

// ---------------------------------------------------------------------------
// Worker

// What the timer and its worker thread share. `owner` is the only way to
// the timer and is cleared, under `lock`, when the timer stops; the tick
// state tells the stopping thread whether a handler runs (and where), and
// lets it drop a tick that is still queued.
struct TThreadTimer::TWorker {
  enum class TTick : uint8_t { tkNone, tkQueued, tkRunning };

  std::mutex lock;
  std::condition_variable changed;
  TThreadTimer* owner = nullptr;
  std::atomic<bool> stopped{false};
  TTick tick = TTick::tkNone;
  std::thread::id tickThread;  // the thread running the handler
  bool failed = false;         // the handler raised
  bool ended = false;
  TMainThreadQueue* queue = nullptr;
  std::shared_ptr<TTimerSteps> steps;
  std::thread thread;  // touched only by the timer's side

  static void Run(const std::shared_ptr<TWorker>& self);
  // One tick through the queue, or on this thread without one; false when
  // the handler raised.
  static bool Deliver(const std::shared_ptr<TWorker>& self);
  // Runs the handler unless the tick was dropped meanwhile.
  void RunTick();
  // Waits the cycle in steps; false when the timer stopped meanwhile.
  bool WaitInterval();
};

void TThreadTimer::TWorker::Run(const std::shared_ptr<TWorker>& self) {
  SetThreadName("Timer");
  TWorker& worker = *self;
  while (worker.WaitInterval() && Deliver(self)) {
  }
  std::lock_guard<std::mutex> guard(worker.lock);
  worker.ended = true;
  worker.changed.notify_all();
}

bool TThreadTimer::TWorker::WaitInterval() {
  uint32_t interval;
  int32_t step;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!owner) return false;
    owner->fIntervalElapsed = 0;
    // Read once per cycle: changes take effect in the next one.
    interval = owner->fInterval;
    step = std::max<int32_t>(owner->fCheckInterval, 1);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!owner) return false;
      // The count lives in the timer, so a caller that writes 0 restarts it.
      if (owner->fIntervalElapsed >= interval) return true;
    }
    steps->Wait(std::chrono::milliseconds(step), stopped);
    if (stopped) return false;
    std::lock_guard<std::mutex> guard(lock);
    if (!owner) return false;
    owner->fIntervalElapsed += static_cast<uint32_t>(step);
  }
}

bool TThreadTimer::TWorker::Deliver(const std::shared_ptr<TWorker>& self) {
  TWorker& worker = *self;
  {
    std::lock_guard<std::mutex> guard(worker.lock);
    if (!worker.owner) return false;
    worker.tick = TTick::tkQueued;
  }
  if (worker.queue) {
    worker.queue->Post([self] { self->RunTick(); });
    std::unique_lock<std::mutex> guard(worker.lock);
    worker.changed.wait(guard, [&] { return worker.tick == TTick::tkNone; });
  } else {
    worker.RunTick();
  }
  std::lock_guard<std::mutex> guard(worker.lock);
  return !worker.failed;
}

void TThreadTimer::TWorker::RunTick() {
  std::unique_lock<std::mutex> guard(lock);
  if (tick != TTick::tkQueued) return;  // dropped by a stop
  TThreadTimer* timer = owner;
  // A copy: a handler may free its own timer, and with it the stored one.
  TOnTimer handler;
  if (timer && timer->fEnabled) handler = timer->GetOnTimer();
  if (!handler) {
    tick = TTick::tkNone;
    changed.notify_all();
    return;
  }
  tick = TTick::tkRunning;
  tickThread = std::this_thread::get_id();
  guard.unlock();
  bool raised = false;
  try {
    handler(*timer);
  } catch (const std::exception& error) {
    raised = true;
    Log()->LogError(std::string("Timer: ") + error.what(), "the timer stops");
  } catch (...) {
    raised = true;
    Log()->LogError("Timer: unknown exception", "the timer stops");
  }
  guard.lock();
  failed = failed || raised;
  tick = TTick::tkNone;
  tickThread = {};
  changed.notify_all();
}

// ---------------------------------------------------------------------------
// Timer

TThreadTimer::TThreadTimer(std::shared_ptr<TTimerSteps> steps)
    : fSteps(steps ? std::move(steps) : SystemClockSteps()) {}

TThreadTimer::~TThreadTimer() {
  SetOnTimer(nullptr);
  fEnabled = false;
  StopWorker();
}

void TThreadTimer::SetEnabled(bool enabled) {
  if (enabled == fEnabled) return;
  fEnabled = enabled;
  UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t milliseconds) {
  if (milliseconds == fInterval) return;
  fInterval = milliseconds;
  UpdateTimer();
}

TThreadTimer::TOnTimer TThreadTimer::GetOnTimer() const {
  std::lock_guard<std::mutex> guard(fHandlerLock);
  return fOnTimer;
}

void TThreadTimer::SetOnTimer(TOnTimer handler) {
  std::lock_guard<std::mutex> guard(fHandlerLock);
  fOnTimer = std::move(handler);
}

bool TThreadTimer::IsRunning() const {
  if (!fWorker) return false;
  std::lock_guard<std::mutex> guard(fWorker->lock);
  return !fWorker->ended;
}

void TThreadTimer::UpdateTimer() {
  if (fInterval == 0 || !fEnabled) {
    StopWorker();
    return;
  }
  if (fWorker) return;  // running, or ended by a handler exception
  auto worker = std::make_shared<TWorker>();
  worker->owner = this;
  worker->queue = MainThreadQueue();
  worker->steps = fSteps;
  // The worker's first step waits for this lock, so a handler that stops
  // its own timer on the worker thread finds both members set.
  std::lock_guard<std::mutex> guard(worker->lock);
  worker->thread = std::thread([worker] { TWorker::Run(worker); });
  fWorker = worker;
}

void TThreadTimer::StopWorker() {
  const std::shared_ptr<TWorker> worker = std::move(fWorker);
  fWorker = nullptr;
  if (!worker) return;
  const std::thread::id self = std::this_thread::get_id();
  bool insideHandler;
  {
    std::unique_lock<std::mutex> guard(worker->lock);
    worker->owner = nullptr;
    worker->stopped = true;
    if (worker->tick == TWorker::TTick::tkQueued) worker->tick = TWorker::TTick::tkNone;
    insideHandler = worker->tick == TWorker::TTick::tkRunning && worker->tickThread == self;
    worker->changed.notify_all();
    if (!insideHandler)
      worker->changed.wait(guard, [&] { return worker->tick != TWorker::TTick::tkRunning; });
  }
  worker->steps->Wake();
  // Inside the handler the worker waits for this very call to return: it
  // ends by itself right after, touching only the shared block.
  if (insideHandler || worker->thread.get_id() == self)
    worker->thread.detach();
  else
    worker->thread.join();
}

}  // namespace kz
