// The change log's tests on a real database, written once and run on every
// database: a fixture derives from its database's test base and from
// TLogServiceTests, calls Open with its storage factory in SetUp and Close
// in TearDown (which joins every cleaner before the storages go), and
// expands KZ_LOG_SERVICE_TESTS(fixture). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Data.h"
#include "Common.Sorting.h"
#include "ProcessLog.h"
#include "Server.Service.Log.h"
#include "ServiceTestServer.h"

namespace kz::testing {

// Drives TLogService against a real log table and checks the rows it leaves, its row counter and
// its cleaner threads. A check builds a log class and a changed class, logs an entry through a
// service acting for the session of bob, then reads the table back through the root session. The
// service keeps its clock, counter and cleaners in static, process-wide state, so Open puts that
// state in a known position and Close restores it for the next test. Time is frozen at kNow, which
// makes the stored dates and the age limit exact.
class TLogServiceTests {
 protected:
  using DataType = TDataClassField::DataType;

  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  // 2026-12-01 12:00 UTC, and 30 days earlier: both exact in binary.
  static constexpr TDateTime kNow = 46357.5;
  // 46357.5 - 30 = 46327.5, the oldest date that a 30-day age limit still keeps.
  static constexpr TDateTime kCutOff = kNow - 30;
  // One hour in milliseconds; the fake tick count stands at two of them, 7,200,000.
  static constexpr uint64_t kHour = 3600000;

  // Process state is reset and the clock replaced before the harness exists, so nothing built here
  // sees state or time left by an earlier test. The session gets its own clock as well, because
  // the DAT of a logged row is checked against the session's time.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    TLogService::ResumeCleaners();
    TLogService::ResetProcessState();
    TClock clock;
    clock.TickCount = [] { return 2 * kHour; };
    clock.UtcNow = [] { return kNow; };
    TLogService::SetClock(clock);
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fStorage = H().NewStorage("MAIN");
    fBobSession = H().NewSession(kBob, "bob");
    fBobSession->fClock = [] { return kNow; };
  }
  // Cleaners are stopped first, while the storage they may be deleting from still exists. They are
  // then resumed, since the stop is process-wide and would otherwise reach into later tests. The
  // session reference is dropped before the harness that made it, and the null check lets Close
  // run when Open failed before creating the harness.
  void Close() {
    TLogService::StopCleaners();
    TLogService::ResumeCleaners();
    TLogService::SetClock({});
    TLogService::ResetProcessState();
    fBobSession = nullptr;
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Valid only between Open and Close; there is no null check.
  TServiceTestServer& H() { return *fHarness; }

  // A log class with the nine columns.
  Ref<IDataClass> LogClass(const std::string& name, bool attach = true, bool createTable = true) {
    // The nine are ID, the six text columns of the loop, DAT and RATTRS. The two flags produce the
    // failure cases: without `attach` the class has no storage, and with `attach` but no
    // `createTable` it has a storage whose table is missing, so an insert fails.
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    for (const char* column : {"ACTION", "USR", "LABEL", "RCLS", "RID", "MID"})
      TServiceTestServer::AddField(definition, column);
    TServiceTestServer::AddField(definition, "DAT", DataType::dtDateTime);
    definition.GetFields()->Add("RATTRS", "", "RATTRS", TDataClassField::Kind::Data, DataType::dtVarString, Variant(),
                                2000);
    const Ref<IDataClass> logClass = H().AddClass(name, definition);
    if (attach) H().Attach(logClass, fStorage, createTable);
    return logClass;
  }
  // A class of records whose changes go to `logClass` (LOG$DEFAULT when
  // empty).
  Ref<IDataClass> ChangedClass(const std::string& name, const std::string& logClass = {}) {
    // The class is given no storage and no table: logging needs just its definition and a record
    // ID, so the tests can name records such as R7 that exist nowhere. SECRET has the password
    // type so that masking by field type can be tested.
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(definition, "NAME");
    TServiceTestServer::AddField(definition, "SECRET", DataType::dtPassword);
    definition.SetLogClass(logClass);
    return H().AddClass(name, definition);
  }
  // Each call makes a new service object, so whatever links one logged change to the next, such as
  // the row count, lives in the static state.
  Ref<TLogService> Service() {
    return New<TLogService>(H().ServerRef(), Ref<IServerSession>(fBobSession.get()));
  }
  static Ref<TLogAttributes> Entry(const std::string& logID, const std::string& label = {},
                                   const std::string& masterLogID = {}) {
    const Ref<TLogAttributes> entry = New<TLogAttributes>();
    entry->SetLogID(logID);
    entry->SetLogLabel(label);
    entry->SetMasterLogID(masterLogID);
    return entry;
  }
  void LogChanges(const Ref<IDataClass>& dataClass, const std::string& recordID, const std::string& action,
                  const Ref<TLogAttributes>& entry) {
    Service()->LogChanges(dataClass, recordID, action, Ref<ILogAttributes>(entry.get()));
  }
  // The rows of a log table, ordered by DAT then ID.
  Ref<IData> Rows(const Ref<IDataClass>& logClass) {
    // DAT alone would not fix the order, because rows logged under the frozen clock share the same
    // time; ID breaks the tie.
    const Ref<TSorting> sorting = New<TSorting>();
    sorting->Add("DAT", "asc");
    sorting->Add("ID", "asc");
    const std::vector<Ref<IData>> results = H().Service(H().Root())->RecordsRead(
        H().Root()->AcquireTransaction(), logClass, nullptr, false, nullptr, Ref<ISorting>(sorting.get()), 0, false);
    return results.empty() ? Ref<IData>() : results.front();
  }
  // Null data gives an empty list, so a missing result shows up as a failed comparison and not as
  // a crash.
  static std::vector<std::string> Column(const Ref<IData>& data, const std::string& column) {
    std::vector<std::string> values;
    for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row)
      values.push_back(VarToStr(data->GetValueByName(row, column)));
    return values;
  }
  // Unlike Column, this needs non-null data and an existing row, which callers assert first.
  static std::string Text(const Ref<IData>& data, int32_t row, const std::string& column) {
    return VarToStr(data->GetValueByName(row, column));
  }
  // A row with the nine columns, straight through a query.
  void InsertLogRow(const Ref<IDataClass>& logClass, const std::string& id, TDateTime when) {
    // Bypasses TLogService, so the date can be chosen freely and the row does not pass through the
    // service's counting.
    H().Insert(fStorage, logClass->GetName(),
               {{"ID", Variant(id)}, {"ACTION", Variant("C")}, {"DAT", Variant::FromDateTime(when)},
                {"USR", Variant("bob")}, {"LABEL", Variant("")}, {"RCLS", Variant("ORDERS")},
                {"RID", Variant("R1")}, {"MID", Variant("")}, {"RATTRS", Variant("{}")}});
  }

