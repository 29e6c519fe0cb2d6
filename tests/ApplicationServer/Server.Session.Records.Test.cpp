// The session's record operations without a database, over the journal's
// stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.ClassDefinition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.Security.h"
#include "Common.Streams.h"
#include "Server.DataClasses.h"
#include "Server.Service.Lock.h"
#include "Server.Session.h"
#include "SessionJournal.h"

namespace kz {
namespace {

using namespace testing;

class SessionRecordsTest : public TSessionJournalTest {};

// Each write asks for its right on the record first; refused, nothing
// else happens; granted, the service call comes before the caller's unlock
// and the change log after it.
TEST_F(SessionRecordsTest, WritesCheckThenCallThenUnlockThenLog) {
  const Ref<RecordSession> bob = Session("bob");
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const std::string r = kRecord;
  // The first entry of `done` must be the rights question, because the refused run expects exactly
  // done.front() and the granted run expects the whole list.
  struct Case {
    const char* what;
    const char* right;
    std::function<void()> call;
    Journal done;
  };
  // The first edit passes true and a change log and so expects four entries; the second passes
  // false and null and stops after the service call. Replace expects neither an unlock nor a log
  // entry, although its last argument is true.
  const std::vector<Case> cases = {
      {"edit, unlock, log",
       "w",
       [&] { bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, changeLog); },
       {"w? " + r, "RecordEdit " + r, "unlock " + r, "log M " + r}},
      {"edit",
       "w",
       [&] { bob->RecordEdit(nullptr, fInvoices, r, nullptr, false, nullptr); },
       {"w? " + r, "RecordEdit " + r}},
      {"delete, unlock, log",
       "d",
       [&] { bob->RecordDelete(nullptr, fInvoices, r, true, changeLog); },
       {"d? " + r, "RecordDelete " + r, "unlock " + r, "log D " + r}},
      {"replace",
       "w",
       [&] { bob->RecordReplace(nullptr, fInvoices, r, "NEW", true); },
       {"w? " + r, "RecordReplace " + r + " NEW"}},
      {"finalize", "f", [&] { bob->RecordFinalize(nullptr, fInvoices, r); }, {"f? " + r, "RecordFinalize " + r}},
  };
  for (const Case& c : cases) {
    fJournal.clear();
    // Rights granted for the previous row must go first: the second edit needs the same "w" as the
    // first and would otherwise not be refused.
    fServices.security->fAllowed.clear();
    // "refused:" is eight characters long; the rest of the message differs with the right and is
    // not compared here.
    EXPECT_EQ(Outcome(c.call).substr(0, 8), "refused:") << c.what;
    EXPECT_EQ(fJournal, Journal{c.done.front()}) << c.what;
    // The refused run has left its question in the journal, which would otherwise appear twice
    // below.
    fJournal.clear();
    Allow(r, c.right);
    EXPECT_EQ(Outcome(c.call), "done") << c.what;
    EXPECT_EQ(fJournal, c.done) << c.what;
  }
  // The last row's "f" on this record is still granted and does not help: marking as read asks for
  // access, which is kept apart from the rights in fAllowed.
  fJournal.clear();
  EXPECT_EQ(Outcome([&] { bob->RecordMarkAsRead(nullptr, fInvoices, r, 1.0); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, Journal{"access? " + r});
}

TEST_F(SessionRecordsTest, AnAddListsEveryAttributeWithAnEmptyOldValue) {
  const Ref<RecordSession> server = Session("server");
  // With security off no rights question is written, so the journal starts with the service call
  // itself.
  server->SetEnableSecurity(false);
  const Ref<IParameters> values = ParametersFromArray({{"NAME", Variant("first")}, {"NOTE", Variant("")}});
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  server->RecordAdd(nullptr, fInvoices, kRecord, values, changeLog);
  // The same add without a change log reaches the service but leaves no log entry.
  server->RecordAdd(nullptr, fInvoices, kRecord, values, nullptr);
  const std::string r = kRecord;
  // The new value stands before the slash and the old one after it. NOTE was set to an empty text
  // and is still listed, as "NOTE=/".
  EXPECT_EQ(fJournal, (Journal{"RecordAdd " + r, "log C " + r + " NAME=first/ NOTE=/", "RecordAdd " + r}));
}

// An ID that is not 32 hex digits, or that names a registered class, never
// reaches the rights check or the record service.
TEST_F(SessionRecordsTest, AnAddWithABorrowedIDIsRefusedBeforeTheCheck) {
  // Bob holds no right here, so a rights check that ran first would answer "refused:" instead of
  // "failed:".
  const Ref<RecordSession> bob = Session("bob");
  // The second ID has 32 hex digits in lower case, the third only four digits. The message repeats
  // the ID as it was passed, without changing its case.
  for (const std::string& id :
       {std::string(kAdministration), std::string("0000000000000000000000000000a001"), std::string("12AB")}) {
    EXPECT_EQ(Outcome([&] { bob->RecordAdd(nullptr, fInvoices, id, nullptr, nullptr); }),
              "failed: ID " + id + " cannot be used for a new object");
  }
  EXPECT_TRUE(fJournal.empty());
}

TEST_F(SessionRecordsTest, ClassDefinitionTablesTakeNoRecordWritesFromPlainUsers) {
  const std::string r = kRecord;
  using C = const Ref<IDataClass>&;
  // Each lambda takes the session and the class as arguments, which leaves the choice of both to
  // the helper.
  ExpectClassDefinitionWritesRefused({
      {"add", [&](TServerSession& s, C c) { s.RecordAdd(nullptr, c, r, nullptr, nullptr); }},
      {"edit", [&](TServerSession& s, C c) { s.RecordEdit(nullptr, c, r, nullptr, false, nullptr); }},
      {"delete", [&](TServerSession& s, C c) { s.RecordDelete(nullptr, c, r, false, nullptr); }},
      {"replace", [&](TServerSession& s, C c) { s.RecordReplace(nullptr, c, r, r, false); }},
      {"finalize", [&](TServerSession& s, C c) { s.RecordFinalize(nullptr, c, r); }},
  });
}

// A read by storage names no class, so access can be asked for only after the service has reported
// in fFound where the record belongs. That is why the read stands before the question in the
// journal.
TEST_F(SessionRecordsTest, ReadsByStorageCheckTheClassTheReadFound) {
  const Ref<RecordSession> bob = Session("bob");
  const Ref<RecordSession> root = Session("root");
  JournalData& data = *fServices.data;
  const std::string r = kRecord;

  // Nothing found: no check, the service's answer as it is.
  for (const Ref<IData>& answer : {Ref<IData>(), Rows(0)}) {
    fJournal.clear();
    data.fRead = answer;
    // Comparing pointers shows that the very same object comes back: null stays null and an empty
    // result stays that empty result.
    EXPECT_EQ(bob->RecordRead(nullptr, Ref<IStorage>(), r).get(), answer.get());
    EXPECT_EQ(fJournal, Journal{"RecordRead by storage " + r});
  }
  // A record the user may not access: read, checked, refused.
  fJournal.clear();
  data.fRead = Rows(1);
  data.fFound = fInvoices;
  EXPECT_EQ(Outcome([&] { bob->RecordRead(nullptr, Ref<IStorage>(), r); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, (Journal{"RecordRead by storage " + r, "access? " + r}));
  fServices.security->fAccess = {r};
  EXPECT_EQ(bob->RecordRead(nullptr, Ref<IStorage>(), r).get(), data.fRead.get());
  // Rows without a class reach only exempt sessions.
  data.fFound = nullptr;
  // Bob still has access to this record from the step above, so the missing class alone causes the
  // refusal.
  EXPECT_EQ(Outcome([&] { bob->RecordRead(nullptr, Ref<IStorage>(), r); }).substr(0, 8), "refused:");
  EXPECT_EQ(root->RecordRead(nullptr, Ref<IStorage>(), r).get(), data.fRead.get());
}

TEST_F(SessionRecordsTest, ReadsByClassCheckAfterTheReadOrBeforeWithTheArchiveFlag) {
  const Ref<RecordSession> bob = Session("bob");
  JournalData& data = *fServices.data;
  data.fRead = Rows(1);
  const std::string r = kRecord;
  // With a class and a storage the record is read first and checked afterwards. Without a class a
  // plain user is turned away before either step, hence the empty journal. The overload with the
  // archive flag asks first, so a refused call never reaches the service.
  const struct {
    const char* what;
    std::function<void()> read;
    Journal journal;
  } cases[] = {
      {"by class and storage",
       [&] { bob->RecordRead(nullptr, fInvoices, Ref<IStorage>(), r); },
       {"RecordRead by class " + r, "access? " + r}},
      {"no class", [&] { bob->RecordRead(nullptr, Ref<IDataClass>(), Ref<IStorage>(), r); }, {}},
      {"archive flag", [&] { bob->RecordRead(nullptr, fInvoices, true, r); }, {"access? " + r}},
  };
  for (const auto& c : cases) {
    fJournal.clear();
    EXPECT_EQ(Outcome(c.read).substr(0, 8), "refused:") << c.what;
    EXPECT_EQ(fJournal, c.journal) << c.what;
  }
  fJournal.clear();
  EXPECT_EQ(Session("root")->RecordRead(nullptr, Ref<IDataClass>(), Ref<IStorage>(), r).get(), data.fRead.get());
  // An exempt session may leave the class out, and no access question is written for it.
  EXPECT_EQ(fJournal, Journal{"RecordRead by class " + r});
}

TEST_F(SessionRecordsTest, RecordsReadChecksTheWholeClassAndKeepsRecordSecurityOn) {
  const Ref<RecordSession> bob = Session("bob");
  // The question is asked about the class as a whole, kWhole, not about single records.
  EXPECT_EQ(Outcome([&] { bob->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false); }),
            "refused: You do not have 'Access' right granted on INVOICE");
  EXPECT_EQ(fJournal, Journal{std::string("access? ") + kWhole});
  fServices.security->fAccess = {kWhole};
  fJournal.clear();
  // Bob and root pass the same arguments. The session turns record security on for bob and leaves
  // it off for root, who is not asked for access either, so only one question is in the journal.
  bob->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false);
  Session("root")->RecordsRead(nullptr, fInvoices, nullptr, false, nullptr, nullptr, 0, false);
  EXPECT_EQ(fJournal,
            (Journal{std::string("access? ") + kWhole, "RecordsRead security=on", "RecordsRead security=off"}));
}

// The caller's lock goes with the write; another session's lock stays unless
// an administrator writes.
TEST_F(SessionRecordsTest, AWriteReleasesOnlyTheCallersOwnLock) {
  const std::string r = kRecord;
  // RecordsLock asks for "w" on the whole class, while the edit and the delete ask for "w" and "d"
  // on the record itself. The grants hold for carol's session too.
  Allow(kWhole, "w");
  Allow(r, "w");
  Allow(r, "d");
  const Ref<RecordSession> bob = Session("bob", 7);
  const Ref<RecordSession> carol = Session("carol", 8);
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));

