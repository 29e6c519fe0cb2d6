// The shared thread pool and its blocking parallel loop. Thread-safe: any
// thread may queue work or run a parallel loop, pool threads included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Common.System.h"

namespace kz {

// Raised by ParallelFor when tasks failed: holds every task's exception, in
// the order of the task indexes. The message joins their messages by lines.
class EAggregateException : public Exception {
 public:
  explicit EAggregateException(std::vector<std::exception_ptr> inner);
  const std::vector<std::exception_ptr>& InnerExceptions() const noexcept { return fInner; }

 private:
  std::vector<std::exception_ptr> fInner;
};

// A fixed set of worker threads started at the first use; the process-wide
// instance is ThreadPool(). Destruction lets queued work finish, then joins.
class TThreadPool {
 public:
  explicit TThreadPool(unsigned threadCount);
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;
  ~TThreadPool();

  unsigned ThreadCount() const noexcept { return static_cast<unsigned>(fThreads.size()); }
  // Queues a job. A job must not throw; ParallelFor wraps its tasks.
  void Queue(std::function<void()> job);

 private:
  void Work();

  std::mutex fMutex;
  std::condition_variable fWake;
  std::deque<std::function<void()>> fJobs;
  bool fStopping = false;
  std::vector<std::thread> fThreads;
};

TThreadPool& ThreadPool();

// Runs task(i) for every i in [0, count) on the shared pool and waits for all.
// The calling thread takes tasks too, so a loop started on a pool thread
// cannot starve. Every task runs even when others fail; if any failed,
// raises EAggregateException with all their exceptions.
void ParallelFor(int32_t count, const std::function<void(int32_t)>& task);

}  // namespace kz
