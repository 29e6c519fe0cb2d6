// Base objects of the system: the reference-counted TInterfacedObject with
// its counted reference Ref<T> and weak reference Weak<T>, the uncounted
// TObjectImplements, the scope guard TSafe and the re-entrant reader/writer
// lock TRecursiveLightweightMREW. The generic containers built on them are in
// Common.Containers.h.
//
// Thread-safety: reference counts change with atomic instructions only, so
// Ref<T> copies of one object may be taken and dropped on any thread (a single
// Ref<T> variable is not itself safe to assign from two threads). Weak<T>
// promotion is thread-safe. The lock is thread-safe by nature.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "Common.System.h"

namespace kz {

class TInterfacedObject;
class Variant;

// Root of every interface: the two counting operations. Interfaces are never
// deleted through an interface pointer; the object decides its own end.
class IInterface {
 public:
  virtual int32_t _AddRef() noexcept = 0;
  virtual int32_t _Release() noexcept = 0;

 protected:
  ~IInterface() = default;
};

// Root of the system's own interfaces: adds the way back to the object.
class IBaseInterface : public virtual IInterface {
 public:
  virtual TObject* _obj() noexcept = 0;

 protected:
  ~IBaseInterface() = default;
};

// A counted reference to an interface or an object that implements
// _AddRef/_Release. Copying adds a count, destruction drops one. A raw pointer
// converts implicitly, taking a count, as an interface assignment does.
template <class T>
class Ref {
 public:
  using element_type = T;

  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  Ref(T* ptr) noexcept : fPtr(ptr) {
    if (fPtr) fPtr->_AddRef();
  }
  Ref(const Ref& other) noexcept : Ref(other.fPtr) {}
  Ref(Ref&& other) noexcept : fPtr(std::exchange(other.fPtr, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(const Ref<U>& other) noexcept : Ref(static_cast<T*>(other.get())) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U>&& other) noexcept : fPtr(other.Detach()) {}
  ~Ref() {
    if (fPtr) fPtr->_Release();
  }

  Ref& operator=(Ref other) noexcept {
    std::swap(fPtr, other.fPtr);
    return *this;
  }

  // Wraps a pointer whose count the caller already holds (no count added).
  [[nodiscard]] static Ref Attach(T* ptr) noexcept {
    Ref result;
    result.fPtr = ptr;
    return result;
  }
  // Empties the reference without dropping its count, now owed by the caller.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(fPtr, nullptr); }
  void Reset() noexcept { Ref().Swap(*this); }
  void Swap(Ref& other) noexcept { std::swap(fPtr, other.fPtr); }

  T* get() const noexcept { return fPtr; }
  T* operator->() const noexcept { return fPtr; }
  T& operator*() const noexcept { return *fPtr; }
  explicit operator bool() const noexcept { return fPtr != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.fPtr == b.fPtr; }
  friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.fPtr == nullptr; }
  friend bool operator==(const Ref& a, const T* b) noexcept { return a.fPtr == b; }

 private:
  T* fPtr = nullptr;
};

// The object behind an interface or object pointer (identity of objects).
template <class T>
TObject* ObjectOf(T* ptr) noexcept {
  using U = std::remove_cv_t<T>;
  U* p = const_cast<U*>(ptr);
  if constexpr (std::is_base_of_v<TObject, U>)
    return p;
  else if constexpr (std::is_base_of_v<IBaseInterface, U>)
    return p ? p->_obj() : nullptr;
  else
    return dynamic_cast<TObject*>(p);
}
template <class T>
TObject* ObjectOf(const Ref<T>& ref) noexcept {
  return ObjectOf(ref.get());
}

// True when both references lead to the same object.
template <class A, class B>
bool SameObject(const A& a, const B& b) noexcept {
  return ObjectOf(a) == ObjectOf(b);
}

// The interface I of the object behind `ref`, or an empty reference.
template <class I, class U>
Ref<I> Supports(const Ref<U>& ref) {
  return Ref<I>(dynamic_cast<I*>(ref.get()));
}
template <class I, class U>
bool Supports(const Ref<U>& ref, Ref<I>& out) {
  out = Supports<I>(ref);
  return static_cast<bool>(out);
}
template <class I, class U>
  requires std::is_polymorphic_v<U>
I* Supports(U* ptr) {
  return dynamic_cast<I*>(ptr);
}

namespace detail {

// Shared between an object and its weak references. The object holds one
// count, every Weak<T> one more; the block outlives whichever goes last.
class TWeakReferenceBlock {
 public:
  explicit TWeakReferenceBlock(TInterfacedObject* object) noexcept : fObject(object) {}