  ASSERT_TRUE(carol->RecordsLock(LockList({{kInvoices, r}})));
  // Carol's lock does not stop bob's writes here: neither call throws, only the unlock that
  // follows them has no effect.
  bob->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  bob->RecordDelete(nullptr, fInvoices, r, true, nullptr);
  ASSERT_EQ(fLocks->GetLockedRecords()->Count(), 1);
  EXPECT_EQ(fLocks->GetLockedRecords()->Get(0)->GetUser(), "carol");

  Session("root", 9)->RecordEdit(nullptr, fInvoices, r, nullptr, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));
  // Bob's three writes asked for an unlock as well, so a count of one shows that only root's was
  // forced.
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r + " forced"), 1);
}

TEST_F(SessionRecordsTest, LocksCheckChangeOnEachEntrysClassBeforeLockingAny) {
  const Ref<RecordSession> bob = Session("bob");
  const std::string r = kRecord;
  EXPECT_TRUE(bob->RecordsLock(LockList({})));
  // The empty list still goes to the lock service and succeeds.
  EXPECT_EQ(fJournal, Journal{"lock"}) << "an empty list asks for no right";

  fJournal.clear();
  EXPECT_EQ(Outcome([&] {
              bob->RecordsLock(LockList({{kInvoices, r}}));
            }),
            "refused: You do not have 'Change INVOICE' right granted on INVOICE");
  Allow(kWhole, "w");
  EXPECT_EQ(Outcome([&] {
              // The first entry passes with the "w" just granted; the second names a class that is
              // not registered and fails the whole call.
              bob->RecordsLock(LockList({{kInvoices, r}, {kUnregistered, "R2"}}));
            }),
            std::string("refused: You do not have 'Access' right granted on ") + kUnregistered);
  // One question comes from each of the two refused calls. The unregistered class is refused
  // without a question, and no "lock" entry follows although the first entry was allowed.
  EXPECT_EQ(fJournal, (Journal{std::string("w? ") + kWhole, std::string("w? ") + kWhole}));
  EXPECT_EQ(fLocks->GetLockedRecords()->Count(), 0);

  // Locking again refreshes the date.
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  // The clock must move, or a refreshed lock date could not be told from the first one. The count
  // stays at one, so locking again adds no second entry.
  fNow += 0.001;
  ASSERT_TRUE(bob->RecordsLock(LockList({{kInvoices, r}})));
  ASSERT_EQ(fLocks->GetLockedRecords()->Count(), 1);
  EXPECT_EQ(fLocks->GetLockedRecords()->Get(0)->GetLockDate(), fNow);
}

