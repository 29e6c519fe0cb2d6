/*
 * Checks how ParallelFor spreads a loop over the shared pool: each index runs once, the call
 * returns after the last task, tasks overlap in time, and exceptions are gathered into one
 * EAggregateException. Tasks share locals by reference, which works because the call blocks until
 * they are done.
 */
#include "Common.Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kz {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceAndWaitsForAll) {
  constexpr int kCount = 1000;
  std::vector<std::atomic<int>> runs(kCount);
  ParallelFor(kCount, [&](int32_t i) { ++runs[static_cast<size_t>(i)]; });
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)], 1) << i;
  ParallelFor(0, [](int32_t) { FAIL() << "no task for an empty loop"; });
}

TEST(ParallelFor, TasksRunConcurrentlyOnThePool) {
  // Two tasks that each wait for the other can only finish side by side.
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  std::set<std::thread::id> threads;
  ParallelFor(2, [&](int32_t) {
    std::unique_lock guard(mutex);
    threads.insert(std::this_thread::get_id());
    ++inside;
    arrived.notify_all();
    // Waiting releases the mutex, so the second task can enter and raise inside to 2. If tasks ran
    // one after the other, the time limit would fail the test instead of hanging it.
    ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10), [&] { return inside == 2; }));
  });
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ParallelFor, ReportsEveryTasksException) {
  std::atomic<int> ran = 0;
  try {
    ParallelFor(10, [&](int32_t i) {
      ++ran;
      if (i == 3 || i == 7) throw Exception("task " + std::to_string(i) + " failed");
    });
    FAIL() << "expected EAggregateException";
  } catch (const EAggregateException& e) {
    EXPECT_EQ(ran, 10) << "a failure does not stop the other tasks";
    ASSERT_EQ(e.InnerExceptions().size(), 2u);
    EXPECT_STREQ(e.what(), "task 3 failed\ntask 7 failed");
    EXPECT_THROW(std::rethrow_exception(e.InnerExceptions()[1]), Exception);
  }
}

TEST(ParallelFor, NestedLoopsDoNotStarveThePool) {
  // More outer tasks than pool threads, each running an inner loop.
  const int outer = static_cast<int>(ThreadPool().ThreadCount()) * 2;
  std::atomic<int> total = 0;
  // With 4 pool threads, 8 outer tasks can occupy the whole pool while their inner loops still
  // need to run; the total is then 64.
  ParallelFor(outer, [&](int32_t) { ParallelFor(8, [&](int32_t) { ++total; }); });
  EXPECT_EQ(total, outer * 8);
}

}  // namespace
}  // namespace kz
