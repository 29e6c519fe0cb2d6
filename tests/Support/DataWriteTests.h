// The record service's writing tests, written once and run on every
// database: a fixture derives from its database's test base and from
// TDataWriteTests, calls Open with its storage factory in SetUp and Close in
// TearDown, and expands KZ_DATA_WRITE_TESTS(fixture). A root table with the
// record system columns (as SYS$DATA has them) and classes below it, on two
// storages; the real security-management service and the shipped rights
// view. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.PasswordHash.h"
#include "FakeLog.h"
#include "ProcessLog.h"
#include "ServiceTestServer.h"

namespace kz::testing {

// Drives the record service's writes through sessions of a test server and compares what two
// storages then hold. Open builds the shared harness, storages and class tree, each test writes
// through a service made for one user's session, and Rows reads the tables back by name through
// the root session, so a check does not depend on the service call it judges. Most writes pass a
// transaction of the root session, while the user recorded is that of the service's session. The
// session clocks are fixed, so written times are compared exactly. The members are valid only
// between Open and Close.
class TDataWriteTests {
 protected:
  using DataType = TDataClassField::DataType;
  using Lines = std::vector<std::string>;

  // The first characters decide sort order, which several expectations rely on: 1EC0 comes before
  // 2007C, then 61, 62, A11CE, B0B and CA2. A changed prefix can therefore reorder the rows a test
  // expects.
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kCarol = "CA201000000000000000000000000000";
  static constexpr const char* kGroupOne = "61000000000000000000000000000000";
  static constexpr const char* kGroupTwo = "62000000000000000000000000000000";
  static constexpr const char* kUpperRoot = "2007C000000000000000000000000000";
  // The tests form further record IDs by changing the last digits, so ID order follows the number:
  // the record ending in 5 sorts after the one ending in 4.
  static constexpr const char* kRecord = "1EC0D000000000000000000000000001";
  static constexpr int32_t kMonitored = 0x1000;
  static constexpr int32_t kDocument = 0x200;
  // 2026-12-01 12:00 UTC.
  static constexpr TDateTime kNow = 46357.5;

