// The record service's reading tests, written once and run on every
// database: a fixture derives from its database's test base and from
// TDataServiceTests, calls Open with its storage factory in SetUp and Close
// in TearDown, and expands KZ_DATA_SERVICE_TESTS(fixture). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Sorting.h"
#include "ServiceTestServer.h"

namespace kz::testing {

// Builds small databases through a TServiceTestServer, reads them back through TDataService and
// compares the returned sets by source name, columns and row values. Test methods share the
// harness in fHarness: they create storages and classes, insert rows straight into tables, then
// call RecordsRead or RecordRead as the root session or as a session of a named grantee. The
// static helpers turn results into string vectors, so one comparison covers count, order and
// content. A harness must be open before a test method runs, since the helpers reach storages,
// classes and sessions through it.
class TDataServiceTests {
 protected:
  using DataType = TDataClassField::DataType;
  using Kind = TDataClassField::Kind;

  // The same value has to serve as the grantee's row ID, the holder in a grant and the ID of the
  // session, because record security is matched on it. A session opened under another ID would see
  // none of the rows granted here.
  static constexpr const char* kBob = "B0B00000000000000000000000000000";
  static constexpr const char* kAlice = "A11CE000000000000000000000000000";

  // Takes the factory by value and moves it into a fresh harness, so a second call replaces the
  // harness of the first and nothing carries over from one harness object to the next.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
  }
  // The null check lets a teardown run even if Open was never reached, and a second call does
  // nothing. The harness is closed while it still exists and only then destroyed.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Dereferences without a check, so it may be used only between Open and Close; outside that span
  // fHarness is null.
  TServiceTestServer& H() { return *fHarness; }
  Ref<TDataService> RootService() { return H().Service(H().Root()); }
  Ref<ITransaction> RootTransaction() { return H().Root()->AcquireTransaction(); }

  // Builds the condition through the concrete class, which has Where, and hands it back as the
  // interface. The local reference ends at the return, so the new reference taken from the raw
  // pointer has to keep the same object alive.
  static Ref<ICondition> Condition(const std::string& field, TConditionOperator op, const Variant& value) {
    const Ref<TCondition> condition = New<TCondition>();
    condition->Where(field, op, value, false);
    return Ref<ICondition>(condition.get());
  }
  static Ref<ISorting> Sorting(const std::string& field, const std::string& direction = "asc") {
    const Ref<TSorting> sorting = New<TSorting>();
    sorting->Add(field, direction);
    return Ref<ISorting>(sorting.get());
  }
  // The number is padded with zeros to 31 digits, which gives 32 characters with the letter:
  // Id('A', 2) is an A, thirty zeros and a 2. The letter keeps the records of different tables
  // apart, and rising numbers also sort in order as text.
  static std::string Id(char letter, int n) { return std::string(1, letter) + fmt::format("{:031d}", n); }

  // A root class with the key and a NAME column.
  Ref<IDataClass> NamedClass(const std::string& name, int32_t flags = 0) {
    // The ID field gives the class its key column, and NAME takes the default type of AddField.
    // The flags go to the registry unchanged, which is how SecuredDocs gets a secured class of the
    // same shape.
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(definition, "NAME");
    return H().AddClass(name, definition, flags);
  }
  // Writes to the table directly and not through the record service, so a test can place rows in
  // any storage, including one the class is not attached to.
  void InsertNamed(const Ref<IStorage>& storage, const std::string& table, const std::string& id,
                   const std::string& name) {
    H().Insert(storage, table, {{"ID", Variant(id)}, {"NAME", Variant(name)}});
  }
  // A null set gives an empty vector, just as a set without rows does. Where that difference
  // matters, the test has to check the set itself or its source first.
  static std::vector<std::string> Column(const Ref<IData>& data, const std::string& column) {
    std::vector<std::string> values;
    for (int32_t row = 0; data && row < data->GetRecordsCount(); ++row)
      values.push_back(VarToStr(data->GetValueByName(row, column)));
    return values;
  }
  // A null entry becomes "(none)" and is not dereferenced, so a missing set shows up as a readable
  // mismatch in the comparison instead of ending the run.
  static std::vector<std::string> Sources(const std::vector<Ref<IData>>& results) {
    std::vector<std::string> sources;
    for (const Ref<IData>& data : results) sources.push_back(data ? data->GetSource() : "(none)");
    return sources;
  }

  // ---------------------------------------------------------------------
  void OneWorkingStorageGivesOneSetNamedAfterIt() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> items = NamedClass("ITEMS");
    H().Attach(items, storage);
    InsertNamed(storage, "ITEMS", Id('A', 1), "anchor");
    InsertNamed(storage, "ITEMS", Id('A', 2), "bolt");

    // The arguments after the class are the storage (null for the primary one), whether to search
    // archives, the condition, the sorting, the row limit and whether to check security. Most
    // reads in these tests vary just one or two of them.
    const std::vector<Ref<IData>> all =
        RootService()->RecordsRead(RootTransaction(), items, nullptr, false, nullptr, Sorting("NAME"), 0, true);
    // This has to be a fatal assertion: the next lines call front(), which is undefined on an
    // empty vector. The comparison covers both the number of sets and the name of the storage.
    ASSERT_EQ(Sources(all), std::vector<std::string>{"MAIN"});
    EXPECT_EQ(Column(all.front(), "NAME"), (std::vector<std::string>{"anchor", "bolt"}));
    EXPECT_EQ(Column(all.front(), "ID"), (std::vector<std::string>{Id('A', 1), Id('A', 2)}));

