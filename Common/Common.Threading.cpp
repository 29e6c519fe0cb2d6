#include "Common.Threading.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

namespace kz {

namespace {
std::string JoinMessages(const std::vector<std::exception_ptr>& inner) {
  std::string text;
  for (const auto& error : inner) {
    if (!text.empty()) text += '\n';
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "Unknown exception";
    }
  }
  return text;
}
}  // namespace

EAggregateException::EAggregateException(std::vector<std::exception_ptr> inner)
    : Exception(JoinMessages(inner)), fInner(std::move(inner)) {}

TThreadPool::TThreadPool(unsigned threadCount) {
  fThreads.reserve(threadCount);
  for (unsigned i = 0; i < threadCount; ++i)
    fThreads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "Thread Pool");
      Work();
    });
}

TThreadPool::~TThreadPool() {
  {
    std::lock_guard guard(fMutex);
    fStopping = true;
  }
  fWake.notify_all();
  for (auto& thread : fThreads) thread.join();
}

void TThreadPool::Queue(std::function<void()> job) {
  {
    std::lock_guard guard(fMutex);
    fJobs.push_back(std::move(job));
  }
  fWake.notify_one();
}

void TThreadPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(fMutex);
      fWake.wait(guard, [this] { return fStopping || !fJobs.empty(); });
      if (fJobs.empty()) return;  // stopping, and nothing left to do
      job = std::move(fJobs.front());
      fJobs.pop_front();
    }
    job();
  }
}

TThreadPool& ThreadPool() {
  // Tasks block on databases and peers, so the pool is wider than the CPU.
  static TThreadPool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

namespace {
// The state of one parallel loop; helpers that start after the loop returned
// find nothing left to take and only drop their share of it.
struct TParallelLoop {
  TParallelLoop(int32_t count, const std::function<void(int32_t)>& task)
      : fCount(count), fTask(task), fErrors(static_cast<size_t>(count)) {}

  // Takes tasks until none is left.
  void Run() {
    for (int32_t index; (index = fNext.fetch_add(1, std::memory_order_relaxed)) < fCount;) {
      try {
        fTask(index);
      } catch (...) {
        fErrors[static_cast<size_t>(index)] = std::current_exception();
      }
      if (fDone.fetch_add(1, std::memory_order_acq_rel) + 1 == fCount) {
        std::lock_guard guard(fMutex);
        fFinished.notify_all();
      }
    }
  }
  void Wait() {
    std::unique_lock guard(fMutex);
    fFinished.wait(guard, [this] { return fDone.load(std::memory_order_acquire) == fCount; });
  }

  const int32_t fCount;
  const std::function<void(int32_t)> fTask;  // a copy: helpers may outlive the caller's frame
  std::vector<std::exception_ptr> fErrors;   // one slot per task, written by its runner only
  std::atomic<int32_t> fNext{0};
  std::atomic<int32_t> fDone{0};
  std::mutex fMutex;
  std::condition_variable fFinished;
};
}  // namespace

void ParallelFor(int32_t count, const std::function<void(int32_t)>& task) {
  if (count <= 0) return;
  auto loop = std::make_shared<TParallelLoop>(count, task);
  TThreadPool& pool = ThreadPool();
  const int32_t helpers = std::min<int32_t>(count - 1, static_cast<int32_t>(pool.ThreadCount()));
  for (int32_t i = 0; i < helpers; ++i) pool.Queue([loop] { loop->Run(); });
  loop->Run();
  loop->Wait();

  std::vector<std::exception_ptr> errors;
  for (auto& error : loop->fErrors)
    if (error) errors.push_back(error);
  if (!errors.empty()) throw EAggregateException(std::move(errors));
}

}  // namespace kz
