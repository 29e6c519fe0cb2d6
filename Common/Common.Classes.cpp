#include "Common.Classes.h"

#include <cerrno>
#include <vector>

namespace kz {

// ---------------------------------------------------------------------------
// Weak references

namespace detail {

bool TWeakReferenceBlock::TryAddStrong() noexcept {
  // The mutex keeps the object's memory alive while its count is inspected:
  // the object's destructor waits here before it clears fObject.
  std::lock_guard guard(fMutex);
  if (!fObject) return false;
  auto& count = fObject->fRefCount;
  int32_t current = count.load(std::memory_order_relaxed);
  do {
    // Never promote from 0: a release that reached 0 is about to destroy.
    if ((current & TInterfacedObject::kDestroyingMark) != 0 || current == 0) return false;
  } while (!count.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  return true;
}

bool TWeakReferenceBlock::Expired() noexcept {
  std::lock_guard guard(fMutex);
  if (!fObject) return true;
  const int32_t current = fObject->fRefCount.load(std::memory_order_relaxed);
  return current == 0 || (current & TInterfacedObject::kDestroyingMark) != 0;
}

void TWeakReferenceBlock::ObjectGone() noexcept {
  std::lock_guard guard(fMutex);
  fObject = nullptr;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TInterfacedObject

TInterfacedObject::~TInterfacedObject() {
  if (auto* block = fWeakBlock.load(std::memory_order_acquire)) {
    block->ObjectGone();
    block->Release();
  }
}

int32_t TInterfacedObject::__Release() noexcept {
  const int32_t count = fRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // This release wins the destruction; references taken and dropped by the
    // destructor now return to the mark and never reach 0 again.
    int32_t current = fRefCount.load(std::memory_order_relaxed);
    while (!fRefCount.compare_exchange_weak(current, current | kDestroyingMark, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
    }
    Destroy();
  }
  return count;
}

void TInterfacedObject::AfterConstruction() { fRefCount.fetch_sub(1, std::memory_order_release); }

void TInterfacedObject::BeforeDestruction() {
  if (GetRefCount() != 0) throw EInvalidPointer();
}

void TInterfacedObject::Destroy() noexcept {
  BeforeDestruction();
  delete this;
}

void TInterfacedObject::Free() {
  BeforeDestruction();
  fRefCount.fetch_or(kDestroyingMark, std::memory_order_acq_rel);
  delete this;
}

detail::TWeakReferenceBlock* TInterfacedObject::AcquireWeakBlock() {
  detail::TWeakReferenceBlock* block = fWeakBlock.load(std::memory_order_acquire);
  if (!block) {
    auto* created = new detail::TWeakReferenceBlock(this);
    if (fWeakBlock.compare_exchange_strong(block, created, std::memory_order_acq_rel)) {
      block = created;
    } else {
      delete created;  // another thread was first; `block` holds its block
    }
  }
  block->AddRef();
  return block;
}

// ---------------------------------------------------------------------------
// TSafe

Ref<ISafe> TSafe::New(TProc finalize) { return kz::New<TSafe>(TProc(), std::move(finalize)); }

Ref<ISafe> TSafe::New(TProc initialize, TProc finalize) {
  return kz::New<TSafe>(initialize, std::move(finalize));
}

TSafe::TSafe(const TProc& initialize, TProc finalize) : _finalize(std::move(finalize)) {
  if (!initialize) return;
  try {
    initialize();
  } catch (...) {
    // The destructor does not run for a failed constructor: finalize here.
    if (_finalize) std::exchange(_finalize, nullptr)();
    throw;
  }
}

TSafe::~TSafe() {
  if (!_finalize) return;
  try {
    std::exchange(_finalize, nullptr)();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// TRecursiveLightweightMREW

namespace {
// The read holds of the calling thread, one entry per lock it reads. A thread
// rarely reads more than a few locks at once, so a short vector beats a map.
struct TReadHold {
  const TRecursiveLightweightMREW* lock;
  int32_t count;
};
thread_local std::vector<TReadHold> tReadHolds;

TReadHold* FindReadHold(const TRecursiveLightweightMREW* lock) noexcept {
  for (auto& hold : tReadHolds)
    if (hold.lock == lock) return &hold;
  return nullptr;
}
}  // namespace

void TRecursiveLightweightMREW::BeginRead() {
  if (IsWriter()) return;
  if (TReadHold* hold = FindReadHold(this)) {
    // Never waits: a writer waits for this thread to leave, so queuing behind
    // it would deadlock.
    ++hold->count;
    return;
  }
  // Reserve the entry first: once the shared count is raised, nothing may fail.
  tReadHolds.push_back({this, 0});
  try {
    std::unique_lock guard(fMutex);
    if (fWriting || fWaitingWriters > 0) {
      const uint64_t arrival = fWriteGeneration;
      ++fWaitingReaders;
      fReadTurn.wait(guard, [&] {
        return (!fWriting && fWaitingWriters == 0) || fWriteGeneration != arrival;
      });
      --fWaitingReaders;
      if (fWriteGeneration != arrival) --fAdmittedReaders;
    }
    ++fReadingThreads;
  } catch (...) {
    tReadHolds.pop_back();
    throw;
  }
  tReadHolds.back().count = 1;
}

void TRecursiveLightweightMREW::EndRead() {
  if (IsWriter()) return;
  TReadHold* hold = FindReadHold(this);
  if (!hold) throw EOSError(EPERM, "TRecursiveLightweightMREW.EndRead without BeginRead");
  if (--hold->count > 0) return;
  *hold = tReadHolds.back();
  tReadHolds.pop_back();
  std::lock_guard guard(fMutex);
  if (--fReadingThreads == 0 && fWaitingWriters > 0) fWriteTurn.notify_one();
}

void TRecursiveLightweightMREW::BeginWrite() {
  if (IsWriter()) {
    ++fWriteCount;
    return;
  }
  if (FindReadHold(this))
    throw EOSError(EDEADLK, "TRecursiveLightweightMREW.BeginWrite while the thread reads");
  {
    std::unique_lock guard(fMutex);
    ++fWaitingWriters;
    fWriteTurn.wait(guard,
                    [&] { return !fWriting && fReadingThreads == 0 && fAdmittedReaders == 0; });
    --fWaitingWriters;
    fWriting = true;
  }
  fWriteThread.store(CurrentThreadId(), std::memory_order_relaxed);
  fWriteCount = 1;
}

void TRecursiveLightweightMREW::EndWrite() {
  if (!IsWriter()) throw Exception("Cannot call LightweightMREWEx.EndWrite() before BeginWrite()");
  if (--fWriteCount > 0) return;
  fWriteThread.store(0, std::memory_order_relaxed);
  std::lock_guard guard(fMutex);
  fWriting = false;
  // Every reader waiting now was passed by this write: it enters before the
  // next writer does.
  ++fWriteGeneration;
  fAdmittedReaders = fWaitingReaders;
  if (fWaitingReaders > 0) fReadTurn.notify_all();
  if (fWaitingWriters > 0) fWriteTurn.notify_one();
}

}  // namespace kz