  // The steps depend on one another: the classes below the root name it as their base, attaching
  // needs both classes and storages, and the grantee rows are inserted after CreateRights has run
  // on MAIN.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
    fMain = H().NewStorage("MAIN");
    fSecond = H().NewStorage("SECOND");
    TClassDefinition root;
    TServiceTestServer::AddField(root, "ID", DataType::dtFixString);
    // These columns get AddField's default type, while the dates and numbers below name theirs.
    // The columns sit in the root alone, so a record of NOTES has its CUSR or STATUS in RECS and
    // its TEXT in NOTES.
    for (const char* column : {"OUSR", "CUSR", "CLS", "VER", "VERC", "MUSR", "WVER", "WVERC"})
      TServiceTestServer::AddField(root, column);
    for (const char* column : {"CDAT", "VERD", "MDAT", "WVERD"})
      TServiceTestServer::AddField(root, column, DataType::dtDateTime);
    for (const char* column : {"STATUS", "MAJOR", "MINOR"})
      TServiceTestServer::AddField(root, column, DataType::dtInteger);
    fRoot = H().AddClass("RECS", root);
    fNotes = Derived("NOTES", "RECS");
    fOther = Derived("OTHERS", "RECS");
    // Every class goes on both storages, so one write has to arrive twice. That is why the tests
    // repeat their checks in a loop over fMain and fSecond.
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      for (const Ref<IDataClass>& dataClass : {fRoot, fNotes, fOther}) H().Attach(dataClass, storage);
      H().CreateRights(storage);
    }
    // The grantee rows go to MAIN only, the storage that Visible reads from. The IDs are the same
    // constants the tests pass to Session.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {kAlice, "alice"}, {kBob, "bob"}, {kCarol, "carol"}, {kGroupOne, "G1"}, {kGroupTwo, "G2"},
             {kUpperRoot, "Root"}})
      H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    // The root session adds records in some tests too, so its clock is fixed like those of the
    // sessions that Session makes.
    H().Root()->fClock = [] { return kNow; };
  }
  // Can be called when Open did not get as far as the harness, and a second time, since both find
  // a null pointer. The harness is closed before it is released.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Dereferences without a check, so it may be used only after Open has built the harness and
  // before Close.
  TServiceTestServer& H() { return *fHarness; }

  // A class below `base` with a TEXT field of its own, on both storages
  // when `attach`.
  Ref<IDataClass> Derived(const std::string& name, const std::string& base, int32_t flags = 0) {
    // Only TEXT is declared here; the system columns come from the base, and the tests also read
    // an ID from the class's own table. Nothing is attached at this point: the caller attaches the
    // result to the storages it wants, and a write before that finds no working storage.
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "TEXT");
    return H().AddClass(name, definition, flags, base);
  }
  // Makes a new session on each call, even for an ID used before. The clock is set before the
  // session is handed out, so a service made from it already sees kNow.
  Ref<FakeServerSession> Session(const std::string& id, const std::string& name) {
    const Ref<FakeServerSession> session = H().NewSession(id, name);
    session->fClock = [] { return kNow; };
    return session;
  }
  Ref<TDataService> ServiceOf(const Ref<FakeServerSession>& session) { return H().Service(session); }
  // Every call gives a new service on a new session, so no state of a session carries over from
  // one Alice() call to the next; what the steps of a test share is in the storages.
  Ref<TDataService> Alice() { return ServiceOf(Session(kAlice, "alice")); }
  // The transaction belongs to the root session whoever the service acts for. An add by Alice is
  // still expected to record kAlice in CUSR, so the writer must be taken from the service's
  // session and not from the transaction.
  Ref<ITransaction> Transaction() { return H().Root()->AcquireTransaction(); }
  static Ref<IParameters> Values(const std::vector<TParameterRec>& values) { return ParametersFromArray(values); }
  static std::string Text(IParameters& values, const char* name) {
    return values.Exists(name) ? VarToStr(values.Get(name)->GetValue()) : "<none>";
  }

  // The columns of every row of `table` on `storage`, "A=x B=y", in ID order.
  Lines Rows(const Ref<IStorage>& storage, const std::string& table, const Lines& columns) {
    // The first column is also the sort key, so the list must not be empty, and a caller that
    // leaves out ID chooses another order: the read-mark test sorts by ACSUSR. One storage is
    // queried, so only the first result is looked at, and no result at all gives no lines.
    TArrayString select(columns.begin(), columns.end());
    const std::vector<Ref<IData>> results =
        Transaction()->Query({storage}, table, "", false)->OrderBy(columns.front(), "")->Select(select);
    Lines rows;
    for (int32_t row = 0; !results.empty() && row < results.front()->GetRecordsCount(); ++row) {
      std::string text;
      for (const std::string& column : columns) {
        const Variant value = results.front()->GetValueByName(row, column);
        // A null and an empty value both print as <null>, so an expected line cannot tell them
        // apart. The separator is left out before the first column, which gives ID=x CLS=y with no
        // leading space.
        text += (text.empty() ? "" : " ") + column + "=" + (value.IsNull() || value.IsEmpty() ? "<null>" : VarToStr(value));
      }
      rows.push_back(text);
    }
    return rows;
  }
  Lines Ids(const Ref<IStorage>& storage, const std::string& table) {
    Lines ids;
    // Cuts off the three characters of ID= that Rows puts first, so a row ID=1EC0 would give 1EC0.
    for (const std::string& row : Rows(storage, table, {"ID"})) ids.push_back(row.substr(3));
    return ids;
  }
  // The IDs of `dataClass` that `session` reads with security on.
  Lines Visible(const Ref<FakeServerSession>& session, const Ref<IDataClass>& dataClass) {
    // Uses the session's own transaction and not that of the root, because the result has to
    // depend on who reads. The read is limited to MAIN, so rights rows inserted there alone are
    // enough for a test.
    const std::vector<Ref<IData>> results =
        ServiceOf(session)->RecordsRead(session->AcquireTransaction(), dataClass, fMain, false, nullptr, nullptr, 0, true);
    Lines ids;
    for (int32_t row = 0; !results.empty() && row < results.front()->GetRecordsCount(); ++row)
      ids.push_back(VarToStr(results.front()->GetValueByName(row, "ID")));
    return ids;
  }

  // The caller's list is both input and output: the service writes its own values into it, and the
  // test checks the list first and the tables after it.
  void AnAddFillsTheServersColumnsAndKeepsTheCallersStatus() {
    // CLS, CUSR, CDAT, WVER and WVERC are the server's to set, and each gets a wrong value here:
    // another class, another user, the date 1.0. If the service took one over, the lists or rows
    // below would show it.
    const Ref<IParameters> values =
        Values({{"TEXT", Variant("first")}, {"CLS", Variant("OTHERS")}, {"CUSR", Variant(kBob)},
                {"CDAT", Variant::FromDateTime(1.0)}, {"WVER", Variant(kRecord)}, {"WVERC", Variant(kBob)}});
    Alice()->RecordAdd(Transaction(), fNotes, kRecord, values);
    // A new record is its own first version: VER equals the ID, VERC the creator, and the number
    // is 1.1. MUSR and MDAT stay absent because nothing has been edited yet.
    const struct {
      const char* name;
      std::string value;
    } filled[] = {{"ID", kRecord}, {"OUSR", kAlice},   {"CUSR", kAlice},   {"CLS", "NOTES"},
                  {"STATUS", "0"}, {"VER", kRecord},   {"VERC", kAlice},   {"MAJOR", "1"},
                  {"MINOR", "1"},  {"TEXT", "first"},  {"MUSR", "<none>"}, {"MDAT", "<none>"}};
    for (const auto& c : filled) EXPECT_EQ(Text(*values, c.name), c.value) << c.name;
    EXPECT_EQ(values->Get("CDAT")->GetValue().AsDateTime(), kNow);
    EXPECT_EQ(values->Get("VERD")->GetValue().AsDateTime(), kNow);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      // WVER and WVERC were passed in with values, yet both columns must be null on both storages:
      // a plain add leaves no working version behind.
      EXPECT_EQ(Rows(storage, "RECS", {"ID", "CLS", "CUSR", "STATUS", "WVER", "WVERC"}),
                Lines{std::string("ID=") + kRecord + " CLS=NOTES CUSR=" + kAlice + " STATUS=0 WVER=<null> WVERC=<null>"});
      EXPECT_EQ(Rows(storage, "NOTES", {"ID", "TEXT"}), Lines{std::string("ID=") + kRecord + " TEXT=first"});
    }

    // The caller's status stays; another ID than the call's is refused; the
    // root session keeps what it is given.
    const Ref<IParameters> fifth = Values({{"STATUS", Variant(5)}});
    // A status of 5 is kept, whereas the first add, which gave none, got 0.
    Alice()->RecordAdd(Transaction(), fNotes, "1EC0D000000000000000000000000002", fifth);
    EXPECT_EQ(Text(*fifth, "STATUS"), "5");
    // The list says the ID ends in 9 and the call says 3. The add must fail with a text that
    // contains differs, and the count below shows that no row was left.
    EXPECT_NE(ErrorOf([&] {
                Alice()->RecordAdd(Transaction(), fNotes, "1EC0D000000000000000000000000003",
                                   Values({{"ID", Variant("1EC0D000000000000000000000000009")}}));
              }).find("differs"),
              std::string::npos);
    const Ref<IParameters> imported = Values({{"CLS", Variant("NOTES")}, {"CUSR", Variant(kBob)}});
    // The root session's service leaves CUSR as kBob, where the same value from Alice was replaced
    // by her own ID. Records can thus be brought in with their creator intact.
    H().Service(H().Root())->RecordAdd(Transaction(), fNotes, "1EC0D000000000000000000000000004", imported);
    EXPECT_EQ(Text(*imported, "CUSR"), kBob);
    // Three rows remain, those ending in 1, 2 and 4; the refused one ending in 3 is not among
    // them.
    EXPECT_EQ(Ids(fMain, "RECS").size(), 3u);

    // A root without a status column gets none.
    TClassDefinition plain;
    TServiceTestServer::AddField(plain, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(plain, "NAME");
    const Ref<IDataClass> plainClass = H().AddClass("PLAIN", plain);
    H().Attach(plainClass, fMain);
    // The list starts with one value and must end with two: ID is added, and no system column is,
    // since this root declares none of them.
    const Ref<IParameters> named = Values({{"NAME", Variant("n")}});
    Alice()->RecordAdd(Transaction(), plainClass, kRecord, named);
    EXPECT_EQ(named->Count(), 2) << "ID and NAME only";
    // No list at all adds the record with the server's values.
    Alice()->RecordAdd(Transaction(), fNotes, "1EC0D000000000000000000000000005", nullptr);
    // Rows sorts by ID, so the last line is the record ending in 5, which was added without a
    // list.
    EXPECT_EQ(Rows(fMain, "RECS", {"ID", "CLS"}).back(), "ID=1EC0D000000000000000000000000005 CLS=NOTES");
  }

  // An edit is made by Bob on Alice's record, so that the creator and the last editor differ and a
  // mix-up of the two columns would be seen.
  void AnEditSetsWhoAndWhenAndLeavesTheCreationColumns() {
    Alice()->RecordAdd(Transaction(), fNotes, kRecord, Values({{"TEXT", Variant("first")}}));
    // Only TEXT is a change the caller may make here. CUSR, CLS, WVER and WVERD must not reach the
    // tables, and the MUSR of Carol must give way to the user of the session, Bob.
    const Ref<IParameters> changes =
        Values({{"TEXT", Variant("second")}, {"CUSR", Variant(kBob)}, {"CLS", Variant("OTHERS")},
                {"MUSR", Variant(kCarol)}, {"WVER", Variant(kRecord)}, {"WVERD", Variant::FromDateTime(kNow)}});
    ServiceOf(Session(kBob, "bob"))->RecordEdit(Transaction(), fNotes, kRecord, changes);
    EXPECT_EQ(Text(*changes, "MUSR"), kBob);
    EXPECT_EQ(changes->Get("MDAT")->GetValue().AsDateTime(), kNow);
    EXPECT_EQ(Text(*changes, "CLS"), "OTHERS") << "left out of the statement, not out of the list";
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      // The creation columns still show Alice and NOTES, MUSR shows Bob, and the working version
      // columns are null although the list had values for them.
      EXPECT_EQ(Rows(storage, "RECS", {"ID", "CLS", "CUSR", "MUSR", "WVER", "WVERD"}),
                Lines{std::string("ID=") + kRecord + " CLS=NOTES CUSR=" + kAlice + " MUSR=" + kBob +
                      " WVER=<null> WVERD=<null>"});
      EXPECT_EQ(Rows(storage, "NOTES", {"ID", "TEXT"}), Lines{std::string("ID=") + kRecord + " TEXT=second"});
    }
    // An unknown ID changes nothing and raises nothing; a record of a sibling
    // class is no record of this one.
    EXPECT_NO_THROW(Alice()->RecordEdit(Transaction(), fNotes, "1EC0D000000000000000000000000099",
                                        Values({{"TEXT", Variant("x")}})));
    // MAJOR is a column of RECS, which NOTES and OTHERS share. An update that matched the ID alone
    // would set it to 7 through the wrong class, so the statement has to check the class as well.
    Alice()->RecordEdit(Transaction(), fOther, kRecord, Values({{"MAJOR", Variant(7)}}));
    EXPECT_EQ(Rows(fMain, "RECS", {"ID", "MAJOR"}), Lines{std::string("ID=") + kRecord + " MAJOR=1"});
  }

  // The record is a NOTES record, so the first two calls, made through OTHERS, must match nothing.
  // Its status of 0 afterwards shows that neither the delete nor the finalize touched the shared
  // root row.
  void DeletesAndFinalizesReachOnlyRecordsOfTheClass() {
    Alice()->RecordAdd(Transaction(), fNotes, kRecord, Values({{"TEXT", Variant("first")}}));
    Alice()->RecordDelete(Transaction(), fOther, kRecord);
    Alice()->RecordFinalize(Transaction(), fOther, kRecord);
    EXPECT_EQ(Rows(fMain, "RECS", {"ID", "STATUS"}), Lines{std::string("ID=") + kRecord + " STATUS=0"});
    EXPECT_NO_THROW(Alice()->RecordDelete(Transaction(), fNotes, "1EC0D000000000000000000000000099"));
    // One of the two IDs belongs to no record. The call must pass without an error and leave
    // kRecord in place, because the finalize below still expects its row.
    EXPECT_NO_THROW(Alice()->RecordReplace(Transaction(), fNotes, kRecord, "1EC0D000000000000000000000000099", true));

    // A finalize sets STATUS to 8 and MDAT to the time, but unlike an edit it leaves MUSR null,
    // even though Bob made the call.
    ServiceOf(Session(kBob, "bob"))->RecordFinalize(Transaction(), fNotes, kRecord);
    for (const Ref<IStorage>& storage : {fMain, fSecond})
      EXPECT_EQ(Rows(storage, "RECS", {"ID", "STATUS", "MUSR", "MDAT"}),
                Lines{std::string("ID=") + kRecord + " STATUS=8 MUSR=<null> MDAT=" + VarToStr(Variant::FromDateTime(kNow))});

    // Through the root class too; the row below the root goes with it, and
    // so do the rows of every level of a three-level record.
    Alice()->RecordDelete(Transaction(), fRoot, kRecord);
    // DEEP lies below NOTES, so one record has a row in RECS, NOTES and DEEP. The same ID is used
    // again, which works only if the delete through the root class has removed the earlier rows.
    const Ref<IDataClass> deep = Derived("DEEP", "NOTES");
    for (const Ref<IStorage>& storage : {fMain, fSecond}) H().Attach(deep, storage);
    Alice()->RecordAdd(Transaction(), deep, kRecord, Values({}));
    // The middle level gets a row as well, although the add names DEEP and gives no values.
    EXPECT_EQ(Ids(fSecond, "NOTES"), Lines{kRecord});
    Alice()->RecordDelete(Transaction(), deep, kRecord);
    for (const Ref<IStorage>& storage : {fMain, fSecond})
      for (const char* table : {"RECS", "NOTES", "DEEP"}) EXPECT_EQ(Ids(storage, table), Lines{}) << table;
  }

  // Custom classes below the root, as SYS$CLASS ships: one whose
  // definition gives no query text and one read through a text that names
  // the root table by an alias. Both write to their tables, and the checks
  // that read name the root as the text does.
  void CustomClassesWriteToTheirTables() {
    TClassDefinition viewed;
    TServiceTestServer::AddField(viewed, "TEXT");
    // In SQL a table that has an alias can no longer be addressed by its own name in that query. A
    // condition on the class or the ID added to this text must therefore say DATA and not RECS.
    viewed.GetSQL()->SetSelect("select * from RECS DATA inner join VIEWED V on (V.ID = DATA.ID)");
    const Ref<IDataClass> withText = H().AddClass("VIEWED", viewed, TServiceTestServer::kCustom, "RECS");
    const Ref<IDataClass> textless = Derived("TEXTLESS", "RECS", TServiceTestServer::kCustom);
    for (const Ref<IStorage>& storage : {fMain, fSecond})
      for (const Ref<IDataClass>& dataClass : {withText, textless}) H().Attach(dataClass, storage);

    // Both classes run the same steps with the same record ID, so the delete at the end of the
    // first round is also what lets the second add succeed.
    for (const Ref<IDataClass>& dataClass : {withText, textless}) {
      SCOPED_TRACE(dataClass->GetName());
      const std::string table = dataClass->GetName();
      Alice()->RecordAdd(Transaction(), dataClass, kRecord, Values({{"TEXT", Variant("first")}}));
      ServiceOf(Session(kBob, "bob"))->RecordEdit(Transaction(), dataClass, kRecord, Values({{"TEXT", Variant("second")}}));
      // Reads through the class, and so through its text where it has one, while Rows further down
      // reads the tables themselves.
      const Ref<IData> read = Alice()->RecordRead(Transaction(), dataClass, false, kRecord);
      ASSERT_TRUE(read);
      EXPECT_EQ(VarToStr(read->GetValueByName(0, "TEXT")), "second");

      // The sibling class must not reach the record here either; were it deleted, the finalize
      // would find nothing and the rows below would be missing.
      Alice()->RecordDelete(Transaction(), fOther, kRecord);
      Alice()->RecordFinalize(Transaction(), dataClass, kRecord);
      for (const Ref<IStorage>& storage : {fMain, fSecond}) {
        // MUSR is Bob's from the edit. Alice's finalize changed the status to 8 and did not put
        // her name there.
        EXPECT_EQ(Rows(storage, "RECS", {"ID", "CLS", "MUSR", "STATUS"}),
                  Lines{std::string("ID=") + kRecord + " CLS=" + table + " MUSR=" + kBob + " STATUS=8"});
        EXPECT_EQ(Rows(storage, table, {"ID", "TEXT"}), Lines{std::string("ID=") + kRecord + " TEXT=second"});
      }
      Alice()->RecordDelete(Transaction(), dataClass, kRecord);
      for (const Ref<IStorage>& storage : {fMain, fSecond})
        for (const std::string& level : {std::string("RECS"), table}) EXPECT_EQ(Ids(storage, level), Lines{}) << level;
    }
  }

  // A lookup's display field is no column of the record; a delete through
  // a secured class with a lookup removes the record alone, not the
  // lookup's target row.
  void RecordsWithALookupAreWrittenAndDeletedAlone() {
    // CUSTOMER is a root of its own with just ID and NAME, so a row of it can be followed apart
    // from the RECS records. It is attached like the others and gets one row on each storage.
    TClassDefinition customer;
    TServiceTestServer::AddField(customer, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(customer, "NAME");
    const Ref<IDataClass> customers = H().AddClass("CUSTOMER", customer);
    TClassDefinition order;
    // The lookup stores the customer's ID in BUYER and shows the customer's NAME in the read as
    // BUYER_NAME. The adds and edits pass BUYER alone.
    TServiceTestServer::AddLookup(order, "BUYER", customers, "NAME");
    const Ref<IDataClass> orders = H().AddClass("ORDERS", order, TServiceTestServer::kSecured, "RECS");
    const std::string acme = "C0000000000000000000000000000001";
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      H().Attach(customers, storage);
      H().Attach(orders, storage);
      H().Insert(storage, "CUSTOMER", {{"ID", Variant(acme)}, {"NAME", Variant("Acme")}});
    }
    Alice()->RecordAdd(Transaction(), orders, kRecord, Values({{"BUYER", Variant(acme)}}));
    // MAJOR is open to the caller in an edit, unlike CUSR or CLS, and the read below expects the
    // 2.
    Alice()->RecordEdit(Transaction(), orders, kRecord, Values({{"BUYER", Variant(acme)}, {"MAJOR", Variant(2)}}));
    const Ref<FakeServerSession> alice = Session(kAlice, "alice");
    const std::vector<Ref<IData>> read = ServiceOf(alice)->RecordsRead(alice->AcquireTransaction(), orders, fMain, false,
                                                                       nullptr, nullptr, 0, true);
    ASSERT_FALSE(read.empty());
    ASSERT_EQ(read.front()->GetRecordsCount(), 1);
    EXPECT_EQ(VarToStr(read.front()->GetValueByName(0, "BUYER_NAME")), "Acme");
    EXPECT_EQ(VarToStr(read.front()->GetValueByName(0, "MAJOR")), "2");

    // The class is secured and has a lookup, so the delete has to clear the root row, the ORDERS
    // row and the SYS$ACL row, while the Acme row it refers to must remain on both storages.
    Alice()->RecordDelete(Transaction(), orders, kRecord);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      EXPECT_EQ(Ids(storage, "RECS"), Lines{});
      EXPECT_EQ(Ids(storage, "ORDERS"), Lines{});
      EXPECT_EQ(Ids(storage, "CUSTOMER"), Lines{acme});
      EXPECT_EQ(Ids(storage, "SYS$ACL"), Lines{});
    }
  }

  void SecuredRecordsGrantTheirCreatorAndReadThroughTheRightsView() {
    const Ref<IDataClass> secured = Derived("SECRETS", "RECS", TServiceTestServer::kSecured);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) H().Attach(secured, storage);
    // The root session's add grants nobody anything, so record 1 has no row in the ACL table. The
    // third add comes from an ordinary session whose user is merely named Root, and that one does
    // get its grant.
    H().Service(H().Root())->RecordAdd(Transaction(), secured, "5EC00000000000000000000000000001", Values({}));
    Alice()->RecordAdd(Transaction(), secured, "5EC00000000000000000000000000002", Values({}));
    ServiceOf(Session(kUpperRoot, "Root"))->RecordAdd(Transaction(), secured, "5EC00000000000000000000000000003",
                                                      Values({}));
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      EXPECT_EQ(Rows(storage, "SYS$ACL", {"ID", "ACL"}),
                (Lines{"ID=5EC00000000000000000000000000002 ACL=alice:Full",
                       "ID=5EC00000000000000000000000000003 ACL=Root:Full"}));
      // The rights table holds the grantee's ID where the ACL text holds the name, so record 2
      // appears as alice:Full in one and with kAlice in the other.
      EXPECT_EQ(Rows(storage, "SYS$GRANTEE_RIGHTS", {"ID", "GRANTEE"}),
                (Lines{std::string("ID=5EC00000000000000000000000000002 GRANTEE=") + kAlice,
                       std::string("ID=5EC00000000000000000000000000003 GRANTEE=") + kUpperRoot}));
    }
    // Carol holds the record through two groups and reads it once.
    for (const char* group : {kGroupOne, kGroupTwo}) {
      // Carol gets no right of her own, just two groups that both hold record 2. A plain join over
      // them would return the record twice; Visible must give it once. Bob has neither a right nor
      // a group and sees nothing.
      H().Insert(fMain, "SYS$GRANTEE_RIGHTS", {{"ID", Variant("5EC00000000000000000000000000002")}, {"GRANTEE", Variant(group)}});
      H().Insert(fMain, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(kCarol)}, {"GRANTEE_PARENT", Variant(group)}});
    }
    EXPECT_EQ(Visible(Session(kAlice, "alice"), secured), Lines{"5EC00000000000000000000000000002"});
    EXPECT_EQ(Visible(Session(kCarol, "carol"), secured), Lines{"5EC00000000000000000000000000002"});
    EXPECT_EQ(Visible(Session(kBob, "bob"), secured), Lines{});

    // A delete takes the ACL and the rights rows along, on both storages.
    Alice()->RecordDelete(Transaction(), secured, "5EC00000000000000000000000000002");
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      // On MAIN record 2 had three rights rows, Alice's and the two group rows inserted above, and
      // all must be gone. Record 3 keeps its own, and record 1 stays although it never had any.
      EXPECT_EQ(Ids(storage, "SYS$ACL"), Lines{"5EC00000000000000000000000000003"});
      EXPECT_EQ(Ids(storage, "SYS$GRANTEE_RIGHTS"), Lines{"5EC00000000000000000000000000003"});
      EXPECT_EQ(Ids(storage, "SECRETS"), (Lines{"5EC00000000000000000000000000001", "5EC00000000000000000000000000003"}));
    }
  }

  void AFailedAddLeavesNothingAndNoStorageRaisesBeforeTheStart() {
    const Ref<IDataClass> secured = Derived("SECRETS", "RECS", TServiceTestServer::kSecured);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) H().Attach(secured, storage);
    Alice()->RecordAdd(Transaction(), secured, kRecord, Values({}));
    // Bob adds an ID that exists already, so the add fails. Had his grant been written and kept,
    // the ACL of Alice's record would change with it.
    EXPECT_NE(ErrorOf([&] { ServiceOf(Session(kBob, "bob"))->RecordAdd(Transaction(), secured, kRecord, Values({})); }),
              "");
    EXPECT_EQ(Rows(fMain, "SYS$ACL", {"ID", "ACL"}), Lines{std::string("ID=") + kRecord + " ACL=alice:Full"})
        << "the failed add granted nothing";
    EXPECT_EQ(Ids(fMain, "RECS"), Lines{kRecord});

    // This class is attached to no storage, which is the condition that the four calls below must
    // report.
    const Ref<IDataClass> detached = H().AddClass("DETACHED", {"NAME"});
    // Each row pairs a method with the word its message uses, so RecordDelete has to say deleted.
    // The expected method text also carries the class name, as in RecordDelete DETACHED.
    const struct {
      const char* method;
      const char* verb;
      std::function<void()> run;
    } cases[] = {
        {"RecordAdd", "added", [&] { Alice()->RecordAdd(Transaction(), detached, kRecord, Values({})); }},
        {"RecordEdit", "changed", [&] { Alice()->RecordEdit(Transaction(), detached, kRecord, Values({})); }},
        {"RecordDelete", "deleted", [&] { Alice()->RecordDelete(Transaction(), detached, kRecord); }},
        {"RecordFinalize", "finalized", [&] { Alice()->RecordFinalize(Transaction(), detached, kRecord); }},
    };
    for (const auto& c : cases) {
      // A call that does not throw is reported as a failure by ADD_FAILURE, and an exception of a
      // type other than EServerError leaves the loop and fails the test.
      try {
        c.run();
        ADD_FAILURE() << c.method;
      } catch (const EServerError& error) {
        EXPECT_EQ(error.Description(), std::string("Record cannot be ") + c.verb +
                                           " as data-class does not have any working storage attached!");
        EXPECT_EQ(error.Method(), std::string(c.method) + " DETACHED");
        EXPECT_EQ(error.Class_(), "TDataService");
      }
    }
  }

  void ReadMarksKeepOneRowPerGranteeWithTheLatestTime() {
    const Ref<IDataClass> monitored = Derived("WATCHED", "RECS", kMonitored);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      H().Attach(monitored, storage);
      // The marks table is named after the root class with $A added, and not after WATCHED. It is
      // created through a schema on each storage, and the table has to be there before the first
      // add, which already writes a mark.
      const Ref<ISchema> schema = Transaction()->Schema(storage, New<FakeDataClass>("RECS$A"));
      const Ref<ISchemaTable> access = schema->AddCreateTable("RECS$A");
      access->AddField("ID", DataType::dtFixString, 32, 0, false, Variant());
      access->AddField("ACSUSR", DataType::dtFixString, 32, 0, false, Variant());
      access->AddField("ACSDAT", DataType::dtDateTime, 0, 0, false, Variant());
      schema->Write();
    }
    Alice()->RecordAdd(Transaction(), monitored, kRecord, Values({}));
    EXPECT_EQ(Rows(fMain, "RECS$A", {"ACSUSR", "ACSDAT"}),
              Lines{std::string("ACSUSR=") + kAlice + " ACSDAT=" + VarToStr(Variant::FromDateTime(kNow))})
        << "an add without MDAT marks at the server time";
    // Bob's first mark lies two days back and is stored as given. Alice has a mark at kNow from
    // her add, so her later time has to replace it in the same row and not add a second one.
    ServiceOf(Session(kBob, "bob"))->RecordMarkAsRead(Transaction(), monitored, kRecord, kNow - 2);
    Alice()->RecordMarkAsRead(Transaction(), monitored, kRecord, kNow + 1);
    for (const Ref<IStorage>& storage : {fMain, fSecond}) {
      const Lines marks = Rows(storage, "RECS$A", {"ACSUSR", "ACSDAT"});
      // Sorted by ACSUSR, A11CE comes before B0B, so Alice's row is first. Two rows in all show
      // that her two marks became one.
      EXPECT_EQ(marks, (Lines{std::string("ACSUSR=") + kAlice + " ACSDAT=" + VarToStr(Variant::FromDateTime(kNow + 1)),
                              std::string("ACSUSR=") + kBob + " ACSDAT=" + VarToStr(Variant::FromDateTime(kNow - 2))}));
    }
    // Without an access table the add fails whole.
    TClassDefinition plain;
    TServiceTestServer::AddField(plain, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(plain, "NAME");
    // UNWATCHED is a root of its own and no marks table is made for it, so writing the mark fails.
    // The record itself must then be gone too.
    const Ref<IDataClass> unwatched = H().AddClass("UNWATCHED", plain, kMonitored);
    H().Attach(unwatched, fMain);
    EXPECT_NE(ErrorOf([&] { Alice()->RecordAdd(Transaction(), unwatched, kRecord, Values({})); }), "");
    EXPECT_EQ(Ids(fMain, "UNWATCHED"), Lines{});
  }

  void GranteePasswordsChangeOnlyThroughTheGranteeService() {
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(definition, "NAME");
    TServiceTestServer::AddField(definition, "PWD");
    const Ref<IDataClass> grantees = H().AddClass("SYS$GRANTEE", definition);
    // Open has already filled SYS$GRANTEE on MAIN, so the table exists and the storage is just put
    // on the class's list.
    grantees->GetWorkingStorages()->Append(fMain);
    const std::string hash = HashPassword("secret");
    H().Insert(fMain, "SYS$GRANTEE", {{"ID", Variant(kRecord)}, {"NAME", Variant("dave")}, {"PWD", Variant(hash)}});
    // A well-formed hash and a plain text are both refused: what counts is that PWD would change,
    // not what the value looks like.
    for (const std::string& pwd : {HashPassword("other"), std::string("x")})
      EXPECT_NE(ErrorOf([&] { Alice()->RecordEdit(Transaction(), grantees, kRecord, Values({{"PWD", Variant(pwd)}})); }),
                "")
          << pwd;
    // The row of asterisks is taken as an unchanged password: the edit goes through, NAME becomes
    // david, and the stored hash stays.
    Alice()->RecordEdit(Transaction(), grantees, kRecord, Values({{"NAME", Variant("david")}, {"PWD", Variant("******")}}));
    // The record's ID begins with 1 and those of the grantees from Open with 2, 6, A, B or C, so
    // its row is the first.
    EXPECT_EQ(Rows(fMain, "SYS$GRANTEE", {"ID", "NAME", "PWD"}).front(),
              std::string("ID=") + kRecord + " NAME=david PWD=" + hash);
  }

  // The value of a password field never reaches the SQL log in clear: not
  // from the values an add and an edit write, nor from the conditions of a
  // read, an update and a delete, though the column has no password's name
  // and belongs to a base class of the one written.
  void PasswordValuesStayMaskedInTheSqlLog() {
    TClassDefinition locker;
    // The type alone marks this column as secret, as its name says nothing of a password. SAFES
    // below inherits it, so the masking has to find the type in a base class.
    TServiceTestServer::AddField(locker, "PIN", DataType::dtPassword);
    const Ref<IDataClass> lockers = H().AddClass("LOCKERS", locker, 0, "RECS");
    TClassDefinition safe;
    TServiceTestServer::AddField(safe, "LABEL");
    const Ref<IDataClass> safes = H().AddClass("SAFES", safe, 0, "LOCKERS");
    for (const Ref<IStorage>& storage : {fMain, fSecond})
      for (const Ref<IDataClass>& dataClass : {lockers, safes}) H().Attach(dataClass, storage);
    const TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    // The session is made directly because it needs its own log, and its clock is therefore set by
    // hand. The steps take their transactions from this session and not from Transaction(), so
    // that their statements reach this log.
    const Ref<FakeServerSession> alice = H().NewSession(kAlice, "alice", false, Ref<ILog>(log.get()));
    alice->fClock = [] { return kNow; };
    const Ref<TDataService> service = ServiceOf(alice);
    const auto safesQuery = [&] { return alice->AcquireTransaction()->Query({fMain, fSecond}, safes, "", false); };
    const std::string first = "first-pin-4711", second = "second-pin-4711";
    // The steps run in this order on one record: the edit needs the add, the read and the delete
    // look for the second PIN, and the update searches with a list of both.
    const struct {
      const char* step;
      std::function<void()> run;
    } steps[] = {
        {"add",
         [&] {
           service->RecordAdd(alice->AcquireTransaction(), safes, kRecord,
                              Values({{"PIN", Variant(first)}, {"LABEL", Variant("blue")}}));
         }},
        {"edit",
         [&] {
           service->RecordEdit(alice->AcquireTransaction(), safes, kRecord, Values({{"PIN", Variant(second)}}));
           // The table must hold the real PIN; the masking concerns the log and not the stored
           // value.
           for (const Ref<IStorage>& storage : {fMain, fSecond})
             EXPECT_EQ(Rows(storage, "LOCKERS", {"ID", "PIN"}), Lines{std::string("ID=") + kRecord + " PIN=" + second});
         }},
        {"read",
         [&] {
           const std::vector<Ref<IData>> found =
               safesQuery()->Where("PIN", TConditionOperator::coEqual, Variant(second), {})->Select({"LABEL"});
           ASSERT_FALSE(found.empty());
           EXPECT_EQ(found.front()->GetRecordsCount(), 1);
         }},
        {"update",
         [&] {
           // Here the column is written with its table name and compared with a list, so the
           // masking has to cope with a qualified name and with several values in one condition.
           safesQuery()
               ->Where("LOCKERS.PIN", TConditionOperator::coIn, Variant::ArrayOf({Variant(first), Variant(second)}), {})
               ->Update(std::vector<TParameterRec>{{"LABEL", Variant("red")}});
           for (const Ref<IStorage>& storage : {fMain, fSecond})
             EXPECT_EQ(Rows(storage, "SAFES", {"ID", "LABEL"}), Lines{std::string("ID=") + kRecord + " LABEL=red"});
         }},
        {"delete", [&] { safesQuery()->Where("PIN", TConditionOperator::coEqual, Variant(second), {})->Delete(); }},
    };
    for (const auto& c : steps) {
      c.run();
      // Takes the lines and empties the log in one go, so each step is judged by its own
      // statements. An empty result fails the step, since the searches below would otherwise prove
      // nothing.
      const Lines lines = std::exchange(log->Lines, {});
      ASSERT_FALSE(lines.empty()) << c.step;
      // At least one line must show the mask, which proves that the statement with the PIN was
      // logged. Merely not finding the PIN could also mean that the statement was missing.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& line) { return line.find("=**********") != std::string::npos; }))
          << c.step;
      for (const std::string& line : lines)
        for (const std::string& pin : {first, second})
          EXPECT_EQ(line.find(pin), std::string::npos) << c.step << ": " << line;
    }
  }

  // Declared before the references, so it would be destroyed after them if Close had not run.
  std::unique_ptr<TServiceTestServer> fHarness;
  Ref<IStorage> fMain, fSecond;
  Ref<IDataClass> fRoot, fNotes, fOther;
};

