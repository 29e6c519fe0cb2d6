// The remark service's tests, written once and run on every database: a
// fixture derives from its database's test base and from
// TRemarkServiceTests, calls Open with its storage factory in SetUp and
// Close in TearDown, and expands KZ_REMARK_SERVICE_TESTS(fixture). A class
// on two working storages, each with the system tables. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "ErrorOf.h"
#include "Server.Service.Remark.h"
#include "ServiceTestServer.h"
#include "SystemTables.h"

namespace kz::testing {

// Runs the remark service against two storages of one server, MAIN and SECOND, which both carry
// the system tables and the class NOTES. Open builds the harness, the storages and the class, each
// test method then adds, reads and deletes remarks through services made for a chosen session, and
// Close takes the harness down again. Results are checked both through the service and by counting
// SYS$NOTE rows directly, so a remark written to the wrong storage is noticed. The test methods
// need Open first, because they all reach the server through the harness.
class TRemarkServiceTests {
 protected:
  using Lines = std::vector<std::string>;

  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kRecord = "1EC0D000000000000000000000000001";
  static constexpr const char* kOtherRecord = "1EC0D000000000000000000000000002";
  // 2026-12-01 12:00 UTC.
  static constexpr TDateTime kNow = 46357.5;
  // A TDateTime counts days, so a millisecond is 1/86400000 of one: Ms(1001) is about 0.0000116.
  static constexpr TDateTime Ms(double count) { return count / 86400000.0; }

  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    fSecond = H().NewStorage("SECOND");
    for (const Ref<IStorage>& storage : {fMain, fSecond}) CreateSystemTables(H(), storage, false);
    fNotes = H().AddClass("NOTES", std::vector<std::string>{"TEXT"});
    // MAIN is attached before SECOND, and the tests depend on that order: remarks are expected in
    // MAIN, and a read without a storage is expected to answer from it.
    for (const Ref<IStorage>& storage : {fMain, fSecond}) H().Attach(fNotes, storage, false);
  }
  // The check lets TearDown call this even when Open failed before it had made the harness.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Valid only between Open and Close, as it dereferences the harness unchecked.
  TServiceTestServer& H() { return *fHarness; }

  Ref<FakeServerSession> Session(const std::string& id, const std::string& name) { return H().NewSession(id, name); }
  // The writer stored in CUSR is that of the session given here. The transaction passed to the
  // service may come from another session.
  Ref<TRemarkService> ServiceOf(const Ref<FakeServerSession>& session) {
    return New<TRemarkService>(H().ServerRef(), Ref<IServerSession>(session.get()));
  }
  Ref<ITransaction> Transaction() { return H().Root()->AcquireTransaction(); }

