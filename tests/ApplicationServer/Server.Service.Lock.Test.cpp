/*
 * Tests how record locks are granted, refused, refreshed, released and expired, on a clock that
 * moves only when a test moves it. A test hands a request list to RecordsLock or RecordsUnlock and
 * reads the outcome twice: from the returned bool and from the same list, which is emptied on
 * success and carries the holder's details on refusal. GetLockedRecords then shows what the
 * service really holds. Since a call changes its request, each call that matters gets a fresh one.
 */
#include "Server.Service.Lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../Support/FakeServer.h"

namespace kz {
namespace {

// A lock service of a stand-in server whose root session tells the time the
// test sets.
class LockServiceTest : public ::testing::Test {
 protected:
  static constexpr TDateTime kStart = 46372.5;  // 2026-12-16 12:00 UTC
  // Times count in days, so minutes are divided by 1440: Minutes(36) is kStart + 0.025.
  static TDateTime Minutes(double minutes) { return kStart + minutes / (24.0 * 60.0); }

  // The clock reads fNow on each call, so assigning to fNow takes effect at once, also for locks
  // already held.
  void SetUp() override { fServer->fSession->fClock = [this] { return fNow.load(); }; }

  // A request for the records, as a client sends it: class and id only.
  static Ref<IRecordLockInfos> Request(const std::vector<std::string>& ids) {
    const Ref<TRecordLockInfos> request = New<TRecordLockInfos>();
    for (const std::string& id : ids) {
      IRecordLockInfo* item = request->Add();
      item->SetCls("Orders");
      item->SetID(id);
    }
    return request;
  }
  bool Lock(int64_t session, const std::string& user, const std::vector<std::string>& ids) {
    return fLocks->RecordsLock(session, user, "pc" + std::to_string(session), "10.0.0." + std::to_string(session),
                               Request(ids));
  }
  // Keeps the order in which the service lists its locks; the tests compare it unsorted.
  std::vector<std::string> LockedIds() {
    std::vector<std::string> ids;
    const Ref<IRecordLockInfos> locked = fLocks->GetLockedRecords();
    for (int32_t i = 0; i < locked->Count(); ++i) ids.push_back(locked->Get(i)->GetID());
    return ids;
  }

  // Atomic because the last test calls the service from several threads. It is declared before the
  // server, whose clock reads it, and so outlives it.
  std::atomic<TDateTime> fNow{kStart};
  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
  // Made without a session: it works with the server's root session.
  Ref<TLockService> fLocks = New<TLockService>(Ref<IkzServer>(fServer.get()), nullptr);
};

// A request is granted as a whole or not at all: A is free, but B belongs to bob, so A must not
// stay locked either.
TEST_F(LockServiceTest, ARefusedRequestReportsTheHolderAndLocksNothing) {
  ASSERT_TRUE(Lock(2, "bob", {"B"}));
  // Moves the clock on, so that the reported lock date can be told apart from the time of the
  // refused request.
  fNow = Minutes(1);

  const Ref<IRecordLockInfos> request = Request({"A", "B"});
  EXPECT_FALSE(fLocks->RecordsLock(1, "ann", "pc1", "10.0.0.1", request));
  ASSERT_EQ(request->Count(), 2);
  const IRecordLockInfo* a = request->Get(0);
  EXPECT_EQ(a->GetID(), "A");
  EXPECT_EQ(a->GetCls(), "Orders");
  EXPECT_EQ(a->GetSessionID(), 0);
  EXPECT_EQ(a->GetUser(), "");
  EXPECT_EQ(a->GetStatus(), "") << "the free item comes back unchanged";
  const IRecordLockInfo* b = request->Get(1);
  EXPECT_EQ(b->GetID(), "B");
  EXPECT_EQ(b->GetSessionID(), 2);
  EXPECT_EQ(b->GetUser(), "bob");
  EXPECT_EQ(b->GetComp(), "pc2");
  EXPECT_EQ(b->GetIPAddress(), "10.0.0.2");
  EXPECT_EQ(b->GetLockDate(), kStart);
  EXPECT_EQ(b->GetStatus(), "locked");

  EXPECT_FALSE(fLocks->IsLocked("A"));
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"B"});
}

