// The session's document operations without a database, over the
// journal's stand-ins: which right each operation asks for and in which
// order, that a refusal stops everything, the check-in change log and the
// unlock rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.FileTransfer.h"
#include "Common.RecordLockInfo.h"
#include "Common.Variant.h"
#include "SessionJournal.h"

namespace kz {
namespace {

using namespace testing;

constexpr const char* kLetters = "0000000000000000000000000000A011";
constexpr const char* kLoggedLetters = "0000000000000000000000000000A012";
constexpr int32_t kDocument = 0x200;
constexpr int32_t kLogsChanges = 0x80000;

class SessionDocumentsTest : public TSessionJournalTest {
 protected:
  void SetUp() override {
    TSessionJournalTest::SetUp();
    fLettersClass = Register(kLetters, "", "LETTERS", kSecured | kDocument);
    fLogged = Register(kLoggedLetters, "", "LOGGED", kSecured | kDocument | kLogsChanges);
  }
  static Ref<IFileTransfer> Files(int32_t count) {
    const Ref<TFileTransfer> files = New<TFileTransfer>();
    for (int32_t i = 0; i < count; ++i)
      files->AddFile("F" + std::to_string(i), "f.txt", "", "", 0, 0, "", 0, 1, "insert", "", {}, "", "");
    return Ref<IFileTransfer>(files.get());
  }