  // "CUSR NOTE" of each row, in the order read.
  static Lines Texts(const Ref<IData>& data) {
    Lines lines;
    // Null data gives no lines, just as an empty set does, so tests that must tell the two apart
    // check the pointer first.
    for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row)
      lines.push_back(VarToStr(data->GetValueByName(row, "CUSR")) + " " + VarToStr(data->GetValueByName(row, "NOTE")));
    return lines;
  }
  // Counts the rows of all records in this one storage, past the service.
  int32_t Count(const Ref<IStorage>& storage) {
    const std::vector<Ref<IData>> found =
        Transaction()->Query({storage}, "SYS$NOTE", "", false)->Select(TArrayString{"ID"});
    return found.empty() ? 0 : found.front()->GetRecordsCount();
  }

  void RemarksReadNewestFirstWithTheWritersID() {
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    const Ref<TRemarkService> service = ServiceOf(alice);
    // The dates lie 1001 ms apart, so they would still differ if a database kept whole seconds.
    // They are added in the order t2, t3, t1, so neither the order of insertion nor its reverse
    // passes for newest first.
    const TDateTime t1 = kNow + Ms(1001), t2 = kNow + Ms(2002), t3 = kNow + Ms(3003);
    service->RemarkAdd(alice->AcquireTransaction(), fNotes, kRecord, t2, "second");
    service->RemarkAdd(alice->AcquireTransaction(), fNotes, kRecord, t3, "third");
    // Bob's service writes through a transaction of the root session, and the row must still carry
    // Bob's ID.
    ServiceOf(Session(kBob, "bob"))->RemarkAdd(Transaction(), fNotes, kRecord, t1, "first");
    // Has the same date as "third" but another record, so it shows that a read filters by record.
    service->RemarkAdd(alice->AcquireTransaction(), fNotes, kOtherRecord, t3, "elsewhere");

    const Ref<IData> read = service->RemarksRead(alice->AcquireTransaction(), fNotes, nullptr, kRecord);
    ASSERT_TRUE(read);
    EXPECT_EQ(Texts(read),
              (Lines{std::string(kAlice) + " third", std::string(kAlice) + " second", std::string(kBob) + " first"}));
    ASSERT_EQ(read->GetRecordsCount(), 3);
    EXPECT_GT(read->GetValueByName(0, "DAT").AsDateTime(), read->GetValueByName(1, "DAT").AsDateTime());
    EXPECT_GT(read->GetValueByName(1, "DAT").AsDateTime(), read->GetValueByName(2, "DAT").AsDateTime());
    EXPECT_EQ(VarToStr(read->GetValueByName(0, "ID")), kRecord);
    EXPECT_EQ(read->GetSource(), "MAIN");
    EXPECT_EQ(Count(fSecond), 0) << "remarks go to the primary storage only";
  }

  void ReadingWithoutAStorageReturnsOnlyTheFirstStoragesSet() {
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    const Ref<TRemarkService> service = ServiceOf(alice);
    service->RemarkAdd(Transaction(), fNotes, kRecord, kNow, "in main");
    // Inserted directly, because the service writes to the primary storage only. Its date is a day
    // later, so in a merged result it would come first.
    H().Insert(fSecond, "SYS$NOTE",
               {{"ID", Variant(kRecord)},
                {"CUSR", Variant(kBob)},
                {"DAT", Variant::FromDateTime(kNow + 1)},
                {"NOTE", Variant("in second")}});
    EXPECT_EQ(Texts(service->RemarksRead(Transaction(), fNotes, nullptr, kRecord)),
              Lines{std::string(kAlice) + " in main"});
    EXPECT_EQ(Texts(service->RemarksRead(Transaction(), fNotes, fSecond, kRecord)),
              Lines{std::string(kBob) + " in second"});
    // A record without remarks reads an empty set.
    const Ref<IData> none = service->RemarksRead(Transaction(), fNotes, fMain, kOtherRecord);
    // An empty set is wanted here, not null, which Texts could not tell apart.
    ASSERT_TRUE(none);
    EXPECT_EQ(none->GetRecordsCount(), 0);
    // A storage that is not one of the class's is refused.
    const Ref<IDataClass> single = H().AddClass("SINGLE", std::vector<std::string>{"TEXT"});
    // SECOND exists and has the system tables, so only the missing attachment can cause the
    // refusal.
    H().Attach(single, fMain, false);
    EXPECT_EQ(ErrorOf([&] { service->RemarksRead(Transaction(), single, fSecond, kRecord); }),
              "Data class SINGLE does not have a storage SECOND attached!");
  }

  void ASecondRemarkWithTheSameDateFailsOnThePrimaryKey() {
    const Ref<TRemarkService> service = ServiceOf(Session(kAlice, "alice"));
    service->RemarkAdd(Transaction(), fNotes, kRecord, kNow + Ms(5), "one");
    // Same record and date but another text: the text does not make a remark distinct.
    const std::string error = ErrorOf([&] { service->RemarkAdd(Transaction(), fNotes, kRecord, kNow + Ms(5), "two"); });
    // MariaDB names every primary key PRIMARY.
    EXPECT_TRUE(error.find("PK_NOTE") != std::string::npos || error.find("PRIMARY") != std::string::npos) << error;
    EXPECT_EQ(Texts(service->RemarksRead(Transaction(), fNotes, nullptr, kRecord)),
              Lines{std::string(kAlice) + " one"});
    // Another record may have a remark at the same time.
    service->RemarkAdd(Transaction(), fNotes, kOtherRecord, kNow + Ms(5), "three");
    // The two are "one" of kRecord and "three" of kOtherRecord; the refused "two" left nothing
    // behind.
    EXPECT_EQ(Count(fMain), 2);
  }

  void ADeleteNeedsTheDateAsReadBack() {
    const Ref<TRemarkService> service = ServiceOf(Session(kAlice, "alice"));
    service->RemarkAdd(Transaction(), fNotes, kRecord, kNow + Ms(123), "to go");
    service->RemarkAdd(Transaction(), fNotes, kRecord, kNow + Ms(5000), "to stay");
    const Ref<IData> read = service->RemarksRead(Transaction(), fNotes, nullptr, kRecord);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->GetRecordsCount(), 2);
    // Row 1 is the older remark, "to go", since reading is newest first. The date is taken from
    // the read and not from kNow + Ms(123), because the delete has to match what the database
    // returns.
    const TDateTime stored = read->GetValueByName(1, "DAT").AsDateTime();
    service->RemarkDelete(Transaction(), fNotes, kRecord, stored + Ms(1));
    service->RemarkDelete(Transaction(), fNotes, kRecord, stored - Ms(1));
    service->RemarkDelete(Transaction(), fNotes, kOtherRecord, stored);
    EXPECT_EQ(Count(fMain), 2) << "a date 1 ms off, or another record, deletes nothing";
    service->RemarkDelete(Transaction(), fNotes, kRecord, stored);
    EXPECT_EQ(Texts(service->RemarksRead(Transaction(), fNotes, nullptr, kRecord)),
              Lines{std::string(kAlice) + " to stay"});
    // Inside the caller's transaction: a rollback keeps the remark.
    const Ref<ITransaction> transaction = Transaction();
    transaction->Start();
    // The rows read earlier are still held, and row 0 is "to stay". The service must not commit on
    // its own, or the rollback could not bring the remark back.
    service->RemarkDelete(transaction, fNotes, kRecord, read->GetValueByName(0, "DAT").AsDateTime());
    transaction->Rollback();
    EXPECT_EQ(Count(fMain), 1);
  }

  void AClassWithoutAStorageIsRefused() {
    const Ref<IDataClass> detached = H().AddClass("DETACHED", std::vector<std::string>{"TEXT"});
    const Ref<TRemarkService> service = ServiceOf(Session(kAlice, "alice"));
    const struct {
      const char* method;
      std::function<void()> run;
    } cases[] = {
        {"RemarksRead", [&] { service->RemarksRead(Transaction(), detached, nullptr, kRecord); }},
        {"RemarkAdd", [&] { service->RemarkAdd(Transaction(), detached, kRecord, kNow, "x"); }},
        {"RemarkDelete", [&] { service->RemarkDelete(Transaction(), detached, kRecord, kNow); }},
    };
    for (const auto& c : cases) {
      // Caught by hand because the method and class of the error are checked as well as its text.
      // A case that does not raise is reported, and the loop goes on to the next one.
      try {
        c.run();
        ADD_FAILURE() << c.method;
      } catch (const EServerError& error) {
        EXPECT_EQ(error.Description(), "Data class DETACHED does not have any working storage attached!");
        EXPECT_EQ(error.Method(), std::string(c.method) + " DETACHED");
        EXPECT_EQ(error.Class_(), "TRemarkService");
      }
    }
    EXPECT_EQ(Count(fMain), 0);
  }

  // Declared first and so destroyed last: without a Close, the references below are released
  // before the harness goes.
  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain, fSecond;
  Ref<IDataClass> fNotes;
};

// The name serves as both the test's name and the inherited method it calls. An ASSERT in the
// method returns from that method, which is the whole test body, so it ends the test.
#define KZ_REMARK_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A test method added to the class runs only once it is listed here; without that it compiles and
// is silently left out.
#define KZ_REMARK_SERVICE_TESTS(fixture)                                                \
  KZ_REMARK_SERVICE_TEST(fixture, RemarksReadNewestFirstWithTheWritersID)               \
  KZ_REMARK_SERVICE_TEST(fixture, ReadingWithoutAStorageReturnsOnlyTheFirstStoragesSet) \
  KZ_REMARK_SERVICE_TEST(fixture, ASecondRemarkWithTheSameDateFailsOnThePrimaryKey)     \
  KZ_REMARK_SERVICE_TEST(fixture, ADeleteNeedsTheDateAsReadBack)                        \
  KZ_REMARK_SERVICE_TEST(fixture, AClassWithoutAStorageIsRefused)

}  // namespace kz::testing