TEST_F(LockServiceTest, TheHolderRelockingRefreshesItsLock) {
  const Ref<IRecordLockInfos> first = Request({"A"});
  EXPECT_TRUE(fLocks->RecordsLock(1, "ann", "pc1", "10.0.0.1", first));
  EXPECT_EQ(first->Count(), 0) << "a granted request comes back empty";

  fNow = Minutes(5);
  // Computer and address are not part of the holder's identity: the same session and user may lock
  // again from elsewhere, and the entry takes over the new values and time.
  EXPECT_TRUE(fLocks->RecordsLock(1, "ann", "laptop", "10.0.0.9", Request({"A"})));
  const Ref<IRecordLockInfos> locked = fLocks->GetLockedRecords();
  ASSERT_EQ(locked->Count(), 1);
  EXPECT_EQ(locked->Get(0)->GetLockDate(), Minutes(5));
  EXPECT_EQ(locked->Get(0)->GetComp(), "laptop");
  EXPECT_EQ(locked->Get(0)->GetIPAddress(), "10.0.0.9");
  EXPECT_EQ(locked->Get(0)->GetStatus(), "granted");
  EXPECT_EQ(locked->Get(0)->GetCls(), "Orders");
}

TEST_F(LockServiceTest, AHolderIsTheSessionAndTheExactUserName) {
  const struct {
    int64_t session;
    const char* user;
    bool granted;
  } cases[] = {
      {1, "ann", true},
      {2, "ann", false},  // the same user logged in twice
      {1, "ANN", false},
      {2, "bob", false},
  };
  for (const auto& c : cases) {
    // Clears the lock that a refused case leaves with ann, so each case starts from a lock of
    // session 1.
    fLocks->RecordUnlock("A");
    ASSERT_TRUE(Lock(1, "ann", {"A"}));
    EXPECT_EQ(Lock(c.session, c.user, {"A"}), c.granted) << c.session << " " << c.user;
    EXPECT_EQ(fLocks->RecordsUnlock(c.session, c.user, false, Request({"A"})), c.granted)
        << c.session << " " << c.user;
  }
}

TEST_F(LockServiceTest, IdsDifferingOnlyInLetterCaseAreOneRecord) {
  ASSERT_TRUE(Lock(1, "ann", {"ABC"}));
  const Ref<IRecordLockInfos> request = Request({"abc"});
  EXPECT_FALSE(fLocks->RecordsLock(2, "bob", "pc2", "", request));
  EXPECT_EQ(request->Get(0)->GetUser(), "ann");
  EXPECT_TRUE(fLocks->IsLocked("abc"));

  // A new request is needed because the refused one above already carries ann's details.
  const Ref<IRecordLockInfos> foreign = Request({"abc"});
  EXPECT_FALSE(fLocks->RecordsUnlock(2, "bob", false, foreign)) << "no unlock of another's lock in another case";
  EXPECT_EQ(foreign->Get(0)->GetStatus(), "locked");
  EXPECT_EQ(foreign->Get(0)->GetID(), "ABC");
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"ABC"});

  EXPECT_TRUE(Lock(1, "ann", {"abc"})) << "the holder refreshes, no second entry";
  // The entry keeps the spelling of the first lock; the refresh with "abc" does not rename it.
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"ABC"});

  EXPECT_TRUE(fLocks->RecordsUnlock(1, "ann", false, Request({"abc"})));
  EXPECT_TRUE(LockedIds().empty());

  ASSERT_TRUE(Lock(1, "ann", {"ABC"}));
  fLocks->RecordUnlock("abc");
  EXPECT_TRUE(LockedIds().empty());
}

TEST_F(LockServiceTest, EmptyRequestsSucceed) {
  const Ref<IRecordLockInfos> empty = Request({});
  EXPECT_TRUE(fLocks->RecordsLock(1, "ann", "pc1", "", empty));
  EXPECT_TRUE(fLocks->RecordsUnlock(1, "ann", false, empty));
  EXPECT_TRUE(LockedIds().empty());
}

TEST_F(LockServiceTest, ALockOlderThanFifteenMinutesIsPurgedByTheNextLockOrUnlock) {
  // Each entry is a call that must purge and must also return true, even with an empty request or
  // one for an unlocked record.
  const std::function<bool()> purgers[] = {
      [this] { return Lock(9, "zoe", {}); },
      [this] { return Lock(9, "zoe", {"OTHER"}); },
      [this] { return fLocks->RecordsUnlock(9, "zoe", false, Request({})); },
      [this] { return fLocks->RecordsUnlock(9, "zoe", false, Request({"OTHER"})); },
      // The expired lock no longer blocks its own record.
      [this] { return Lock(9, "zoe", {"A"}) && fLocks->RecordsUnlock(9, "zoe", false, Request({"A"})); },
  };
  for (std::size_t i = 0; i < std::size(purgers); ++i) {
    // The second purger leaves a lock on OTHER; it is removed so that each round starts with
    // nothing but ann's lock on A.
    fLocks->RecordUnlock("OTHER");
    fNow = kStart;
    ASSERT_TRUE(Lock(1, "ann", {"A"}));
    fNow = Minutes(16);
    EXPECT_TRUE(fLocks->GetLockedRecords()->Count() > 0) << "listed until the purge";
    EXPECT_TRUE(purgers[i]()) << i;
    EXPECT_FALSE(fLocks->IsLocked("A")) << i;
    // IsLocked also turns false by age alone, so only the absence from the list proves that the
    // entry was removed.
    for (const std::string& id : LockedIds()) EXPECT_NE(id, "A") << i;
  }
}