  Ref<IDataClass> fLettersClass, fLogged;
};

// Each write asks for its rights on the document first; the file right
// comes only with at least one descriptor (the add, whose new ID is
// checked against the storage, is shown on a database). Refused at any check, the
// service is never called; granted, the call comes before the caller's
// unlock and the change log after it.
TEST_F(SessionDocumentsTest, WritesCheckTheirRightsBeforeAnythingIsWritten) {
  const Ref<RecordSession> bob = Session("bob");
  const Ref<ILogAttributes> changeLog(New<TLogAttributes>().get());
  const std::string r = kRecord;
  struct Case {
    const char* what;
    std::vector<const char*> rights;  // the rights the call needs, in order
    std::function<void()> call;
    Journal done;  // after the checks
  };
  const std::vector<Case> cases = {
      {"edit without files",
       {"w"},
       [&] { bob->DocumentEdit(nullptr, fLettersClass, r, "V1", nullptr, nullptr, false, true, changeLog); },
       {"DocumentEdit " + r + " V1", "unlock " + r, "log M " + r}},
      {"edit with a file",
       {"w", "fw"},
       [&] { bob->DocumentEdit(nullptr, fLettersClass, r, "V1", nullptr, Files(1), true, false, nullptr); },
       {"DocumentEdit " + r + " V1 checkin"}},
      {"delete",
       {"d"},
       [&] { bob->DocumentDelete(nullptr, fLettersClass, r, true, changeLog); },
       {"DocumentDelete " + r, "unlock " + r, "log D " + r}},
      {"check-in",
       {"w"},
       [&] { bob->DocumentCheckIn(nullptr, fLettersClass, r, "W1", 1, 2, ""); },
       {"DocumentCheckIn " + r + " W1 1.2"}},
      {"check-out",
       {"w"},
       [&] { bob->DocumentCheckOut(nullptr, fLettersClass, r, "V1", "W1", ""); },
       {"DocumentCheckOut " + r + " W1"}},
      {"undo", {"w"}, [&] { bob->DocumentUndoCheckOut(nullptr, fLettersClass, r, "W1"); }, {"DocumentUndoCheckOut " + r}},
      {"finalize", {"f"}, [&] { bob->DocumentFinalize(nullptr, fLettersClass, r, {"V0"}); }, {"DocumentFinalize " + r}},
      {"pack", {"w"}, [&] { bob->DocumentPack(nullptr, fLettersClass, r, {"V0"}); }, {"DocumentPack " + r}},
  };
  for (const Case& c : cases) {
    Journal checks;
    for (const char* right : c.rights) checks.push_back(std::string(right) + "? " + r);
    // Refused at each check in turn: the rights before it granted.
    for (std::size_t refusedAt = 0; refusedAt < c.rights.size(); ++refusedAt) {
      fJournal.clear();
      fServices.security->fAllowed.clear();
      for (std::size_t i = 0; i < refusedAt; ++i) Allow(r, c.rights[i]);
      EXPECT_EQ(Outcome(c.call).substr(0, 8), "refused:") << c.what << " at " << c.rights[refusedAt];
      EXPECT_EQ(fJournal, Journal(checks.begin(), checks.begin() + static_cast<std::ptrdiff_t>(refusedAt) + 1))
          << c.what;
    }
    fJournal.clear();
    for (const char* right : c.rights) Allow(r, right);
    EXPECT_EQ(Outcome(c.call), "done") << c.what;
    Journal expected = checks;
    expected.insert(expected.end(), c.done.begin(), c.done.end());
    EXPECT_EQ(fJournal, expected) << c.what;
  }
}

TEST_F(SessionDocumentsTest, ReadsCheckBeforeTheServiceReads) {
  const Ref<RecordSession> bob = Session("bob");
  const std::string r = kRecord;
  // The versions need access to the document itself.
  EXPECT_EQ(Outcome([&] { bob->DocumentVersionsRead(nullptr, fLettersClass, nullptr, r); }),
            "refused: You do not have 'Access' right granted on LETTERS");
  EXPECT_EQ(fJournal, Journal{"access? " + r});
  fServices.security->fAccess = {r};
  fServices.documents->fVersions = {Rows(1), nullptr};
  fJournal.clear();
  EXPECT_EQ(bob->DocumentVersionsRead(nullptr, fLettersClass, nullptr, r).size(), 2u);
  EXPECT_EQ(fJournal, (Journal{"access? " + r, "DocumentVersionsRead " + r}));

  // The file reads need "fa" on the class as a whole: on one document only
  // is not enough.
  Allow(r, "fa");
  std::string path, ext;
  TDocumentFileFlags flags;
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"FilesRead V1", [&] { bob->FilesRead(nullptr, fLettersClass, nullptr, "V1"); }},
      {"FileVersionsRead F1", [&] { bob->FileVersionsRead(nullptr, fLettersClass, nullptr, "F1"); }},
      {"FileRetrieve A1",
       [&] { bob->FileRetrieve(nullptr, fLettersClass, nullptr, "A1", path, true, ext, true, flags); }},
  };
  for (const auto& [what, read] : reads) {
    fJournal.clear();
    EXPECT_EQ(Outcome(read), "refused: You do not have 'File Access' right granted on LETTERS") << what;
    EXPECT_EQ(fJournal, Journal{std::string("fa? ") + kWhole}) << what;
  }
  Allow(kWhole, "fa");
  for (const auto& [what, read] : reads) {
    fJournal.clear();
    EXPECT_EQ(Outcome(read), "done") << what;
    EXPECT_EQ(fJournal, (Journal{std::string("fa? ") + kWhole, what})) << what;
  }
  EXPECT_EQ(path, "/archive/A1");
}

TEST_F(SessionDocumentsTest, CheckOutReturnsWhatTheServiceReturned) {
  const Ref<RecordSession> root = Session("root");
  EXPECT_EQ(root->DocumentCheckOut(nullptr, fLettersClass, kRecord, "V1", "W1", "").get(), nullptr);
  fServices.documents->fRead = Rows(1);
  EXPECT_EQ(root->DocumentCheckOut(nullptr, fLettersClass, kRecord, "V1", "W1", "").get(),
            fServices.documents->fRead.get());
}