  void AddRef() noexcept { fCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (fCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Adds a strong count when the object still has one and is not being
  // destroyed; false otherwise.
  bool TryAddStrong() noexcept;
  bool Expired() noexcept;
  // Called by the object's destructor: from now on promotion fails.
  void ObjectGone() noexcept;

 private:
  std::mutex fMutex;
  TInterfacedObject* fObject;  // guarded by fMutex; null once the object is gone
  std::atomic<int32_t> fCount{1};
};

}  // namespace detail

// The system's own reference-counted base. The count is 1 while constructors
// run (references taken and dropped then never destroy the half-built
// object) and 0 after construction; the release that brings it to 0 destroys
// the object, exactly once. Create instances with New<T>().
class TInterfacedObject : public TObject, public virtual IBaseInterface {
 public:
  static constexpr int32_t kDestroyingMark = INT32_MIN;  // bit 31

  TInterfacedObject() noexcept = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;
  ~TInterfacedObject() override;

  int32_t _AddRef() noexcept override { return __AddRef(); }
  int32_t _Release() noexcept override { return __Release(); }
  TObject* _obj() noexcept override { return this; }

  int32_t __AddRef() noexcept { return fRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the decremented count; 0 when this call destroyed the object.
  int32_t __Release() noexcept;

  // Takes away the count of construction. An override calls the base first
  // or last, but must not drop a reference it took after the base ran.
  virtual void AfterConstruction();
  // Raises EInvalidPointer while references remain. Overrides must not throw
  // otherwise: it also runs when the last reference goes.
  virtual void BeforeDestruction();

  // The number of references; never shows the destroying mark.
  int32_t GetRefCount() const noexcept {
    return fRefCount.load(std::memory_order_relaxed) & ~kDestroyingMark;
  }

  // Frees an object directly. Raises EInvalidPointer ("Invalid pointer
  // operation") and leaves the object alive while references remain.
  void Free();

  // A variant of the interface kind (type code 13) holding this object.
  Variant AsVariant();

  static void AddRef(TInterfacedObject* obj) noexcept {
    if (obj) obj->__AddRef();
  }
  // Empties the variable first, then drops one count.
  template <class T>
  static void ReleaseAndNil(T*& obj) noexcept {
    if (T* taken = std::exchange(obj, nullptr)) static_cast<TInterfacedObject*>(taken)->__Release();
  }

  // The weak-reference block of this object, created at the first call, with
  // one count for the caller.
  detail::TWeakReferenceBlock* AcquireWeakBlock();

 private:
  friend class detail::TWeakReferenceBlock;
  void Destroy() noexcept;

  std::atomic<int32_t> fRefCount{1};
  std::atomic<detail::TWeakReferenceBlock*> fWeakBlock{nullptr};
};

// Constructs T and runs its after-construction step without taking a
// reference: the count is 0 and the caller owns the object until the first
// reference is taken (an owning list, a Ref) or until it calls Free().
template <class T, class... Args>
T* Create(Args&&... args) {
  static_assert(std::is_base_of_v<TInterfacedObject, T>, "Create<T> makes reference-counted objects");
  T* obj = new T(std::forward<Args>(args)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}

// Constructs T, runs its after-construction step and returns the first
// counted reference.
template <class T, class... Args>
Ref<T> New(Args&&... args) {
  return Ref<T>(Create<T>(std::forward<Args>(args)...));
}

// The empty variant for an empty object, else obj->AsVariant().
Variant AsVariant(TInterfacedObject* obj);

// A reference that does not keep its object alive and becomes empty by itself
// when the object is destroyed. Lock() gives a counted reference only while
// the object still has a strong one. Thread-safe: Lock() may race the release
// of the last strong reference on another thread.
template <class T>
class Weak {
 public:
  Weak() noexcept = default;
  Weak(std::nullptr_t) noexcept {}
  Weak(const Ref<T>& strong) { Assign(strong.get()); }
  explicit Weak(T* ptr) { Assign(ptr); }
  Weak(const Weak& other) noexcept : fBlock(other.fBlock), fTarget(other.fTarget) {
    if (fBlock) fBlock->AddRef();
  }
  Weak(Weak&& other) noexcept
      : fBlock(std::exchange(other.fBlock, nullptr)), fTarget(std::exchange(other.fTarget, nullptr)) {}
  ~Weak() { Reset(); }

  Weak& operator=(Weak other) noexcept {
    std::swap(fBlock, other.fBlock);
    std::swap(fTarget, other.fTarget);
    return *this;
  }
  Weak& operator=(const Ref<T>& strong) { return *this = Weak(strong); }

  Ref<T> Lock() const noexcept {
    if (fBlock && fBlock->TryAddStrong()) return Ref<T>::Attach(fTarget);
    return nullptr;
  }
  bool Expired() const noexcept { return !fBlock || fBlock->Expired(); }
  void Reset() noexcept {
    if (fBlock) std::exchange(fBlock, nullptr)->Release();
    fTarget = nullptr;
  }

 private:
  void Assign(T* ptr) {
    if (!ptr) return;
    auto* object = dynamic_cast<TInterfacedObject*>(static_cast<IInterface*>(ptr));
    if (!object) throw Exception("Weak references need a reference-counted object");
    fBlock = object->AcquireWeakBlock();
    fTarget = ptr;
  }

  detail::TWeakReferenceBlock* fBlock = nullptr;  // counted
  T* fTarget = nullptr;                           // valid only while Lock() succeeds
};

// Base with the interface surface but no counting: its owner frees it, and
// interface references to it must not outlive that.
class TObjectImplements : public TObject, public virtual IBaseInterface {
 public:
  TObjectImplements() = default;
  TObjectImplements(const TObjectImplements&) = delete;
  TObjectImplements& operator=(const TObjectImplements&) = delete;

  int32_t _AddRef() noexcept override { return -1; }
  int32_t _Release() noexcept override { return -1; }
  TObject* _obj() noexcept override { return this; }

  Variant AsVariant();
};

// Scope guard: the finalize procedure runs when the last reference goes.
class ISafe : public virtual IBaseInterface {
 public:
  virtual void Tick() = 0;
};

class TSafe final : public TInterfacedObject, public ISafe {
 public:
  using TProc = std::function<void()>;

  static Ref<ISafe> New(TProc finalize);
  // `initialize` runs before New returns; when it raises, `finalize` has run
  // by the time the exception reaches the caller.
  static Ref<ISafe> New(TProc initialize, TProc finalize);

  TSafe(const TProc& initialize, TProc finalize);
  // Runs the finalize procedure. An exception escaping it is dropped: it
  // cannot leave a destructor.
  ~TSafe() override;

  void Tick() override {}

 private:
  TProc _finalize;
};

// Re-entrant multi-reader/single-writer lock. The writer may take the write
// lock again any number of times and may read inside it without touching the
// inner state; other threads may nest read locks. A thread that holds only a
// read lock must not call BeginWrite (no upgrade): it raises EOSError(EDEADLK)
// instead of waiting forever.
//
// Fair: a writer that waits stops new readers from entering, so readers that
// keep re-taking the lock cannot starve it; the readers that waited through a
// write enter before the next writer, so writers cannot starve readers either.
// A thread that already reads takes the lock again at once, also while a writer
// waits, because each thread counts its own read holds.
class TRecursiveLightweightMREW {
 public:
  TRecursiveLightweightMREW() = default;
  TRecursiveLightweightMREW(const TRecursiveLightweightMREW&) = delete;
  TRecursiveLightweightMREW& operator=(const TRecursiveLightweightMREW&) = delete;
  ~TRecursiveLightweightMREW() = default;

  void BeginRead();
  // Raises EOSError(EPERM) when the calling thread holds no read lock.
  void EndRead();
  void BeginWrite();
  // Raises "Cannot call LightweightMREWEx.EndWrite() before BeginWrite()" when
  // the calling thread does not hold the write lock; nothing changes then.
  void EndWrite();

 private:
  bool IsWriter() const noexcept {
    return fWriteThread.load(std::memory_order_relaxed) == CurrentThreadId();
  }

  std::mutex fMutex;
  std::condition_variable fReadTurn;
  std::condition_variable fWriteTurn;
  // Guarded by fMutex.
  int32_t fReadingThreads = 0;
  int32_t fWaitingReaders = 0;
  int32_t fWaitingWriters = 0;
  // Readers that waited through the last write and have not yet entered; the
  // next writer waits for them.
  int32_t fAdmittedReaders = 0;
  // Counts finished writes, so a waiting reader can tell it was passed by one.
  uint64_t fWriteGeneration = 0;
  bool fWriting = false;
  // Only the writing thread stores its own id here, so a relaxed read by any
  // other thread can never mistake itself for the writer.
  std::atomic<uint64_t> fWriteThread{0};
  int32_t fWriteCount = 0;  // touched by the writing thread only
};

// Scoped read and write holds on a TRecursiveLightweightMREW.
class TReadLock {
 public:
  explicit TReadLock(TRecursiveLightweightMREW& lock) : fLock(lock) { fLock.BeginRead(); }
  ~TReadLock() { fLock.EndRead(); }
  TReadLock(const TReadLock&) = delete;
  TReadLock& operator=(const TReadLock&) = delete;

 private:
  TRecursiveLightweightMREW& fLock;
};

class TWriteLock {
 public:
  explicit TWriteLock(TRecursiveLightweightMREW& lock) : fLock(lock) { fLock.BeginWrite(); }
  ~TWriteLock() { fLock.EndWrite(); }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;

 private:
  TRecursiveLightweightMREW& fLock;
};

}  // namespace kz
