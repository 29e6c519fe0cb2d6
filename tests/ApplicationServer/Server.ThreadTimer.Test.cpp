#include "Server.ThreadTimer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string each;
    std::getline(std::ifstream(task.path() / "comm"), each);
    count += each == name;
  }
  return count;
}

// Steps that pass only when the test lets them, counting the time they
// stand for.
class TManualSteps final : public TTimerSteps {
 public:
  void Wait(std::chrono::milliseconds step, const std::atomic<bool>& stopped) override {
    std::unique_lock<std::mutex> guard(fLock);
    ++fEntered;
    fChanged.notify_all();
    fChanged.wait(guard, [&] { return fGranted > 0 || stopped; });
    if (stopped) return;
    --fGranted;
    fElapsed += step;
  }
  void Wake() override {
    std::lock_guard<std::mutex> guard(fLock);
    fChanged.notify_all();
  }

  // Lets one step pass; `pump` runs while the worker goes on, until it
  // waits for its next step.
  template <class Pump>
  bool Step(Pump&& pump) {
    const int entered = Entered();
    Grant();
    return Until([&] { return Entered() > entered; }, pump);
  }
  // Lets one step pass without waiting for what follows.
  void Grant() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      ++fGranted;
    }
    fChanged.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> guard(fLock);
    return fEntered;
  }
  std::chrono::milliseconds Elapsed() {
    std::lock_guard<std::mutex> guard(fLock);
    return fElapsed;
  }

  // Runs `pump` until the condition holds, within a bound.
  template <class Condition, class Pump>
  static bool Until(Condition&& condition, Pump&& pump) {
    const auto until = TClock::now() + 5s;
    while (!condition()) {
      if (TClock::now() > until) return false;
      pump();
    }
    return true;
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  int fEntered = 0;
  int fGranted = 0;
  std::chrono::milliseconds fElapsed{0};
};

// A main-thread queue that the test thread pumps, installed for the test.
class ThreadTimerTest : public ::testing::Test {
 protected:
  ThreadTimerTest() { SetMainThreadQueue(&queue); }
  ~ThreadTimerTest() override { SetMainThreadQueue(nullptr); }

  void Pump() { queue.WaitAndExecute(2ms); }
  template <class Condition>
  bool PumpUntil(Condition&& condition) {
    return TManualSteps::Until(condition, [this] { Pump(); });
  }
  // Enables the timer with that interval and waits for its first step.
  bool Start(TThreadTimer& timer, uint32_t interval) {
    const int entered = steps->Entered();
    timer.SetInterval(interval);
    timer.SetEnabled(true);
    return PumpUntil([&] { return steps->Entered() == entered + 1; });
  }
  bool StartCounting(TThreadTimer& timer, uint32_t interval, int& ticks) {
    timer.SetOnTimer([&ticks](TThreadTimer&) { ++ticks; });
    return Start(timer, interval);
  }
  bool Step(int count = 1) {
    for (int i = 0; i < count; ++i)
      if (!steps->Step([this] { Pump(); })) return false;
    return true;
  }

  TMainThreadQueue queue;
  std::shared_ptr<TManualSteps> steps = std::make_shared<TManualSteps>();
};

TEST_F(ThreadTimerTest, WorkerThreadFollowsEnabledAndInterval) {
  TThreadTimer timer(steps);
  timer.SetEnabled(true);
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([] { return ThreadsNamed("Timer") == 1; }));
  EXPECT_TRUE(timer.IsRunning());

  timer.SetInterval(0);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_TRUE(PumpUntil([] { return ThreadsNamed("Timer") == 0; }));

  timer.SetInterval(500);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_TRUE(PumpUntil([] { return ThreadsNamed("Timer") == 1; }));
  timer.SetEnabled(false);
  EXPECT_TRUE(PumpUntil([] { return ThreadsNamed("Timer") == 0; }));
}

TEST_F(ThreadTimerTest, IntervalElapsedCountsWholeStepsAndTheTickRunsOnTheMainThread) {
  TThreadTimer timer(steps);
  std::vector<std::thread::id> tickThreads;
  timer.SetOnTimer([&](TThreadTimer& sender) {
    EXPECT_EQ(&sender, &timer);
    tickThreads.push_back(std::this_thread::get_id());
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return steps->Entered() == 1; }));
  std::vector<uint32_t> read{timer.GetIntervalElapsed()};
  for (int i = 1; i < 10; ++i) {
    ASSERT_TRUE(Step());
    read.push_back(timer.GetIntervalElapsed());
  }
  EXPECT_EQ(read, (std::vector<uint32_t>{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}));
  EXPECT_TRUE(tickThreads.empty());

  ASSERT_TRUE(Step());  // the tenth step ends the cycle: one tick, then a new cycle
  ASSERT_EQ(tickThreads.size(), 1u);
  EXPECT_EQ(tickThreads[0], std::this_thread::get_id());
  EXPECT_EQ(timer.GetIntervalElapsed(), 0u);
}

TEST_F(ThreadTimerTest, AnIntervalTicksAtTheNextWholeStepAndAChangeWaitsForTheNextCycle) {
  TThreadTimer timer(steps);
  std::vector<std::chrono::milliseconds> ticks;
  timer.SetOnTimer([&](TThreadTimer&) { ticks.push_back(steps->Elapsed()); });
  ASSERT_TRUE(Start(timer, 150));
  ASSERT_TRUE(Step(3));
  // The cycle under way keeps the interval it read; the next one takes 300.
  timer.SetInterval(300);
  ASSERT_TRUE(Step(3));
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
  ASSERT_TRUE(Step(3));
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 700ms}));
}

