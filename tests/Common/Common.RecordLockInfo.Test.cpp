/*
 * Checks the list of record locks: its JSON form, lookup and deletion by ID, and copying. The
 * session ID is copied by Assign but left out of the JSON, so it is lost on a round trip through
 * text. Reading and assigning both replace what the list held before, which the tests show by
 * starting from a list with stale entries.
 */
#include "Common.RecordLockInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz {
namespace {

// Three locks on record "R1" around one on "r1" and one on "R2".
Ref<TRecordLockInfos> LocksWithRepeatedIDs() {
  Ref<TRecordLockInfos> locks(New<TRecordLockInfos>());
  const struct {
    const char* id;
    const char* user;
  } rows[] = {{"R1", "ann"}, {"r1", "bob"}, {"R1", "cid"}, {"R2", "dan"}, {"R1", "eve"}};
  for (const auto& row : rows) {
    IRecordLockInfo* lock = locks->Add();
    lock->SetID(row.id);
    lock->SetUser(row.user);
  }
  return locks;
}

// Reduces a list to its user names in order, which tells apart locks that share an ID.
std::vector<std::string> Users(IRecordLockInfos& locks) {
  std::vector<std::string> users;
  for (int32_t i = 0; i < locks.Count(); ++i) users.push_back(locks.Get(i)->GetUser());
  return users;
}

TEST(TRecordLockInfos, JsonKeepsTheKeyOrderAndLeavesOutTheSessionAndEmptyValues) {
  Ref<TRecordLockInfos> locks(New<TRecordLockInfos>());
  IRecordLockInfo* full = locks->Add();
  // The setters run in the reverse of the expected key order, so the order in the JSON cannot come
  // from the order of the calls.
  full->SetSessionID(42);
  full->SetStatus("editing");
  // Days since 1899-12-30 with the time as a fraction: 45352 is 2024-03-01 and .5 is noon, which
  // gives the timestamp expected below.
  full->SetLockDate(45352.5);
  full->SetIPAddress("10.0.0.7");
  full->SetComp("PC-7");
  full->SetUser("ann");
  full->SetID("0123456789ABCDEF0123456789ABCDEF");
  full->SetCls("Orders");
  IRecordLockInfo* bare = locks->Add();
  bare->SetCls("Orders");
  bare->SetID("R2");
  const std::string json = locks->ToString();
  EXPECT_EQ(json,
            R"([{"cls":"Orders","id":"0123456789ABCDEF0123456789ABCDEF","user":"ann","comp":"PC-7",)"
            R"("ipAddress":"10.0.0.7","lockDate":"2024-03-01T12:00:00.000Z","status":"editing"},)"
            R"({"cls":"Orders","id":"R2"}])");

  Ref<TRecordLockInfos> read(New<TRecordLockInfos>());
  read->Add()->SetID("stale");
  read->FromString(json);
  ASSERT_EQ(read->Count(), 2);
  // The session was 42 when written; as it is not in the text, the record read back has 0.
  EXPECT_EQ(read->Get(0)->GetSessionID(), 0);
  EXPECT_EQ(read->Get(0)->GetLockDate(), 45352.5);
  EXPECT_EQ(read->Get(0)->GetUser(), "ann");
  EXPECT_EQ(read->Get(1)->GetStatus(), "");
  EXPECT_EQ(read->ToString(), json);
}

TEST(TRecordLockInfos, EmptyListReadsBackEmpty) {
  Ref<TRecordLockInfos> locks(New<TRecordLockInfos>());
  const std::string json = locks->ToString();
  // Covers both what an empty list writes itself and a plain empty array. The target starts with
  // five locks, so a count of 0 proves that they were removed.
  for (const std::string& text : {json, std::string("[]")}) {
    Ref<TRecordLockInfos> read(LocksWithRepeatedIDs());
    read->FromString(text);
    EXPECT_EQ(read->Count(), 0) << text;
  }
}

TEST(TRecordLockInfos, GetByIDFindsTheFirstExactMatchAndDeleteByIDRemovesEvery) {
  Ref<TRecordLockInfos> locks = LocksWithRepeatedIDs();
  ASSERT_NE(locks->Get("R1"), nullptr);
  EXPECT_EQ(locks->Get("R1")->GetUser(), "ann");
  // IDs are compared with case, so "r1" finds bob and not ann's "R1".
  EXPECT_EQ(locks->Get("r1")->GetUser(), "bob");
  EXPECT_EQ(locks->Get("R3"), nullptr);

  locks->Delete("R1");
  EXPECT_EQ(Users(*locks), (std::vector<std::string>{"bob", "dan"}));
  // Deleting an ID that is no longer there changes nothing and raises no error.
  locks->Delete("R1");
  EXPECT_EQ(locks->Count(), 2);
  // An integer argument deletes by position, here bob at index 0.
  locks->Delete(0);
  EXPECT_EQ(Users(*locks), (std::vector<std::string>{"dan"}));
}

TEST(TRecordLockInfos, AssignCopiesEveryLockWithItsSession) {
  Ref<TRecordLockInfos> source = LocksWithRepeatedIDs();
  source->Get(2)->SetSessionID(9);
  source->Get(2)->SetLockDate(45000.25);
  Ref<TRecordLockInfos> copy(New<TRecordLockInfos>());
  copy->Add()->SetID("stale");
  copy->Assign(source.get());
  EXPECT_EQ(Users(*copy), Users(*source));
  EXPECT_EQ(copy->Get(2)->GetSessionID(), 9);
  EXPECT_EQ(copy->Get(2)->GetLockDate(), 45000.25);
  EXPECT_NE(copy->Get(2), source->Get(2)) << "copies, not shared records";

  // Clearing the target before copying would lose all five locks here, because source and target
  // are the same list.
  copy->Assign(copy.get());
  EXPECT_EQ(copy->Count(), 5) << "assigning a list to itself keeps it";
  copy->Assign(nullptr);
  EXPECT_EQ(copy->Count(), 0);
}

TEST(TRecordLockInfo, AssignFromNothingEmptiesEveryField) {
  TRecordLockInfo lock;
  lock.SetSessionID(3);
  lock.SetCls("C");
  lock.SetID("I");
  lock.SetUser("U");
  lock.SetComp("P");
  lock.SetIPAddress("A");
  lock.SetStatus("S");
  lock.SetLockDate(1.5);
  TRecordLockInfo copy;
  // Fills the copy first, so that the assignment from null below has values to reset.
  copy.Assign(&lock);
  EXPECT_EQ(copy.GetSessionID(), 3);
  EXPECT_EQ(copy.GetComp(), "P");
  EXPECT_EQ(copy.GetIPAddress(), "A");
  copy.Assign(nullptr);
  EXPECT_EQ(copy.GetSessionID(), 0);
  EXPECT_EQ(copy.GetLockDate(), 0.0);
  for (const std::string* text : {&copy.GetCls(), &copy.GetID(), &copy.GetUser(), &copy.GetComp(),
                                  &copy.GetIPAddress(), &copy.GetStatus()})
    EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace kz
