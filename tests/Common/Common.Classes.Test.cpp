/*
 * Checks reference-counted objects, weak references, initialize/finalize guards and a re-entrant
 * reader/writer lock under GoogleTest. The object tests pass a local counter by reference into
 * small fixture types whose destructors increment it, so destruction can still be counted once the
 * object is gone. The lock tests start threads and use a timed flag to tell a thread that got in
 * from one that is still blocked. Tests share no state, but counters, flags and locks must outlive
 * the objects and threads that refer to them.
 */
#include "Common.Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;

// Counts destructor runs so a test sees "destroyed exactly once".
struct TCounted : TInterfacedObject {
  explicit TCounted(std::atomic<int>& destroyed) : fDestroyed(destroyed) {}
  ~TCounted() override { ++fDestroyed; }
  // Refers to the test's own variable, so the count stays readable after this object is destroyed.
  // Declare the counter before the Ref that owns the object.
  std::atomic<int>& fDestroyed;
};

// Virtual inheritance lets a class combine this with other virtual users of IBaseInterface and
// still have one such base, so converting to it is unambiguous.
class IGreeter : public virtual IBaseInterface {
 public:
  virtual std::string Greet() = 0;
};
class IOther : public virtual IBaseInterface {
 public:
  virtual int Value() = 0;
};

struct TGreeter : TInterfacedObject, IGreeter {
  std::string Greet() override { return "hello"; }
};