// The name serves both as the test's name and as the method called. TEST_F derives the test from
// the fixture, which is why the protected methods can be called here.
#define KZ_DATA_WRITE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }

// A method that is not listed here is compiled but not run, so a new test needs its line. Each
// line but the last must end in a backslash.
#define KZ_DATA_WRITE_TESTS(fixture)                                                       \
  KZ_DATA_WRITE_TEST(fixture, AnAddFillsTheServersColumnsAndKeepsTheCallersStatus)         \
  KZ_DATA_WRITE_TEST(fixture, AnEditSetsWhoAndWhenAndLeavesTheCreationColumns)             \
  KZ_DATA_WRITE_TEST(fixture, DeletesAndFinalizesReachOnlyRecordsOfTheClass)               \
  KZ_DATA_WRITE_TEST(fixture, CustomClassesWriteToTheirTables)                             \
  KZ_DATA_WRITE_TEST(fixture, RecordsWithALookupAreWrittenAndDeletedAlone)                  \
  KZ_DATA_WRITE_TEST(fixture, SecuredRecordsGrantTheirCreatorAndReadThroughTheRightsView)  \
  KZ_DATA_WRITE_TEST(fixture, AFailedAddLeavesNothingAndNoStorageRaisesBeforeTheStart)     \
  KZ_DATA_WRITE_TEST(fixture, ReadMarksKeepOneRowPerGranteeWithTheLatestTime)              \
  KZ_DATA_WRITE_TEST(fixture, GranteePasswordsChangeOnlyThroughTheGranteeService)          \
  KZ_DATA_WRITE_TEST(fixture, PasswordValuesStayMaskedInTheSqlLog)

}  // namespace kz::testing