TEST_F(SessionRecordsTest, OnlyAnAdministratorsUnlockIsForced) {
  const std::string r = kRecord;
  Allow(kWhole, "w");
  ASSERT_TRUE(Session("carol", 8)->RecordsLock(LockList({{kInvoices, r}})));
  const Ref<IRecordLockInfos> list = LockList({{kInvoices, r}});
  // Bob and root both pass true, but only root's call is written as forced. For bob the result is
  // false, and the list he passed in is filled with the state and the holder of the lock.
  EXPECT_FALSE(Session("bob", 7)->RecordsUnlock(true, list));
  EXPECT_EQ(list->Get(0)->GetStatus(), "locked");
  EXPECT_EQ(list->Get(0)->GetUser(), "carol");
  EXPECT_TRUE(fLocks->IsLocked(r));
  EXPECT_TRUE(Session("root", 9)->RecordsUnlock(true, LockList({{kInvoices, r}})));
  EXPECT_FALSE(fLocks->IsLocked(r));
  // std::count compares whole strings, so the forced entry is not counted among the plain ones.
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r), 1);
  EXPECT_EQ(std::count(fJournal.begin(), fJournal.end(), "unlock " + r + " forced"), 1);
}

TEST_F(SessionRecordsTest, FinalizeIsRefusedOnAClassWhoseCatalogueLacksIt) {
  TClassDefinition definition;
  // The catalogue of this class holds "w" alone.
  definition.GetRights()->Add("Change", "w");
  const Ref<IDataClass> notes = Register("0000000000000000000000000000A002", "", "NOTES", kSecured, &definition);
  // With "f" granted on the record the refusal can come only from the catalogue.
  Allow(kRecord, "f");
  EXPECT_EQ(Outcome([&] { Session("bob")->RecordFinalize(nullptr, notes, kRecord); }),
            "refused: Right 'f' is not defined for NOTES");
  // Only the absence of the service call is checked, so the test leaves open whether a rights
  // question comes before the refusal.
  EXPECT_TRUE(std::find(fJournal.begin(), fJournal.end(), std::string("RecordFinalize ") + kRecord) == fJournal.end());
}

}  // namespace
}  // namespace kz