    const std::vector<Ref<IData>> none =
        RootService()->RecordsRead(RootTransaction(), items, nullptr, false,
                                   Condition("NAME", TConditionOperator::coEqual, Variant("chain")), nullptr, 0, true);
    ASSERT_EQ(Sources(none), std::vector<std::string>{"MAIN"}) << "a set without rows, not an empty array";
    EXPECT_EQ(none.front()->GetRecordsCount(), 0);
  }

  // Archive W1 is appended between the two of type A, so the expected order P, A1, A2 shows that
  // it is skipped without ending the search. The sets stay separate, one per storage, and are not
  // merged.
  void ArchiveSearchReadsThePrimaryThenTheArchivesOfTypeA() {
    const Ref<IStorage> primary = H().NewStorage("P");
    const Ref<IStorage> a1 = H().NewStorage("A1", "A");
    const Ref<IStorage> w1 = H().NewStorage("W1", "W");
    const Ref<IStorage> a2 = H().NewStorage("A2", "A");
    const Ref<IDataClass> items = NamedClass("ITEMS");
    H().Attach(items, primary);
    for (const Ref<IStorage>& archive : {a1, w1, a2}) {
      // Archives are only added to the class's list and not attached, so their tables have to be
      // created explicitly before rows can go in.
      items->GetArchiveStorages()->Append(archive);
      H().CreateTable(items, archive);
    }
    // Every storage gets the same seven keys but names of its own, such as "A2-1" to "A2-7". A
    // name therefore tells which storage a row came from, and the single digit keeps text order
    // equal to number order.
    for (const Ref<IStorage>& storage : {primary, a1, w1, a2})
      for (int n = 1; n <= 7; ++n) InsertNamed(storage, "ITEMS", Id('A', n), storage->GetName() + "-" + std::to_string(n));

    // The limit of 5 is below the 7 rows in each storage and counts per set, so three sets of 5
    // rows come back, 15 in all. A limit shared between the storages would leave the later sets
    // short.
    const std::vector<Ref<IData>> limited =
        RootService()->RecordsRead(RootTransaction(), items, nullptr, true, nullptr, Sorting("NAME"), 5, true);
    ASSERT_EQ(Sources(limited), (std::vector<std::string>{"P", "A1", "A2"})) << "W1 is not read";
    for (const Ref<IData>& data : limited) {
      EXPECT_EQ(data->GetRecordsCount(), 5) << data->GetSource();
      EXPECT_EQ(Column(data, "NAME").front(), data->GetSource() + "-1") << "each set sorted on its own";
    }
    // Zero and a negative count both mean no limit, so each of the three sets holds all 7 rows.
    for (int32_t count : {0, -1}) {
      const std::vector<Ref<IData>> all =
          RootService()->RecordsRead(RootTransaction(), items, nullptr, true, nullptr, nullptr, count, true);
      ASSERT_EQ(all.size(), 3u) << count;
      for (const Ref<IData>& data : all) EXPECT_EQ(data->GetRecordsCount(), 7) << count << " " << data->GetSource();
    }

    // The single-record read with archive search prefers a set that holds
    // the record; a record only in A2 comes from A2.
    InsertNamed(a2, "ITEMS", Id('B', 9), "only in A2");
    // The third argument picks the overload: a bool says whether to search the archives, while a
    // storage or nullptr names the storage to read.
    const Ref<IData> found = RootService()->RecordRead(RootTransaction(), items, true, Id('B', 9));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetSource(), "A2");
    EXPECT_EQ(Column(found, "NAME"), std::vector<std::string>{"only in A2"});
    // The same key without archive search gives the primary's set with no rows, not a null
    // reference. A caller therefore has to look at the record count to learn whether the record
    // exists.
    const Ref<IData> primaryOnly = RootService()->RecordRead(RootTransaction(), items, false, Id('B', 9));
    ASSERT_TRUE(primaryOnly);
    EXPECT_EQ(primaryOnly->GetSource(), "P");
    EXPECT_EQ(primaryOnly->GetRecordsCount(), 0);

    // A named storage that is not the primary one is read alone.
    const Ref<IData> fromArchive = RootService()->RecordRead(RootTransaction(), items, a1, Id('A', 3));
    ASSERT_TRUE(fromArchive);
    EXPECT_EQ(fromArchive->GetSource(), "A1");
    // Key A-3 exists in all four storages under different names, so "A1-3" proves that the row
    // came from the named archive; a read of the primary would have given "P-3".
    EXPECT_EQ(Column(fromArchive, "NAME"), std::vector<std::string>{"A1-3"});
  }

  // Checks the select list twice: first as built, entry by entry, and then through a real read of
  // a record spread over three tables. The chain is LEAF_L over MIDDLE_M over BASE_R, and columns
  // are expected from the root down.
  void SelectListFollowsTheClassChain() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> colours = NamedClass("COLOURS");
    H().Attach(colours, storage);

    TClassDefinition rootDefinition;
    TServiceTestServer::AddField(rootDefinition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(rootDefinition, "A");
    TServiceTestServer::AddLookup(rootDefinition, "COLOUR", colours, "NAME");
    // Not held by reference: the record keeps a copy of the name.
    TServiceTestServer::AddLookup(rootDefinition, "PAINT", colours, "NAME", false);
    const Ref<IDataClass> root = H().AddClass("BASE_R", rootDefinition);

    TClassDefinition middleDefinition;
    TServiceTestServer::AddField(middleDefinition, "B");
    // A calculated field has no stored column to read, so C must be absent from the select list
    // and from the fields of the record.
    TServiceTestServer::AddField(middleDefinition, "C", DataType::dtVarString, Kind::Calculated);
    const Ref<IDataClass> middle = H().AddClass("MIDDLE_M", middleDefinition, 0, "BASE_R");

    TClassDefinition leafDefinition;
    TServiceTestServer::AddField(leafDefinition, "D");
    TClassField* system = TServiceTestServer::AddLookup(leafDefinition, "SYSCOLOUR", colours, "NAME");
    // The system flag changes what a lookup adds: SYSCOLOUR still gives its own key column, but no
    // SYSCOLOUR_NAME and so no display value.
    system->SetAttributesFlags(TClassFieldAttributes{TClassFieldAttribute::faSystem});
    const Ref<IDataClass> leaf = H().AddClass("LEAF_L", leafDefinition, 0, "MIDDLE_M");

    std::vector<TQuerySelect> select;
    // Builds the list from the class definitions alone; at this point none of the three levels is
    // attached to a storage.
    TDataService::RecordsRead_ProcessSelect(select, leaf);
    std::vector<std::string> entries;
    for (const TQuerySelect& entry : select)
      entries.push_back(entry.FieldSource + "." + entry.FieldName + " as " + entry.FieldAlias);
    // ID appears once, from the root, although each level's table has one. COLOUR_NAME comes from
    // a join whose alias is made of the class, the field and the looked-up class: BASE_R, COLOUR
    // and COLOURS give BASE_R_COLOUR_COLOURS. PAINT_NAME is read from BASE_R itself, because that
    // lookup keeps a copy.
    EXPECT_EQ(entries, (std::vector<std::string>{"BASE_R.ID as ID", "BASE_R.A as A", "BASE_R.COLOUR as COLOUR",
                                                 "BASE_R_COLOUR_COLOURS.NAME as COLOUR_NAME", "BASE_R.PAINT as PAINT",
                                                 "BASE_R.PAINT_NAME as PAINT_NAME", "MIDDLE_M.B as B",
                                                 "LEAF_L.D as D", "LEAF_L.SYSCOLOUR as SYSCOLOUR"}));

    // The same list runs: the lookup's display value comes through its join.
    for (const Ref<IDataClass>& level : {root, middle, leaf}) H().Attach(level, storage);
    InsertNamed(storage, "COLOURS", Id('C', 1), "red");
    // Both lookups point to the colour "red", but the stored copy says "blue". The two values
    // differ on purpose: if PAINT_NAME were read through a join, it would come back as "red".
    H().Insert(storage, "BASE_R",
               {{"ID", Variant(Id('L', 1))}, {"A", Variant("a")}, {"COLOUR", Variant(Id('C', 1))},
                {"PAINT", Variant(Id('C', 1))}, {"PAINT_NAME", Variant("blue")}});
    // One record is one row per level, tied together by the same ID. Every level needs its row for
    // the record to be complete.
    H().Insert(storage, "MIDDLE_M", {{"ID", Variant(Id('L', 1))}, {"B", Variant("b")}});
    H().Insert(storage, "LEAF_L", {{"ID", Variant(Id('L', 1))}, {"D", Variant("d")}});
    const Ref<IData> record = RootService()->RecordRead(RootTransaction(), leaf, nullptr, Id('L', 1));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->GetRecordsCount(), 1);
    std::vector<std::string> fields;
    // Databases may report column names in different letter case, so the names are brought to
    // upper case before they are compared.
    for (int32_t i = 0; i < record->GetFieldsCount(); ++i) fields.push_back(AsciiUpperCase(record->GetFields().Get(i)));
    EXPECT_EQ(fields, (std::vector<std::string>{"ID", "A", "COLOUR", "COLOUR_NAME", "PAINT", "PAINT_NAME", "B", "D",
                                                "SYSCOLOUR"}));
    EXPECT_EQ(VarToStr(record->GetValueByName(0, "COLOUR_NAME")), "red");
    EXPECT_EQ(VarToStr(record->GetValueByName(0, "PAINT_NAME")), "blue") << "the copy the record keeps";
    EXPECT_EQ(VarToStr(record->GetValueByName(0, "D")), "d");

    // A client's condition on the key, which every level's table holds.
    const std::vector<Ref<IData>> byKey = RootService()->RecordsRead(
        RootTransaction(), leaf, nullptr, false, Condition("ID", TConditionOperator::coEqual, Variant(Id('L', 1))),
        nullptr, 0, false);
    ASSERT_EQ(byKey.size(), 1u);
    EXPECT_EQ(Column(byKey.front(), "D"), std::vector<std::string>{"d"});
  }

  // A custom class reads through its own query text, which aliases the
  // root table; its select list is empty, so every column of the text comes.
  void CustomClassReadsThroughItsQueryText() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> items = NamedClass("ITEMS");
    H().Attach(items, storage);
    // EXTRAS is a bare table without a data class, so its column can reach the result only through
    // the query text below.
    H().CreatePlainTable(storage, "EXTRAS", {"ID", "EXTRA"});
    for (int n = 1; n <= 2; ++n) {
      InsertNamed(storage, "ITEMS", Id('A', n), "item " + std::to_string(n));
      H().Insert(storage, "EXTRAS", {{"ID", Variant(Id('A', n))}, {"EXTRA", Variant("extra " + std::to_string(n))}});
    }
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "EXTRA");
    definition.GetSQL()->SetSelect(
        "select DATA.ID, DATA.NAME, X.EXTRA from ITEMS DATA inner join EXTRAS X on X.ID = DATA.ID");
    const Ref<IDataClass> view = H().AddClass("ITEMS_VIEW", definition, TServiceTestServer::kCustom, "ITEMS");
    // The view has no rows of its own: what it returns comes from ITEMS and EXTRAS in the storage
    // it is attached to. Both classes with their own query text in these tests are attached with
    // false here.
    H().Attach(view, storage, false);

    const std::vector<Ref<IData>> all =
        RootService()->RecordsRead(RootTransaction(), view, nullptr, false, nullptr, nullptr, 0, true);
    ASSERT_EQ(all.size(), 1u);
    std::vector<std::string> fields;
    for (int32_t i = 0; i < all.front()->GetFieldsCount(); ++i)
      fields.push_back(AsciiUpperCase(all.front()->GetFields().Get(i)));
    // The definition declares only EXTRA, yet ID and NAME come as well. The columns follow the
    // query text and its order, not the list of fields.
    EXPECT_EQ(fields, (std::vector<std::string>{"ID", "NAME", "EXTRA"}));
    EXPECT_EQ(all.front()->GetRecordsCount(), 2);

    const Ref<IData> one = RootService()->RecordRead(RootTransaction(), view, nullptr, Id('A', 2));
    ASSERT_TRUE(one);
    // ITEMS and EXTRAS both have an ID, so a key condition on a bare ID would be ambiguous inside
    // this text. It has to be tied to DATA, the alias the text gives to the root table.
    EXPECT_EQ(Column(one, "EXTRA"), std::vector<std::string>{"extra 2"}) << "the key qualified by the text's alias";
  }

  // DOCS is secured: D1 is bob's, D2 alice's, D3 nobody's.
  Ref<IDataClass> SecuredDocs(const Ref<IStorage>& storage) {
    // The rights tables have to exist before the grantee rows and the grants are written. Tests
    // that call this helper can also add groups and rights of their own to the same tables
    // afterwards.
    H().CreateRights(storage);
    for (const auto& [id, name] : {std::pair{kBob, "bob"}, std::pair{kAlice, "alice"}})
      H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    const Ref<IDataClass> docs = NamedClass("DOCS", TServiceTestServer::kSecured);
    H().Attach(docs, storage);
    for (int n = 1; n <= 3; ++n) InsertNamed(storage, "DOCS", Id('D', n), "doc " + std::to_string(n));
    // The last argument is the text that reads later expect in the record's ACL column. Doc 3 gets
    // no grant, so its ACL reads as an empty string and no plain session sees it unless a test
    // adds rights.
    H().Grant(docs, Id('D', 1), kBob, "bob:Full");
    H().Grant(docs, Id('D', 2), kAlice, "alice:Full");
    return docs;
  }

  // Runs the same secured class past three kinds of session: root, a plain one and an
  // administrator. Turning the security check off works for root and the administrator but has no
  // effect for the plain session.
  void SecuredClassHonoursRecordSecurity() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> docs = SecuredDocs(storage);

    const std::vector<Ref<IData>> open =
        RootService()->RecordsRead(RootTransaction(), docs, nullptr, false, nullptr, Sorting("NAME"), 0, false);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(Column(open.front(), "NAME"), (std::vector<std::string>{"doc 1", "doc 2", "doc 3"}));
    // A secured class brings the ACL column along even when record security is not applied, and
    // doc 3 without a grant has an empty one.
    EXPECT_EQ(Column(open.front(), "ACL"), (std::vector<std::string>{"bob:Full", "alice:Full", ""}));

    const Ref<FakeServerSession> bob = H().NewSession(kBob, "bob");
    // The expected rows are the same for both values, since a plain session must not gain anything
    // by asking for an unchecked read.
    for (bool checkSecurity : {true, false}) {
      const std::vector<Ref<IData>> seen = H().Service(bob)->RecordsRead(bob->AcquireTransaction(), docs, nullptr,
                                                                         false, nullptr, nullptr, 0, checkSecurity);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(Column(seen.front(), "NAME"), std::vector<std::string>{"doc 1"})
          << "security " << checkSecurity << ": a plain session always reads with record security";
      EXPECT_EQ(Column(seen.front(), "ACL"), std::vector<std::string>{"bob:Full"});
    }
    // A client condition over a secured class: the service's own select
    // entries pass the validation beside it.
    const std::vector<Ref<IData>> filtered =
        H().Service(bob)->RecordsRead(bob->AcquireTransaction(), docs, nullptr, false,
                                      Condition("NAME", TConditionOperator::coLike, Variant("doc%")), nullptr, 0, true);
    EXPECT_EQ(Column(filtered.front(), "NAME"), std::vector<std::string>{"doc 1"});
    // The key stands in the class's table and in the security joins alike.
    for (const auto& [id, names] : {std::pair{Id('D', 1), std::vector<std::string>{"doc 1"}},
                                    std::pair{Id('D', 2), std::vector<std::string>{}}}) {
      const std::vector<Ref<IData>> byKey =
          H().Service(bob)->RecordsRead(bob->AcquireTransaction(), docs, nullptr, false,
                                        Condition("ID", TConditionOperator::coEqual, Variant(id)), nullptr, 0, true);
      ASSERT_EQ(byKey.size(), 1u);
      EXPECT_EQ(Column(byKey.front(), "NAME"), names) << id;
    }
    EXPECT_EQ(H().Service(bob)->RecordRead(bob->AcquireTransaction(), docs, nullptr, Id('D', 2))->GetRecordsCount(), 0)
        << "the single-record read applies record security";

    // The third argument of NewSession makes this an administrator's session; it is left out for
    // bob and for alice elsewhere.
    const Ref<FakeServerSession> admin = H().NewSession(kAlice, "alice", true);
    const std::vector<Ref<IData>> adminOpen =
        H().Service(admin)->RecordsRead(admin->AcquireTransaction(), docs, nullptr, false, nullptr, nullptr, 0, false);
    EXPECT_EQ(adminOpen.front()->GetRecordsCount(), 3) << "an administrator may read past record security";
  }

  // A read by key is built once per class, dialect and kind of session and
  // used again: each read must still see only what its own session may, and
  // the class as it is now.
  void ReadsByKeyFollowTheSessionAndTheClass() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> docs = SecuredDocs(storage);
    const Ref<FakeServerSession> bob = H().NewSession(kBob, "bob");
    const Ref<FakeServerSession> alice = H().NewSession(kAlice, "alice");
    // Session is a reference to one of the local variables above, so the array must not outlive
    // them.
    struct TRead {
      const Ref<FakeServerSession>& Session;
      int Doc;
      int32_t Rows;
    };
    // Sessions that must see different rows read one shape in turn, twice.
    const TRead reads[] = {{bob, 1, 1}, {alice, 1, 0}, {alice, 2, 1}, {bob, 2, 0}, {bob, 3, 0}, {bob, 1, 1}};
    for (int round = 1; round <= 2; ++round)
      for (const TRead& read : reads) {
        const Ref<IData> data =
            H().Service(read.Session)->RecordRead(read.Session->AcquireTransaction(), docs, nullptr, Id('D', read.Doc));
        EXPECT_EQ(data->GetRecordsCount(), read.Rows)
            << "round " << round << ": " << read.Session->Grantee()->GetName() << " reading doc " << read.Doc;
      }

    const Ref<IDataClass> named = NamedClass("NAMED");
    H().Attach(named, storage);
    InsertNamed(storage, "NAMED", Id('N', 1), "first");
    // Always reads the same record by key, so after the first call the statement is one that has
    // been used before. Any change in the returned columns must then come from the service
    // noticing that the class has changed.
    const auto columns = [&] {
      const Ref<IData> data = RootService()->RecordRead(RootTransaction(), named, nullptr, Id('N', 1));
      std::vector<std::string> names;
      for (int32_t i = 0; i < data->GetFieldsCount(); ++i) names.push_back(data->GetFields().Get(i));
      return names;
    };
    using TNames = std::vector<std::string>;
    EXPECT_EQ(columns(), (TNames{"ID", "NAME"}));
    // The field is changed in place, without going through the registry. The next read still has
    // to drop the column, so a kept statement cannot rely on registry edits alone to learn that it
    // is out of date.
    named->GetFields()->ByName("NAME")->SetKind(Kind::Calculated);
    EXPECT_EQ(columns(), TNames{"ID"}) << "a field turned calculated";
    named->GetFields()->ByName("NAME")->SetKind(Kind::Data);
    EXPECT_EQ(columns(), (TNames{"ID", "NAME"})) << "and back";
    named->GetFields()->Delete("NAME");
    EXPECT_EQ(columns(), TNames{"ID"}) << "a field taken from the list";

    TClassDefinition secured;
    TServiceTestServer::AddField(secured, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(secured, "NAME");
    // The edit passes the definition as text, so its name is set to match the class being edited
    // before the text is made.
    secured.SetName("NAMED");
    TStringStream stream(secured.ToString());
    H().Classes().Edit(named->GetID(), "", "NAMED", "NAMED", TServiceTestServer::kSecured, &stream);
    // NAME is back because the new definition lists it again after the deletion, and ACL is new
    // because the class is now secured. The lambda still uses the reference taken before the edit,
    // so the edit must reach that same class.
    EXPECT_EQ(columns(), (TNames{"ID", "NAME", "ACL"})) << "the registry's edit of definition and flags";
  }

  // A reader gets a record it holds itself or through a group it belongs
  // to, once however many ways lead there, with the record's ACL or none;
  // a group's membership of itself is no second way. Each read runs twice:
  // the second runs the statement the driver keeps prepared.
  void RightsReachEachReaderOnceDirectlyOrThroughGroups() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> docs = SecuredDocs(storage);
    const std::string groupOne = Id('6', 1), groupTwo = Id('6', 2), carol = Id('C', 1), dave = Id('E', 1);
    // erin is in no SYS$GRANTEE row (these tables have no foreign keys), so
    // neither her own rights row nor her membership lets her read; frank is
    // in no group and holds doc 3 himself.
    const std::string erin = Id('F', 1), frank = Id('F', 2);
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {groupOne, "G1"}, {groupTwo, "G2"}, {carol, "carol"}, {dave, "dave"}, {frank, "frank"}})
      H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    // Alice is in G1, carol is in both groups and G1 is listed as a member of itself. Erin's row
    // points to a real group, but she has no grantee row of her own.
    for (const auto& [member, group] : std::vector<std::pair<std::string, std::string>>{
             {kAlice, groupOne}, {carol, groupOne}, {carol, groupTwo}, {groupOne, groupOne}, {erin, groupOne}})
      H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(member)}, {"GRANTEE_PARENT", Variant(group)}});
    // These rights are written straight to the table and not through Grant, so the ACL texts stay
    // as they were: doc 2 still says "alice:Full" and doc 3 has none, whoever can read them.
    for (const auto& [record, holder] : std::vector<std::pair<std::string, std::string>>{
             {Id('D', 2), groupOne}, {Id('D', 3), groupOne}, {Id('D', 3), groupTwo}, {Id('D', 1), erin},
             {Id('D', 3), frank}})
      H().Insert(storage, "SYS$GRANTEE_RIGHTS", {{"ID", Variant(record)}, {"GRANTEE", Variant(holder)}});

    // Each entry is the document name, an equals sign and its ACL, so "doc 3=" is a row with an
    // empty ACL. Alice reaches doc 2 by her own right and by G1's, and carol reaches doc 3 through
    // G1 and G2; a plain join over the rights would list those rows twice.
    const struct {
      std::string id;
      const char* name;
      std::vector<std::string> reads;
    } cases[] = {
        {kBob, "bob", {"doc 1=bob:Full"}},
        {kAlice, "alice", {"doc 2=alice:Full", "doc 3="}},  // doc 2 herself and through G1
        {carol, "carol", {"doc 2=alice:Full", "doc 3="}},   // doc 3 through both groups
        {groupOne, "G1", {"doc 2=alice:Full", "doc 3="}},
        {dave, "dave", {}},
        {erin, "erin", {}},
        {frank, "frank", {"doc 3="}},
    };
    for (const auto& c : cases) {
      const Ref<FakeServerSession> session = H().NewSession(c.id, c.name);
      for (int read = 1; read <= 2; ++read) {
        // The pattern lets every document through and the sorting fixes the order, so the rows
        // seen depend on rights alone and can be compared as a whole list.
        const std::vector<Ref<IData>> seen = H().Service(session)->RecordsRead(
            session->AcquireTransaction(), docs, nullptr, false,
            Condition("NAME", TConditionOperator::coLike, Variant("doc%")), Sorting("NAME"), 0, true);
        ASSERT_EQ(seen.size(), 1u);
        std::vector<std::string> reads;
        for (int32_t row = 0; row < seen.front()->GetRecordsCount(); ++row)
          reads.push_back(VarToStr(seen.front()->GetValueByName(row, "NAME")) + "=" +
                          VarToStr(seen.front()->GetValueByName(row, "ACL")));
        EXPECT_EQ(reads, c.reads) << c.name << ", read " << read;
      }
    }
  }

  // The groups count as they are at each read: a membership added after a
  // read, in the same session, opens the group's records to the next read,
  // by condition and by key (whose statement is kept between reads), and a
  // membership removed closes them again.
  void GroupsCountAsTheyAreAtEachRead() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> docs = SecuredDocs(storage);
    const std::string group = Id('6', 1), dave = Id('E', 1);
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{{group, "G1"}, {dave, "dave"}})
      H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    // The group holds doc 3 from the start. Only dave's membership changes during the test, so
    // every difference between the reads comes from that one row.
    H().Insert(storage, "SYS$GRANTEE_RIGHTS", {{"ID", Variant(Id('D', 3))}, {"GRANTEE", Variant(group)}});

    const Ref<FakeServerSession> session = H().NewSession(dave, "dave");
    // Reads in both ways and puts the results in one list: the names found by condition, then the
    // row count of the read by key. A reader without rights therefore gives just "by key 0", and
    // one who may read doc 3 gives "doc 3" and "by key 1".
    const auto reads = [&] {
      const std::vector<Ref<IData>> seen =
          H().Service(session)->RecordsRead(session->AcquireTransaction(), docs, nullptr, false,
                                            Condition("NAME", TConditionOperator::coLike, Variant("doc%")),
                                            Sorting("NAME"), 0, true);
      std::vector<std::string> names = Column(seen.front(), "NAME");
      const Ref<IData> byKey =
          H().Service(session)->RecordRead(session->AcquireTransaction(), docs, nullptr, Id('D', 3));
      names.push_back(fmt::format("by key {}", byKey->GetRecordsCount()));
      return names;
    };
    using TNames = std::vector<std::string>;
    EXPECT_EQ(reads(), TNames{"by key 0"}) << "before the membership";
    H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(dave)}, {"GRANTEE_PARENT", Variant(group)}});
    EXPECT_EQ(reads(), (TNames{"doc 3", "by key 1"})) << "a member now";
    // Removes dave's membership through the root session while his own session stays open. Dave is
    // the only member here, so the condition on his ID matches a single row.
    H().Root()
        ->AcquireTransaction()
        ->Query({storage}, "SYS$GRANTEE_RELATION", "", false)
        ->Where("SYS$GRANTEE_RELATION.GRANTEE", TConditionOperator::coEqual, Variant(dave), {})
        ->Delete();
    EXPECT_EQ(reads(), TNames{"by key 0"}) << "no longer a member";
  }

  // A secured custom class reads through its own text, beside which the
  // query joins nothing: its rows are limited all the same.
  void SecuredCustomClassHonoursRecordSecurity() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // Only the tables, grants and the registered class are needed here; the view refers to DOCS by
    // name, as its parent and in its text.
    SecuredDocs(storage);
    TClassDefinition definition;
    // The text filters nothing and names no rights table, so on its own it would return all three
    // documents to everyone.
    definition.GetSQL()->SetSelect("select DATA.ID, DATA.NAME from DOCS DATA");
    const Ref<IDataClass> view =
        H().AddClass("DOCS_VIEW", definition, TServiceTestServer::kCustom | TServiceTestServer::kSecured, "DOCS");
    H().Attach(view, storage, false);

    const Ref<FakeServerSession> bob = H().NewSession(kBob, "bob");
    for (bool checkSecurity : {true, false}) {
      const std::vector<Ref<IData>> seen = H().Service(bob)->RecordsRead(bob->AcquireTransaction(), view, nullptr,
                                                                         false, nullptr, nullptr, 0, checkSecurity);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(Column(seen.front(), "NAME"), std::vector<std::string>{"doc 1"}) << "security " << checkSecurity;
    }
    // Doc 2 does exist, so an empty set shows that the limit and the client's condition apply
    // together.
    const std::vector<Ref<IData>> probed =
        H().Service(bob)->RecordsRead(bob->AcquireTransaction(), view, nullptr, false,
                                      Condition("NAME", TConditionOperator::coEqual, Variant("doc 2")), nullptr, 0, true);
    EXPECT_EQ(probed.front()->GetRecordsCount(), 0) << "a client condition does not lift the limit";
    EXPECT_EQ(H().Service(bob)->RecordRead(bob->AcquireTransaction(), view, nullptr, Id('D', 2))->GetRecordsCount(), 0);
    EXPECT_EQ(Column(H().Service(bob)->RecordRead(bob->AcquireTransaction(), view, nullptr, Id('D', 1)), "NAME"),
              std::vector<std::string>{"doc 1"});

    const std::vector<Ref<IData>> open =
        RootService()->RecordsRead(RootTransaction(), view, nullptr, false, nullptr, nullptr, 0, false);
    EXPECT_EQ(open.front()->GetRecordsCount(), 3) << "the root session may read past record security";
  }

  // NOTES (not secured) refers to the secured DOCS: N1 to bob's D1, N2 to
  // alice's D2.
  void LookupsIntoASecuredClassKeepRecordSecurity() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> docs = SecuredDocs(storage);
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TClassField* doc = TServiceTestServer::AddLookup(definition, "DOC", docs, "NAME");
    // A mandatory lookup could be read with an inner join, since the reference is always filled.
    // Over a secured class that would drop note 2 for bob, as the document it points to is hidden
    // from him.
    doc->SetMust(true);
    const Ref<IDataClass> notes = H().AddClass("NOTES", definition);
    H().Attach(notes, storage);
    for (int n = 1; n <= 2; ++n)
      H().Insert(storage, "NOTES", {{"ID", Variant(Id('N', n))}, {"DOC", Variant(Id('D', n))}});

    const Ref<FakeServerSession> bob = H().NewSession(kBob, "bob");
    const std::vector<Ref<IData>> seen = H().Service(bob)->RecordsRead(bob->AcquireTransaction(), notes, nullptr,
                                                                       false, nullptr, Sorting("ID"), 0, true);
    EXPECT_EQ(Column(seen.front(), "ID"), (std::vector<std::string>{Id('N', 1), Id('N', 2)}))
        << "both notes stay, also over a mandatory lookup";
    // Note 2 stays in the result but its document name is empty: the security of DOCS hides the
    // looked-up value, not the row of the unsecured class that refers to it.
    EXPECT_EQ(Column(seen.front(), "DOC_NAME"), (std::vector<std::string>{"doc 1", ""}));
    // The field is given by the join alias, made of NOTES, DOC and DOCS. If the hidden name were
    // compared before it is blanked, the condition would match note 2, and the row count would
    // reveal the name.
    const std::vector<Ref<IData>> probed = H().Service(bob)->RecordsRead(
        bob->AcquireTransaction(), notes, nullptr, false,
        Condition("NOTES_DOC_DOCS.NAME", TConditionOperator::coEqual, Variant("doc 2")), nullptr, 0, true);
    EXPECT_EQ(probed.front()->GetRecordsCount(), 0) << "a condition cannot see alice's document through the lookup";

    const std::vector<Ref<IData>> root =
        RootService()->RecordsRead(RootTransaction(), notes, nullptr, false, nullptr, Sorting("ID"), 0, true);
    EXPECT_EQ(Column(root.front(), "DOC_NAME"), (std::vector<std::string>{"doc 1", "doc 2"}))
        << "the root session is an administrator";
  }

  // Covers each way the PWD column could give something away: as a selected value, in a condition,
  // through a lookup and in the sorting. Values are masked, while conditions and sortings that
  // name the column are refused.
  void SecretsAreMaskedAndRefusedForPlainSessions() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "ID", DataType::dtFixString);
    TServiceTestServer::AddField(definition, "NAME");
    TServiceTestServer::AddField(definition, "PWD");
    const Ref<IDataClass> grantees = H().AddClass("SYS$GRANTEE", definition);
    H().Attach(grantees, storage);
    const std::string hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
    for (int n = 1; n <= 2; ++n)
      H().Insert(storage, "SYS$GRANTEE",
                 {{"ID", Variant(Id('G', n))}, {"NAME", Variant("user" + std::to_string(n))}, {"PWD", Variant(hash)}});

    // This session is an administrator's, unlike bob's in the other tests. Only the root session
    // below gets the stored value, so being an administrator is not enough.
    const Ref<FakeServerSession> bob = H().NewSession(kBob, "bob", true);
    const std::vector<Ref<IData>> masked =
        H().Service(bob)->RecordsRead(bob->AcquireTransaction(), grantees, nullptr, false, nullptr, nullptr, 0, true);
    EXPECT_EQ(Column(masked.front(), "PWD"), (std::vector<std::string>{"******", "******"}))
        << "even an administrator's session sees no hash";
    const std::vector<Ref<IData>> stored =
        RootService()->RecordsRead(RootTransaction(), grantees, nullptr, false, nullptr, nullptr, 0, true);
    EXPECT_EQ(Column(stored.front(), "PWD"), (std::vector<std::string>{hash, hash}));

    // A masked column could still be found out piece by piece if it were allowed in a condition,
    // because the number of rows would tell whether the pattern matched. The refusal words it as a
    // field that is not there.
    const std::string refusedWhere = ErrorOf([&] {
      H().Service(bob)->RecordsRead(bob->AcquireTransaction(), grantees, nullptr, false,
                                    Condition("PWD", TConditionOperator::coLike, Variant("$argon2id$%a%")), nullptr, 0,
                                    true);
    });
    EXPECT_EQ(refusedWhere, "Query where field \"PWD\" is not found in any of the query's classes.");
    const std::string refusedQualified = ErrorOf([&] {
      H().Service(bob)->RecordsRead(bob->AcquireTransaction(), grantees, nullptr, false,
                                    Condition("SYS$GRANTEE.PWD", TConditionOperator::coEqual, Variant(hash)), nullptr,
                                    0, true);
    });
    EXPECT_EQ(refusedQualified, "Query where field \"SYS$GRANTEE.PWD\" is not found in any of the query's classes.");
    // A lookup that shows the hash hides it the same way.
    TClassDefinition notesDefinition;
    TServiceTestServer::AddField(notesDefinition, "ID", DataType::dtFixString);
    // The lookup shows PWD as its display column, so the value arrives under the name USR_PWD from
    // another class. The mask has to follow the column looked up and not the name in the result.
    TServiceTestServer::AddLookup(notesDefinition, "USR", grantees, "PWD");
    const Ref<IDataClass> notes = H().AddClass("NOTES", notesDefinition);
    H().Attach(notes, storage);
    H().Insert(storage, "NOTES", {{"ID", Variant(Id('N', 1))}, {"USR", Variant(Id('G', 1))}});
    const std::vector<Ref<IData>> shown =
        H().Service(bob)->RecordsRead(bob->AcquireTransaction(), notes, nullptr, false, nullptr, nullptr, 0, true);
    EXPECT_EQ(Column(shown.front(), "USR_PWD"), std::vector<std::string>{"******"});
    // Here any error will do: an empty string from ErrorOf would mean that the read went through.
    EXPECT_NE(ErrorOf([&] {
                H().Service(bob)->RecordsRead(
                    bob->AcquireTransaction(), notes, nullptr, false,
                    Condition("NOTES_USR_SYS$GRANTEE.PWD", TConditionOperator::coLike, Variant("$argon2id$%")), nullptr,
                    0, true);
              }),
              "");

    // Sorting by the column would show how the hidden values compare. The lower-case spelling
    // checks that the refusal ignores letter case, and the message repeats the name as the caller
    // wrote it.
    const std::string refusedOrder = ErrorOf([&] {
      H().Service(bob)->RecordsRead(bob->AcquireTransaction(), grantees, nullptr, false, nullptr, Sorting("pwd"), 0,
                                    true);
    });
    EXPECT_EQ(refusedOrder, "Query order field \"pwd\" is not found in any of the query's classes.");
  }

  // Calls both read methods, with and without archive search, on a class that was never attached.
  // All five calls must fail with the same error, down to its class, method, code and severity.
  void NoWorkingStorageIsRefusedByEveryRead() {
    const Ref<IDataClass> lonely = NamedClass("LONELY");
    const std::string message =
        "Cannot read records as data-class LONELY does not have any working storage attached!";
    // Runs one read and checks the error it raises; the label tells which of the calls failed.
    // Only EServerError is caught, so an exception of another type leaves the lambda and fails the
    // test.
    const auto expectRefusal = [&](const char* what, const std::function<void()>& run) {
      try {
        run();
        ADD_FAILURE() << what << " raised nothing";
      } catch (const EServerError& error) {
        EXPECT_EQ(std::string(error.what()), message) << what;
        EXPECT_EQ(error.Class_(), "TDataService") << what;
        // The method is "RecordsRead LONELY" for the single-record reads as well, so their refusal
        // has to carry the same name as that of the list read.
        EXPECT_EQ(error.Method(), "RecordsRead LONELY") << what;
        EXPECT_EQ(error.ErrorCode(), "0") << what;
        EXPECT_EQ(error.Severity(), TErrorSeverity::esError) << what;
      }
    };
    expectRefusal("RecordsRead", [&] {
      RootService()->RecordsRead(RootTransaction(), lonely, nullptr, false, nullptr, nullptr, 0, true);
    });
    expectRefusal("RecordsRead with archives", [&] {
      RootService()->RecordsRead(RootTransaction(), lonely, nullptr, true, nullptr, nullptr, 0, true);
    });
    expectRefusal("RecordRead", [&] { RootService()->RecordRead(RootTransaction(), lonely, nullptr, Id('X', 1)); });
    expectRefusal("RecordRead with archives",
                  [&] { RootService()->RecordRead(RootTransaction(), lonely, true, Id('X', 1)); });
    expectRefusal("RecordRead without archives",
                  [&] { RootService()->RecordRead(RootTransaction(), lonely, false, Id('X', 1)); });
  }

  // Covers the overload that is given a storage and a key but no class: it finds the class name in
  // SYS$DATA and returns the class through its last argument. It also checks that the transaction
  // is closed again on every way out.
  void RecordReadByStorageFindsTheClass() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IStorage> other = H().NewStorage("OTHER");
    const Ref<IDataClass> items = NamedClass("ITEMS");
    H().Attach(items, storage);
    for (const Ref<IStorage>& s : {storage, other}) {
      H().CreatePlainTable(s, "SYS$DATA", {"ID", "CLS"});
      H().Insert(s, "SYS$DATA", {{"ID", Variant(Id('A', 1))}, {"CLS", Variant("Items")}});
    }
    // OTHER gets the table and a row with the same key, but the class is not attached there. A
    // read that skipped the attachment check would find "stray" instead of failing.
    H().CreateTable(items, other);
    InsertNamed(storage, "ITEMS", Id('A', 1), "anchor");
    InsertNamed(other, "ITEMS", Id('A', 1), "stray");

    // One transaction is kept for all the calls by storage, so that its state can be checked after
    // each of them.
    const Ref<ITransaction> transaction = RootTransaction();
    Ref<IDataClass> found;
    const Ref<IData> record = RootService()->RecordRead(transaction, storage, Id('A', 1), found);
    ASSERT_TRUE(found) << "CLS in another letter case";
    EXPECT_EQ(found->GetName(), "ITEMS");
    ASSERT_TRUE(record);
    EXPECT_EQ(Column(record, "NAME"), std::vector<std::string>{"anchor"});
    EXPECT_FALSE(transaction->InTransaction());

    // Filled on purpose before the call: an unknown ID must clear the argument as well as return
    // null, or a caller could go on with the class from an earlier read.
    found = items;
    EXPECT_FALSE(RootService()->RecordRead(transaction, storage, Id('Z', 9), found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(transaction->InTransaction()) << "an unknown ID leaves the transaction at level 0";

    // OTHER's SYS$DATA names ITEMS, which is not attached there.
    EXPECT_EQ(ErrorOf([&] { RootService()->RecordRead(transaction, other, Id('A', 1), found); }),
              "Data class ITEMS does not have a storage OTHER attached!");
    EXPECT_FALSE(found);
    EXPECT_FALSE(transaction->InTransaction()) << "rolled back";
    // RecordsRead with an explicit storage must refuse an unattached one with the same message,
    // although the class has a working primary storage.
    EXPECT_EQ(ErrorOf([&] {
                RootService()->RecordsRead(RootTransaction(), items, other, false, nullptr, nullptr, 0, true);
              }),
              "Data class ITEMS does not have a storage OTHER attached!");
  }

  // Three of the names start with the real column ID followed by extra characters, and the fourth
  // is well formed but belongs to no field. A check that looked only at the start of the name
  // would let the first three into the query.
  void MalformedConditionFieldsAreRefused() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<IDataClass> items = NamedClass("ITEMS");
    H().Attach(items, storage);
    for (const char* field : {"ID;drop", "ID--", "ID'", "NOSUCH"}) {
      const std::string message = ErrorOf([&] {
        RootService()->RecordsRead(RootTransaction(), items, nullptr, false,
                                   Condition(field, TConditionOperator::coEqual, Variant("x")), nullptr, 0, true);
      });
      // The message has to quote the offending name. If the read raised nothing, the text searched
      // would be empty and the name not found, so a missing refusal fails here too.
      EXPECT_NE(message.find(field), std::string::npos) << field << ": " << message;
    }
  }

  // Owns the harness for one test: null until Open and again after Close.
  std::unique_ptr<TServiceTestServer> fHarness;
};

}  // namespace kz::testing