TEST(TInterfacedObject, LastReleaseDestroysExactlyOnce) {
  std::atomic<int> destroyed = 0;
  Ref<TCounted> obj = New<TCounted>(destroyed);
  EXPECT_EQ(obj->GetRefCount(), 1);
  // Detach hands the single count to the raw pointer without releasing it, so the test must
  // release by hand. That call takes the count from 1 to 0, and raw dangles afterwards.
  TCounted* raw = obj.Detach();
  EXPECT_EQ(raw->__Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(TInterfacedObject, CopiesShareOneCount) {
  std::atomic<int> destroyed = 0;
  {
    Ref<TCounted> a = New<TCounted>(destroyed);
    Ref<IBaseInterface> b = a;
    Ref<TCounted> c = a;
    EXPECT_EQ(a->GetRefCount(), 3);
    // Two of the three references go here, which leaves c as the only owner until the block ends.
    a.Reset();
    b.Reset();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

struct TSelfReferencingDestructor : TInterfacedObject {
  explicit TSelfReferencingDestructor(std::atomic<int>& destroyed, int& countSeen)
      : fDestroyed(destroyed), fCountSeen(countSeen) {}
  // The results go out through references because the object's own fields end with it. The
  // temporary Ref raises and drops the count during destruction; if that drop counted as a last
  // release, the destructor would run a second time.
  ~TSelfReferencingDestructor() override {
    fCountSeen = GetRefCount();
    { Ref<IBaseInterface> self(this); }  // taken and dropped while destroying
    ++fDestroyed;
  }
  std::atomic<int>& fDestroyed;
  int& fCountSeen;
};

TEST(TInterfacedObject, DestructorTakingAReferenceDoesNotDestroyTwice) {
  std::atomic<int> destroyed = 0;
  int countSeen = -1;
  // The temporary Ref is the only owner, so Reset runs the destructor on this line and both locals
  // are filled in before the checks. The starting value -1 shows whether countSeen was written at
  // all.
  New<TSelfReferencingDestructor>(destroyed, countSeen).Reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(countSeen, 0) << "RefCount must hide the destroying mark";
}

struct TRegistersItselfInConstructor : TInterfacedObject {
  explicit TRegistersItselfInConstructor(std::atomic<int>& destroyed) : fDestroyed(destroyed) {
    // The count reads 2 here: this reference plus one held while the constructor runs. Without
    // that extra one, dropping registry at the closing brace would reach zero and destroy the
    // object before it is complete. Once New has returned, the count is 1, owned by obj.
    Ref<IBaseInterface> registry(this);  // a registry taking and dropping a reference
    seenInConstructor = GetRefCount();
  }
  ~TRegistersItselfInConstructor() override { ++fDestroyed; }
  std::atomic<int>& fDestroyed;
  int seenInConstructor = 0;
};

TEST(TInterfacedObject, ReferencesTakenInConstructorDoNotDestroyHalfBuiltObject) {
  std::atomic<int> destroyed = 0;
  Ref<TRegistersItselfInConstructor> obj = New<TRegistersItselfInConstructor>(destroyed);
  EXPECT_EQ(obj->seenInConstructor, 2);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(obj->GetRefCount(), 1);
}

struct TFailingConstructor : TInterfacedObject {
  explicit TFailingConstructor(std::atomic<int>& destroyed) : fDestroyed(destroyed) {
    // Stack unwinding drops this reference after the throw. That release must not destroy the
    // object, and C++ does not run the destructor of a class whose constructor failed, so the
    // counter stays 0.
    Ref<IBaseInterface> self(this);
    throw Exception("constructor failed");
  }
  ~TFailingConstructor() override { ++fDestroyed; }
  std::atomic<int>& fDestroyed;
};

TEST(TInterfacedObject, FailingConstructorPassesTheException) {
  std::atomic<int> destroyed = 0;
  try {
    New<TFailingConstructor>(destroyed);
    FAIL() << "expected the constructor's exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "constructor failed");
  }
  EXPECT_EQ(destroyed, 0) << "the constructor never completed";
}

TEST(TInterfacedObject, FreeWhileReferencedFailsAndObjectSurvives) {
  std::atomic<int> destroyed = 0;
  Ref<TCounted> obj = New<TCounted>(destroyed);
  try {
    // Free must throw while obj still holds its reference, and must leave the count at 1 so that
    // the later Reset destroys the object normally.
    obj->Free();
    FAIL() << "expected EInvalidPointer";
  } catch (const EInvalidPointer& e) {
    EXPECT_STREQ(e.what(), "Invalid pointer operation");
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(obj->GetRefCount(), 1) << "still usable";
  obj.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(TInterfacedObject, NeverReferencedObjectIsFreedDirectly) {
  std::atomic<int> destroyed = 0;
  // Unlike New, Create gives back a raw pointer with a count of 0. No Ref will ever release it, so
  // Free has to end its life.
  TCounted* obj = Create<TCounted>(destroyed);
  EXPECT_EQ(obj->GetRefCount(), 0);
  obj->Free();
  EXPECT_EQ(destroyed, 1);
}

TEST(TInterfacedObject, ReleaseAndNilEmptiesTheVariableFirst) {
  std::atomic<int> destroyed = 0;
  TCounted* raw = New<TCounted>(destroyed).Detach();
  TCounted* second = raw;
  // Both raw and second point to one object, so it needs a count of 2. The first ReleaseAndNil
  // takes it to 1 and clears only raw; the second takes it to 0 and destroys.
  TInterfacedObject::AddRef(raw);
  TInterfacedObject::ReleaseAndNil(raw);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(destroyed, 0);
  TInterfacedObject::ReleaseAndNil(second);
  EXPECT_EQ(destroyed, 1);
  TCounted* again = nullptr;
  TInterfacedObject::ReleaseAndNil(again);  // empty is fine
}

TEST(TInterfacedObject, SupportsAndIdentity) {
  Ref<TGreeter> greeter = New<TGreeter>();
  Ref<IBaseInterface> base = greeter;
  Ref<IGreeter> asGreeter = Supports<IGreeter>(base);
  ASSERT_TRUE(asGreeter);
  EXPECT_EQ(asGreeter->Greet(), "hello");
  EXPECT_FALSE(Supports<IOther>(base));
  EXPECT_TRUE(SameObject(asGreeter, base));
  // Interface and object pointers to one instance may hold different addresses, so both sides are
  // compared as TObject pointers.
  EXPECT_EQ(base->_obj(), static_cast<TObject*>(greeter.get()));
  EXPECT_EQ(greeter->ClassName(), "TGreeter");
}

struct TOwned : TObjectImplements, IGreeter {
  std::string Greet() override { return "owned"; }
};

TEST(TObjectImplements, CountingDoesNothing) {
  TOwned owned;
  EXPECT_EQ(owned._AddRef(), -1);
  EXPECT_EQ(owned._Release(), -1);
  {
    // Ref still makes its counting calls, but they change nothing. The object lives on the stack,
    // so deleting it when intf goes would be undefined behaviour.
    Ref<IGreeter> intf(&owned);  // must not free the owned object
    EXPECT_EQ(intf->Greet(), "owned");
  }
  EXPECT_EQ(owned.Greet(), "owned");
}

// ---------------------------------------------------------------------------

TEST(Weak, EmptiesWhenTheLastStrongReferenceGoes) {
  std::atomic<int> destroyed = 0;
  Ref<TCounted> strong = New<TCounted>(destroyed);
  Weak<TCounted> weak(strong);
  Weak<TCounted> copy = weak;
  EXPECT_FALSE(weak.Expired());
  {
    // Promotion adds a real reference, hence the count of 2. It must end with this block, or
    // strong.Reset() would not be the last release.
    Ref<TCounted> promoted = weak.Lock();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->GetRefCount(), 2);
  }
  strong.Reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(weak.Expired());
  EXPECT_FALSE(weak.Lock());
  EXPECT_FALSE(copy.Lock());
}

TEST(Weak, PromotionFailsInsideTheDestructor) {
  struct TWatcher : TInterfacedObject {
    Weak<TWatcher> fSelf;
    bool* fPromotedWhileDying = nullptr;
    // Members are destroyed after the destructor body, so fSelf can still be used here. The result
    // goes through a pointer to the test's variable, which starts as true so that a destructor
    // that never wrote it would fail the test.
    ~TWatcher() override { *fPromotedWhileDying = static_cast<bool>(fSelf.Lock()); }
  };
  bool promotedWhileDying = true;
  Ref<TWatcher> strong = New<TWatcher>();
  strong->fSelf = strong;
  strong->fPromotedWhileDying = &promotedWhileDying;
  strong.Reset();
  EXPECT_FALSE(promotedWhileDying);
}

TEST(Weak, PromotionRacingTheLastReleaseIsSafe) {
  // Bounded stress: one thread drops the only strong reference while others
  // promote. A promotion either wins (and then keeps the object alive) or
  // sees nothing; the sanitizer build catches any use after free.
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> destroyed = 0;
    Ref<TCounted> strong = New<TCounted>(destroyed);
    Weak<TCounted> weak(strong);
    std::atomic<bool> go = false;
    std::vector<std::thread> promoters;
    for (int t = 0; t < 2; ++t)
      promoters.emplace_back([&] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (int i = 0; i < 20; ++i)
          if (Ref<TCounted> got = weak.Lock()) {
            EXPECT_EQ(destroyed, 0);
          }
      });
    go.store(true, std::memory_order_release);
    // This need not be the last release: a promoter holding got keeps the object alive and
    // destroys it on its own thread. The count is therefore checked only after the joins.
    strong.Reset();
    for (auto& t : promoters) t.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(weak.Lock());
  }
}

// ---------------------------------------------------------------------------

TEST(TSafe, FinalizeRunsWhenTheLastReferenceGoes) {
  std::vector<std::string> events;
  {
    Ref<ISafe> guard = TSafe::New([&] { events.push_back("init"); }, [&] { events.push_back("fin"); });
    EXPECT_EQ(events, std::vector<std::string>{"init"});
    Ref<ISafe> second = guard;
    guard.Reset();
    EXPECT_EQ(events.size(), 1u);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"init", "fin"}));
}

TEST(TSafe, ThrowingInitializeHasRunFinalizeWhenTheExceptionArrives) {
  int finalized = 0;
  try {
    // The finalizer count is checked in the handler, to show it ran before the exception arrived,
    // and again afterwards, to show it did not run twice.
    TSafe::New([] { throw Exception("init failed"); }, [&] { ++finalized; });
    FAIL() << "expected the initializer's exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "init failed");
    EXPECT_EQ(finalized, 1);
  }
  EXPECT_EQ(finalized, 1);
}

TEST(TSafe, EmptyFinalizeIsAllowed) {
  Ref<ISafe> guard = TSafe::New(nullptr);
  guard->Tick();
}

// ---------------------------------------------------------------------------

// A flag another thread sets; waits are bounded, never plain sleeps.
class TFlag {
 public:
  void Set() {
    std::lock_guard g(fMutex);
    fSet = true;
    fChanged.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock g(fMutex);
    // The predicate is tested before sleeping, so a flag set earlier returns at once, and spurious
    // wakeups are ignored. On timeout the result is the flag's current value. Nothing clears fSet,
    // so one TFlag marks one event.
    return fChanged.wait_for(g, bound, [&] { return fSet; });
  }

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  bool fSet = false;
};

// How long a blocked thread is watched to see that it stays blocked.
constexpr auto kStaysBlocked = 50ms;
// An upper limit for things that should happen: a passing wait ends as soon as the flag is set,
// while a kStaysBlocked check spends its full time.
constexpr auto kEventually = 10s;

TEST(TRecursiveLightweightMREW, WriterReentersThreeTimes) {
  TRecursiveLightweightMREW lock;
  lock.BeginWrite();
  lock.BeginWrite();
  lock.BeginWrite();
  TFlag readerIn;
  std::thread reader([&] {
    lock.BeginRead();
    readerIn.Set();
    lock.EndRead();
  });
  // The write depth goes 3, 2, 1, 0 over the three calls, and the reader may enter only at 0.
  lock.EndWrite();
  EXPECT_FALSE(readerIn.WaitFor(kStaysBlocked)) << "after the first EndWrite";
  lock.EndWrite();
  EXPECT_FALSE(readerIn.WaitFor(kStaysBlocked)) << "after the second EndWrite";
  lock.EndWrite();
  EXPECT_TRUE(readerIn.WaitFor(kEventually)) << "after the third EndWrite";
  reader.join();
}

TEST(TRecursiveLightweightMREW, WriterReadsInsideItsWriteLock) {
  TRecursiveLightweightMREW lock;
  lock.BeginWrite();
  lock.BeginRead();  // would wait forever on the inner lock
  lock.BeginRead();
  lock.EndRead();
  lock.EndRead();
  lock.EndWrite();
  // The lock is free again: another thread can write.
  std::thread([&] {
    // A separate thread is needed because the first one could re-enter a write lock it still held.
    lock.BeginWrite();
    lock.EndWrite();
  }).join();
}

TEST(TRecursiveLightweightMREW, EndWriteByAnotherThreadFailsAndKeepsTheWriterLock) {
  TRecursiveLightweightMREW lock;
  lock.BeginWrite();
  std::string message;
  std::thread([&] {
    try {
      // The exception is caught inside the thread, since one leaving a thread function ends the
      // process. The join makes message readable afterwards.
      lock.EndWrite();
    } catch (const Exception& e) {
      message = e.what();
    }
  }).join();
  EXPECT_EQ(message, "Cannot call LightweightMREWEx.EndWrite() before BeginWrite()");

  TFlag readerIn;
  std::thread reader([&] {
    lock.BeginRead();
    readerIn.Set();
    lock.EndRead();
  });
  EXPECT_FALSE(readerIn.WaitFor(kStaysBlocked)) << "the writer still holds the lock";
  lock.EndWrite();
  EXPECT_TRUE(readerIn.WaitFor(kEventually));
  reader.join();
}

TEST(TRecursiveLightweightMREW, EndWriteWithoutAnyWriterFails) {
  TRecursiveLightweightMREW lock;
  EXPECT_THROW(lock.EndWrite(), Exception);
  lock.BeginWrite();  // state unchanged: the lock is still free
  lock.EndWrite();
}

TEST(TRecursiveLightweightMREW, ThreadNestsReadLocksWhileAWriterWaits) {
  TRecursiveLightweightMREW lock;
  lock.BeginRead();
  TFlag writerIn;
  std::thread writer([&] {
    lock.BeginWrite();
    writerIn.Set();
    lock.EndWrite();
  });
  EXPECT_FALSE(writerIn.WaitFor(kStaysBlocked));
  // Queueing here would deadlock: the writer waits for this thread's first read to end, while this
  // thread would wait behind the writer.
  lock.BeginRead();  // must not queue behind the waiting writer
  lock.EndRead();
  lock.EndRead();
  EXPECT_TRUE(writerIn.WaitFor(kEventually));
  writer.join();
}

TEST(TRecursiveLightweightMREW, ReadersShareTheLock) {
  TRecursiveLightweightMREW lock;
  lock.BeginRead();
  TFlag otherIn;
  std::thread other([&] {
    TReadLock hold(lock);
    otherIn.Set();
  });
  EXPECT_TRUE(otherIn.WaitFor(kEventually));
  other.join();
  lock.EndRead();
}

TEST(TRecursiveLightweightMREW, WaitingWriterHoldsBackNewReadersButNotNestedOnes) {
  TRecursiveLightweightMREW lock;
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto enter = [&](const char* who) {
    std::lock_guard g(orderMutex);
    order.emplace_back(who);
  };

  lock.BeginRead();
  TFlag writerIn;
  std::thread writer([&] {
    lock.BeginWrite();
    // Recorded while the lock is held, so the list shows the order of admission rather than of
    // arrival.
    enter("writer");
    writerIn.Set();
    lock.EndWrite();
  });
  EXPECT_FALSE(writerIn.WaitFor(kStaysBlocked));
  TFlag readerIn;
  std::thread reader([&] {
    TReadLock hold(lock);
    enter("reader");
    readerIn.Set();
  });
  EXPECT_FALSE(readerIn.WaitFor(kStaysBlocked)) << "a new reader must queue behind the writer";
  lock.BeginRead();  // this thread already reads: it must not queue
  lock.EndRead();
  lock.EndRead();
  EXPECT_TRUE(writerIn.WaitFor(kEventually));
  EXPECT_TRUE(readerIn.WaitFor(kEventually));
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

// One side keeps taking the lock back to back; the other side must still get
// all its turns within the bound. The hammering readers hand the lock over:
// each leaves only once another reader has come in (or after a millisecond),
// so under reader preference the read count never drops to zero.
struct TStarvationCase {
  const char* name;
  bool hammerWrites;  // else the hammering threads read, re-entering each time
  friend void PrintTo(const TStarvationCase& c, std::ostream* os) { *os << c.name; }
};

class TRecursiveLightweightMREWStarvation : public testing::TestWithParam<TStarvationCase> {};

TEST_P(TRecursiveLightweightMREWStarvation, TheOtherSideFinishesWithinTheBound) {
  constexpr int kHammers = 4;
  constexpr int kFinishers = 2;
  constexpr int kTurnsEach = 100;
  const bool hammerWrites = GetParam().hammerWrites;
  TRecursiveLightweightMREW lock;
  std::atomic<bool> stop{false};
  std::atomic<int> hammerTurns{0};
  TFlag hammering;
  int shared = 0;  // written under the write lock, read under the read lock

  std::mutex handoverMutex;
  std::condition_variable handoverChanged;
  int readersIn = 0;
  // The first reader in makes readersIn 1 and waits, which releases handoverMutex. A second makes
  // it 2, finds its condition already true and leaves while the first is still inside. The count
  // drops before the read locks are released, because locals are destroyed in reverse order.
  auto readAndHandOver = [&] {
    TReadLock outer(lock);
    TReadLock inner(lock);
    EXPECT_GE(shared, 0);
    std::unique_lock g(handoverMutex);
    ++readersIn;
    handoverChanged.notify_all();
    // The time limit is needed when a waiting writer holds new readers back: no second reader can
    // then come in, and an unlimited wait would never end.
    handoverChanged.wait_for(g, 1ms, [&] { return readersIn > 1; });
    --readersIn;
  };

  std::vector<std::thread> hammers;
  for (int i = 0; i < kHammers; ++i)
    hammers.emplace_back([&] {
      while (!stop.load()) {
        if (hammerWrites) {
          TWriteLock outer(lock);
          TWriteLock inner(lock);
          ++shared;
        } else {
          readAndHandOver();
        }
        // fetch_add returns the old value, so exactly one turn, the fourth overall, sets the flag.
        // Those four turns may come from fewer than four threads.
        if (hammerTurns.fetch_add(1) + 1 == kHammers) hammering.Set();
      }
    });
  // The other side starts only once the lock is contended.
  EXPECT_TRUE(hammering.WaitFor(kEventually));

  std::mutex doneMutex;
  std::condition_variable doneChanged;
  int finished = 0;
  std::vector<std::thread> finishers;
  for (int i = 0; i < kFinishers; ++i)
    finishers.emplace_back([&] {
      for (int turn = 0; turn < kTurnsEach; ++turn) {
        if (hammerWrites) {
          TReadLock hold(lock);
          EXPECT_GE(shared, 0);
        } else {
          TWriteLock hold(lock);
          ++shared;
        }
      }
      std::lock_guard g(doneMutex);
      ++finished;
      doneChanged.notify_all();
    });

  bool allFinished;
  {
    // The block frees doneMutex before the joins. A late finisher still needs that mutex to count
    // itself, so joining while holding it would deadlock.
    std::unique_lock g(doneMutex);
    allFinished = doneChanged.wait_for(g, 2s, [&] { return finished == kFinishers; });
  }
  // Stopping the hammers before joining lets starved finishers complete, so a missed bound is
  // reported as a failure instead of a hang.
  stop.store(true);
  for (auto& t : finishers) t.join();
  for (auto& t : hammers) t.join();
  EXPECT_TRUE(allFinished) << kFinishers << " threads of " << kTurnsEach
                           << " turns each did not finish within 2 s";
}

INSTANTIATE_TEST_SUITE_P(
    BackToBack, TRecursiveLightweightMREWStarvation,
    testing::Values(TStarvationCase{"ReentrantReadersAgainstWriters", false},
                    TStarvationCase{"ReentrantWritersAgainstReaders", true}),
    [](const testing::TestParamInfo<TStarvationCase>& info) { return info.param.name; });

TEST(TRecursiveLightweightMREW, MisuseRaisesAndLeavesTheLockUsable) {
  TRecursiveLightweightMREW lock;
  TRecursiveLightweightMREW other;
  try {
    lock.EndRead();
    FAIL() << "EndRead without BeginRead";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), EPERM);
  }

  lock.BeginRead();
  try {
    // Waiting would never end, since the write needs this thread's own read to finish. The call
    // fails with EDEADLK and keeps the read, which the single EndRead below gives back.
    lock.BeginWrite();
    FAIL() << "a reader must not upgrade";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), EDEADLK);
  }
  other.BeginWrite();  // holding a read on one lock does not count for another
  other.EndWrite();
  lock.EndRead();

  std::thread([&] {
    TWriteLock hold(lock);
  }).join();
}

}  // namespace
}  // namespace kz