// A class that logs changes gets one "V" entry with the numbers the caller
// passed, after the check-in; one that does not gets none.
TEST_F(SessionDocumentsTest, ACheckInLogsTheNewVersionWhereTheClassLogsChanges) {
  const Ref<RecordSession> root = Session("root");
  const std::string r = kRecord;
  root->DocumentCheckIn(nullptr, fLettersClass, r, "W1", 2, 5, "note");
  EXPECT_EQ(fJournal, Journal{"DocumentCheckIn " + r + " W1 2.5"});

  fJournal.clear();
  root->DocumentCheckIn(nullptr, fLogged, r, "W1", 2, 5, "note");
  EXPECT_EQ(fJournal, (Journal{"DocumentCheckIn " + r + " W1 2.5", "log V " + r + " New Version=2.5/"}));
  const Ref<ILogAttributes> entry = fServices.log->fLast;
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetLogLabel(), "LOGGED");
  EXPECT_EQ(entry->GetLogID().size(), 32u);
  EXPECT_EQ(entry->GetLogID().find_first_not_of("0123456789ABCDEF"), std::string::npos) << entry->GetLogID();
  ASSERT_EQ(entry->Count(), 1);
  EXPECT_EQ(entry->Get(0)->GetOldValue().VarType(), varEmpty);

  fJournal.clear();
  root->DocumentCheckIn(nullptr, fLogged, r, "W2", 2, 6, "note");
  EXPECT_NE(fServices.log->fLast->GetLogID(), entry->GetLogID()) << "a new log ID for every entry";
}

TEST_F(SessionDocumentsTest, ClassDefinitionTablesTakeNoDocumentWritesFromPlainUsers) {
  const std::string r = kRecord;
  using C = const Ref<IDataClass>&;
  ExpectClassDefinitionWritesRefused({
      {"add", [&](TServerSession& s, C c) { s.DocumentAdd(nullptr, c, r, nullptr, nullptr, true, nullptr); }},
      {"edit", [&](TServerSession& s, C c) { s.DocumentEdit(nullptr, c, r, "V", nullptr, nullptr, false, false, nullptr); }},
      {"delete", [&](TServerSession& s, C c) { s.DocumentDelete(nullptr, c, r, false, nullptr); }},
      {"check-in", [&](TServerSession& s, C c) { s.DocumentCheckIn(nullptr, c, r, "W", 1, 1, ""); }},
      {"check-out", [&](TServerSession& s, C c) { s.DocumentCheckOut(nullptr, c, r, "V", "W", ""); }},
      {"undo", [&](TServerSession& s, C c) { s.DocumentUndoCheckOut(nullptr, c, r, "W"); }},
      {"finalize", [&](TServerSession& s, C c) { s.DocumentFinalize(nullptr, c, r, {}); }},
      {"pack", [&](TServerSession& s, C c) { s.DocumentPack(nullptr, c, r, {}); }},
  });
}

// The caller's lock goes with an edit or delete; another session's lock
// stays unless an administrator writes.
TEST_F(SessionDocumentsTest, AWriteReleasesOnlyTheCallersOwnLock) {
  const std::string r = kRecord;
  Allow(kWhole, "w");
  Allow(r, "w");
  Allow(r, "d");
  const Ref<RecordSession> bob = Session("bob", 7);
  const Ref<RecordSession> carol = Session("carol", 8);
  ASSERT_TRUE(bob->RecordsLock(LockList({{kLetters, r}})));
  bob->DocumentEdit(nullptr, fLettersClass, r, "V", nullptr, nullptr, false, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));

  ASSERT_TRUE(carol->RecordsLock(LockList({{kLetters, r}})));
  bob->DocumentEdit(nullptr, fLettersClass, r, "V", nullptr, nullptr, false, true, nullptr);
  bob->DocumentDelete(nullptr, fLettersClass, r, true, nullptr);
  ASSERT_EQ(fLocks->GetLockedRecords()->Count(), 1);
  EXPECT_EQ(fLocks->GetLockedRecords()->Get(0)->GetUser(), "carol");

  Session("root", 9)->DocumentDelete(nullptr, fLettersClass, r, true, nullptr);
  EXPECT_FALSE(fLocks->IsLocked(r));
}

}  // namespace
}  // namespace kz