TEST_F(ThreadTimerTest, WritingZeroToIntervalElapsedPostponesTheTick) {
  TThreadTimer timer(steps);
  int ticks = 0;
  ASSERT_TRUE(StartCounting(timer, 300, ticks));
  ASSERT_TRUE(Step(2));
  timer.SetIntervalElapsed(0);
  ASSERT_TRUE(Step(2));
  EXPECT_EQ(ticks, 0);
  ASSERT_TRUE(Step());
  EXPECT_EQ(ticks, 1);
}

TEST_F(ThreadTimerTest, DisablingMidCycleGivesNoFurtherTick) {
  TThreadTimer timer(steps);
  int ticks = 0;
  ASSERT_TRUE(StartCounting(timer, 300, ticks));
  ASSERT_TRUE(Step(2));
  timer.SetEnabled(false);  // the worker waits in its third step: it ends there
  EXPECT_FALSE(timer.IsRunning());
  queue.ExecuteQueued();
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(queue.Pending(), 0u);
}

// Stopped while its tick waits in the queue, the timer is gone before the
// queue runs: the queued call finds the tick dropped and touches nothing
// (the sanitizer build reports any use of the freed timer).
TEST_F(ThreadTimerTest, StoppingWhileATickIsQueuedDropsTheTick) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "disabled");
    auto timer = std::make_unique<TThreadTimer>(steps);
    int ticks = 0;
    ASSERT_TRUE(StartCounting(*timer, 100, ticks));
    // One step ends the cycle; the tick is queued and nobody pumps yet.
    steps->Grant();
    ASSERT_TRUE(TManualSteps::Until([&] { return queue.Pending() == 1; }, [] { std::this_thread::yield(); }));
    if (destroy)
      timer.reset();
    else
      timer->SetEnabled(false);
    EXPECT_EQ(queue.ExecuteQueued(), 1);
    EXPECT_EQ(ticks, 0);
  }
}

TEST_F(ThreadTimerTest, StoppingFromAnotherThreadWaitsForTheRunningTick) {
  auto timer = std::make_unique<TThreadTimer>(steps);
  std::atomic<bool> destroying{false}, handlerDone{false}, destroyed{false};
  bool doneWhenDestroyed = false;
  std::thread other;
  // The tick runs on this thread; the other thread destroys the timer while
  // the handler still runs.
  timer->SetOnTimer([&](TThreadTimer&) {
    other = std::thread([&] {
      destroying = true;
      timer.reset();
      doneWhenDestroyed = handlerDone.load();
      destroyed = true;
    });
    while (!destroying) std::this_thread::yield();
    handlerDone = true;
  });
  ASSERT_TRUE(Start(*timer, 100));
  steps->Grant();
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  other.join();
  EXPECT_TRUE(doneWhenDestroyed);
}

TEST_F(ThreadTimerTest, AHandlerStopsOrFreesItsOwnTimer) {
  for (const bool withQueue : {true, false}) {
    for (const bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(withQueue ? "main thread, " : "timer thread, ") + (destroy ? "destroy" : "disable"));
      SetMainThreadQueue(withQueue ? &queue : nullptr);
      auto timer = std::make_unique<TThreadTimer>();
      timer->SetCheckInterval(1);
      timer->SetInterval(1);
      std::atomic<int> ticks{0};
      std::atomic<bool> done{false};
      timer->SetOnTimer([&](TThreadTimer& self) {
        ++ticks;
        if (destroy)
          timer.reset();
        else
          self.SetEnabled(false);
        done = true;
      });
      timer->SetEnabled(true);
      ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
      EXPECT_TRUE(PumpUntil([] { return ThreadsNamed("Timer") == 0; }));
      EXPECT_EQ(ticks, 1);
      EXPECT_EQ(timer == nullptr, destroy);
    }
  }
}

TEST_F(ThreadTimerTest, WithoutAMainThreadQueueTheHandlerRunsOnTheTimerThread) {
  SetMainThreadQueue(nullptr);
  TThreadTimer timer(steps);
  std::mutex lock;
  std::string name;
  timer.SetOnTimer([&](TThreadTimer&) {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    std::lock_guard<std::mutex> guard(lock);
    name = buffer;
  });
  ASSERT_TRUE(Start(timer, 100));
  ASSERT_TRUE(Step());
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(name, "Timer");
}

TEST_F(ThreadTimerTest, AHandlerExceptionEndsTheWorkerAndTheTimerKnows) {
  TThreadTimer timer(steps);
  int ticks = 0;
  timer.SetOnTimer([&](TThreadTimer&) {
    ++ticks;
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(Start(timer, 100));
  const int entered = steps->Entered();
  // The step ends the cycle; the handler raises; the worker ends instead of
  // waiting for another step.
  steps->Grant();
  ASSERT_TRUE(PumpUntil([&] { return !timer.IsRunning(); }));
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(steps->Entered(), entered);
  EXPECT_TRUE(timer.GetEnabled());

  // Disabling meets the ended worker; enabling again starts a new one.
  timer.SetEnabled(false);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.IsRunning());
  ASSERT_TRUE(PumpUntil([&] { return steps->Entered() == entered + 1; }));
}

}  // namespace
}  // namespace kz