// The two limits differ at the boundary: IsLocked needs an age below fifteen minutes, while the
// purge needs one above it. At exactly fifteen the entry reads as not locked, yet it still refuses
// bob.
TEST_F(LockServiceTest, AtExactlyFifteenMinutesALockIsNotLockedButNotPurged) {
  ASSERT_TRUE(Lock(1, "ann", {"A"}));
  fNow = Minutes(15);
  EXPECT_FALSE(fLocks->IsLocked("A"));
  EXPECT_TRUE(Lock(3, "cid", {}));
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"A"});
  EXPECT_FALSE(Lock(2, "bob", {"A"})) << "not purged, so it still holds against a lock";

  fNow = Minutes(14.99);
  EXPECT_TRUE(fLocks->IsLocked("A"));
}

// The check stops at the first item held by someone else, so B comes back untouched, and neither
// lock is released.
TEST_F(LockServiceTest, AnUnlockReportsOnlyTheFirstForeignItemUnlessForced) {
  ASSERT_TRUE(Lock(2, "bob", {"A", "B"}));
  const Ref<IRecordLockInfos> request = Request({"A", "B"});
  EXPECT_FALSE(fLocks->RecordsUnlock(1, "ann", false, request));
  ASSERT_EQ(request->Count(), 2);
  EXPECT_EQ(request->Get(0)->GetStatus(), "locked");
  EXPECT_EQ(request->Get(0)->GetUser(), "bob");
  EXPECT_EQ(request->Get(1)->GetStatus(), "");
  EXPECT_EQ(request->Get(1)->GetUser(), "");
  EXPECT_EQ(LockedIds(), (std::vector<std::string>{"A", "B"}));

  // Force passes over the holder but still matches IDs without regard to case, hence the "b".
  const Ref<IRecordLockInfos> forced = Request({"A", "b"});
  EXPECT_TRUE(fLocks->RecordsUnlock(1, "ann", true, forced));
  EXPECT_EQ(forced->Count(), 0);
  EXPECT_TRUE(LockedIds().empty());
}

TEST_F(LockServiceTest, SessionAndGranteeUnlockRemoveByHolder) {
  ASSERT_TRUE(Lock(1, "ann", {"A", "B"}));
  ASSERT_TRUE(Lock(2, "Bob", {"C"}));
  ASSERT_TRUE(Lock(3, "bob", {"D"}));
  ASSERT_TRUE(Lock(4, "carl", {"E"}));

  // Here the user name is matched without regard to case, so "BOB" finds the locks of both Bob and
  // bob. The holder check for locking and unlocking compares it exactly.
  EXPECT_EQ(fLocks->GetLockedRecords("BOB")->Count(), 2);
  fLocks->SessionUnlock(1);
  EXPECT_EQ(LockedIds(), (std::vector<std::string>{"C", "D", "E"}));
  fLocks->GranteeUnlock("BOB");
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"E"});

  const Ref<IRecordLockInfos> carl = fLocks->GetLockedRecords("Carl");
  ASSERT_EQ(carl->Count(), 1);
  EXPECT_EQ(carl->Get(0)->GetSessionID(), 4);
  carl->Clear();
  EXPECT_EQ(LockedIds(), std::vector<std::string>{"E"}) << "the caller owns a copy";
}

// Each thread cycles through seven records of its own and competes for SHARED. The clock stands
// still, so no lock expires during the run.
TEST_F(LockServiceTest, SessionsLockAndUnlockAtOnce) {
  constexpr int kSessions = 4;
  std::vector<std::thread> threads;
  for (int s = 1; s <= kSessions; ++s)
    threads.emplace_back([&, s] {
      const std::string user = "user" + std::to_string(s);
      for (int round = 0; round < 100; ++round) {
        const std::string own = user + "-" + std::to_string(round % 7);
        std::vector<std::string> held{own, "SHARED"};
        // A refusal can only come from SHARED and must lock nothing, so a second attempt with the
        // thread's own record has to succeed.
        if (!Lock(s, user, held)) {
          held = {own};
          if (!Lock(s, user, held)) ADD_FAILURE() << own;
        }
        if (!fLocks->IsLocked(own)) ADD_FAILURE() << own;
        fLocks->GetLockedRecords(user);
        if (!fLocks->RecordsUnlock(s, user, false, Request(held))) ADD_FAILURE() << own;
      }
      fLocks->SessionUnlock(s);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(LockedIds().empty());
}

}  // namespace
}  // namespace kz