  // The row and its nine columns: the grantee's name, the session's UTC time,
  // the entry's serialised text.
  void LogChangesWritesOneRowWithTheNineColumns() {
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT");
    // The named log class does not exist, yet the row is expected in LOG$DEFAULT: an unknown name
    // falls back to the default.
    const Ref<IDataClass> orders = ChangedClass("ORDERS", "NO$SUCH$CLASS");
    const Ref<TLogAttributes> entry = Entry("L0000000000000000000000000000001", "Order 7", "M1");
    entry->Add("NAME", Variant("Nora"));
    LogChanges(orders, "R7", "M", entry);
    EXPECT_FALSE(entry->_IsSimpleList());

    const Ref<IData> rows = Rows(log);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->GetRecordsCount(), 1);
    EXPECT_EQ(Text(rows, 0, "ID"), "L0000000000000000000000000000001");
    EXPECT_EQ(Text(rows, 0, "ACTION"), "M");
    // The tolerance is in days: 1e-8 is about 0.9 ms, which allows for rounding in the database's
    // date type.
    EXPECT_NEAR(rows->GetValueByName(0, "DAT").AsDateTime(), kNow, 1e-8);
    EXPECT_EQ(Text(rows, 0, "USR"), "bob") << "the grantee's name, not its ID";
    EXPECT_EQ(Text(rows, 0, "LABEL"), "Order 7");
    EXPECT_EQ(Text(rows, 0, "RCLS"), "ORDERS");
    EXPECT_EQ(Text(rows, 0, "RID"), "R7");
    EXPECT_EQ(Text(rows, 0, "MID"), "M1");
    EXPECT_EQ(Text(rows, 0, "RATTRS"), entry->ToString(false));
    EXPECT_NE(Text(rows, 0, "RATTRS").find("Nora"), std::string::npos);
  }

  // Empty log IDs get distinct server-made GUIDs; secrets are masked.
  void EmptyLogIDsGetDistinctGeneratedIDs() {
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT");
    const Ref<IDataClass> orders = ChangedClass("ORDERS");
    const Ref<TLogAttributes> first = Entry(""), second = Entry("");
    LogChanges(orders, "R1", "C", first);
    LogChanges(orders, "R2", "C", second);
    const std::vector<std::string> ids = Column(Rows(log), "ID");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (const std::string& id : ids)
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    // The generated IDs are written back into the callers' entries. Sets are compared because both
    // rows have the same DAT and random IDs, so their order says nothing about which was logged
    // first.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{first->GetLogID(), second->GetLogID()}));
  }
  void SecretAttributesAreWrittenMasked() {
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT");
    const Ref<IDataClass> accounts = ChangedClass("ACCOUNTS");
    const Ref<TLogAttributes> entry = Entry("L1");
    entry->Add("NAME", Variant("Nora"));
    // PWD and DSPWD are not fields of the class, so they must be recognised without a field type,
    // whereas SECRET is declared as a password field.
    entry->Add("PWD", Variant("pw-x-1"));
    entry->AddOrUpdate("DSPWD", Variant("pw-y-2"), Variant("pw-old-3"));
    entry->Add("SECRET", Variant("pw-z-4"));
    LogChanges(accounts, "R1", "M", entry);
    const Ref<IData> rows = Rows(log);
    ASSERT_TRUE(rows && rows->GetRecordsCount() == 1);
    const std::string text = Text(rows, 0, "RATTRS");
    // Four masks: one for PWD, two for the pair of values of DSPWD, one for SECRET.
    EXPECT_EQ(testing::Occurrences(text, "\"******\""), 4) << text;
    for (const char* secret : {"pw-x-1", "pw-y-2", "pw-old-3", "pw-z-4"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_NE(text.find("\"Nora\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"L1\""), std::string::npos) << text;
    EXPECT_EQ(VarToStr(entry->Value("PWD")), "pw-x-1") << "the caller's entry keeps its values";
  }

  // Nothing for missing targets; a failing insert raises the driver's error.
  void MissingLogTargetsWriteAndCountNothing() {
    // An age limit is set, so the zero count at the end cannot be put down to clean-up being
    // switched off.
    H().Server().fConfiguration->fMaxLogAgeInDays = 30;
    const Ref<IDataClass> orders = ChangedClass("ORDERS");
    EXPECT_NO_THROW(LogChanges(nullptr, "R1", "C", Entry("L1")));
    EXPECT_NO_THROW(LogChanges(orders, "R1", "C", Entry("L2"))) << "no LOG$DEFAULT";
    // Created only now, because the call before it needs LOG$DEFAULT to be absent.
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT", /*attach=*/false);
    EXPECT_NO_THROW(LogChanges(ChangedClass("ITEMS"), "R1", "C", Entry("L3"))) << "no storage";
    EXPECT_EQ(TLogService::RowCount(), 0);
  }
  void AFailingInsertRaisesTheDriversErrorAndCountsNothing() {
    H().Server().fConfiguration->fMaxLogAgeInDays = 30;
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT", true, /*createTable=*/false);
    // The same missing table is hit without the service to obtain the driver's own message, whose
    // wording differs between databases. It must not be empty, or the comparison below could pass
    // with no error raised at all.
    const std::string direct = ErrorOf([&] { InsertLogRow(log, "L0", kNow); });
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(ErrorOf([&] { LogChanges(ChangedClass("ORDERS"), "R1", "C", Entry("L1")); }), direct);
    EXPECT_EQ(TLogService::RowCount(), 0);
  }

  // The due clean-up deletes the old rows of its own log table only.
  void ADueCleanUpDeletesTheOldRowsOfItsLogTableOnly() {
    H().Server().fConfiguration->fMaxLogAgeInDays = 30;
    const Ref<IDataClass> log = LogClass("LOG$DEFAULT");
    const Ref<IDataClass> other = LogClass("LOG$OTHER");
    for (const Ref<IDataClass>& table : {log, other}) {
      // With the cut-off at 46327.5 the rows lie at 46327.25, 46327.5 and 46327.75. Only the first
      // is older than the limit; EDGE shows that a row exactly at the limit stays.
      InsertLogRow(table, "OLD", kCutOff - 0.25);
      InsertLogRow(table, "EDGE", kCutOff);
      InsertLogRow(table, "NEWER", kCutOff + 0.25);
    }
    // Presets the process state so that the single change logged below is enough to make a
    // clean-up due, without writing kRowsPerCleanUp rows.
    TLogService::ResetProcessState(TLogService::kRowsPerCleanUp, 0);
    // Taken as a baseline, so the check counts just the cleaner started by this change.
    const uint64_t started = TLogService::CleanersStarted();
    LogChanges(ChangedClass("ORDERS"), "R1", "C", Entry("NEW"));
    EXPECT_EQ(TLogService::CleanersStarted(), started + 1);
    // The cleaner works in the background; reading the tables before it has finished could still
    // find OLD.
    ASSERT_TRUE(TLogService::WaitForCleaners(std::chrono::seconds(30)));
    EXPECT_EQ(Column(Rows(log), "ID"), (std::vector<std::string>{"EDGE", "NEWER", "NEW"}));
    EXPECT_EQ(Column(Rows(other), "ID"), (std::vector<std::string>{"OLD", "EDGE", "NEWER"}));
  }

  // Declared first and therefore destroyed last, after the storage and session references, even if
  // Close was not called.
  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fStorage;
  Ref<FakeServerSession> fBobSession;
};

// TEST_F makes a class derived from the fixture, so the body can call the protected check of the
// same name. An ASSERT leaves just that check, which is harmless as nothing follows the call.
#define KZ_LOG_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A check added to the class runs on no database until it is listed here.
#define KZ_LOG_SERVICE_TESTS(fixture) \
  KZ_LOG_SERVICE_TEST(fixture, LogChangesWritesOneRowWithTheNineColumns) \
  KZ_LOG_SERVICE_TEST(fixture, EmptyLogIDsGetDistinctGeneratedIDs) \
  KZ_LOG_SERVICE_TEST(fixture, SecretAttributesAreWrittenMasked) \
  KZ_LOG_SERVICE_TEST(fixture, MissingLogTargetsWriteAndCountNothing) \
  KZ_LOG_SERVICE_TEST(fixture, AFailingInsertRaisesTheDriversErrorAndCountsNothing) \
  KZ_LOG_SERVICE_TEST(fixture, ADueCleanUpDeletesTheOldRowsOfItsLogTableOnly)

}  // namespace kz::testing