// One TEST_F per behaviour of TDataServiceTests for the fixture.
#define KZ_DATA_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }
// A new test method has to be added to this list, or it compiles but never runs on any database.
// Each entry becomes a TEST_F that only calls the method, so a fatal assertion that returns early
// from the method ends that test as well. The fixture must derive from TDataServiceTests, as the
// methods are protected.
#define KZ_DATA_SERVICE_TESTS(fixture)                                            \
  KZ_DATA_SERVICE_TEST(fixture, OneWorkingStorageGivesOneSetNamedAfterIt)        \
  KZ_DATA_SERVICE_TEST(fixture, ArchiveSearchReadsThePrimaryThenTheArchivesOfTypeA) \
  KZ_DATA_SERVICE_TEST(fixture, SelectListFollowsTheClassChain)                  \
  KZ_DATA_SERVICE_TEST(fixture, CustomClassReadsThroughItsQueryText)             \
  KZ_DATA_SERVICE_TEST(fixture, SecuredClassHonoursRecordSecurity)               \
  KZ_DATA_SERVICE_TEST(fixture, ReadsByKeyFollowTheSessionAndTheClass)           \
  KZ_DATA_SERVICE_TEST(fixture, RightsReachEachReaderOnceDirectlyOrThroughGroups) \
  KZ_DATA_SERVICE_TEST(fixture, GroupsCountAsTheyAreAtEachRead)                     \
  KZ_DATA_SERVICE_TEST(fixture, SecuredCustomClassHonoursRecordSecurity)         \
  KZ_DATA_SERVICE_TEST(fixture, LookupsIntoASecuredClassKeepRecordSecurity)      \
  KZ_DATA_SERVICE_TEST(fixture, SecretsAreMaskedAndRefusedForPlainSessions)      \
  KZ_DATA_SERVICE_TEST(fixture, NoWorkingStorageIsRefusedByEveryRead)            \
  KZ_DATA_SERVICE_TEST(fixture, RecordReadByStorageFindsTheClass)                \
  KZ_DATA_SERVICE_TEST(fixture, MalformedConditionFieldsAreRefused)
