// The storage service's tests on real databases, written once and run on
// every database: a fixture derives from its database's test base and from
// TStorageServiceTests, calls Open with its storage factory in SetUp and
// Close in TearDown, and expands KZ_STORAGE_SERVICE_TESTS(fixture). The
// shipped definition files are installed into the application folder on
// Open. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Query.Schema.h"
#include "Server.DataClass.h"
#include "Server.Service.Storage.h"
#include "ServiceTestServer.h"
#include "ShippedFiles.h"

namespace kz::testing {

// Holds the test bodies as plain methods that run the storage service against a real database; a
// fixture inherits them and the macros at the end turn each into a test. Open builds one harness
// from the database's storage factory, and helpers and bodies reach the server, the root session
// and new storages through it until Close destroys it. A body typically creates storages, lets the
// service build schema entries, writes them, inserts rows and reads tables and rows back with
// ActualTable, Rows and Column. Most expectations thus rest on what the database holds; the schema
// tests also inspect the entries before they are written.
class TStorageServiceTests {
 protected:
  using DataType = TDataClassField::DataType;
  // Class flag under which DataClassDocumentSchema gives a class version and file tables. Tests
  // pass it to AddClass, and 0 for a class without it.
  static constexpr int32_t kDocument = 512;
  // Class flag under which DataClassAccessSchema creates the access table of the class's root.
  static constexpr int32_t kMonitored = 4096;

  // The definition files go in before the harness starts, and they go in again for each test, so a
  // test may delete one of them, as SystemSchemaFailsWholeOnAMissingFile does, without spoiling
  // the next. The factory is moved into the harness, so the caller gives it up.
  void Open(TServiceTestServer::StorageFactory newStorage) {
    InstallShippedFiles();
    fHarness = std::make_unique<TServiceTestServer>(std::move(newStorage));
  }
  // Does nothing when no harness exists, so TearDown may call it after an Open that failed early,
  // or twice. The harness is closed first and destroyed afterwards.
  void Close() {
    if (fHarness) fHarness->Close();
    fHarness.reset();
  }
  // Valid only between Open and Close; outside of them the pointer is null and must not be
  // dereferenced.
  TServiceTestServer& H() { return *fHarness; }
  // Gives a new service object on the root session at each call. Two successive calls in a test
  // therefore share nothing but the server, the session and the database, which is what the tests
  // of repeated runs rely on.
  Ref<TStorageService> Service() {
    return New<TStorageService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  Ref<ITransaction> Transaction() { return H().Root()->AcquireTransaction(); }

  // One letter and the number padded to 31 digits give 32 characters, the exact size of the
  // fixed-length ID columns, so values read back compare equal without trimming. Id('D', 1) is D,
  // thirty zeros and 1. IDs sort by letter first and then by number, which the expected row orders
  // use.
  static std::string Id(char letter, int n) { return std::string(1, letter) + fmt::format("{:031d}", n); }

  // The table as the storage has it; empty when it has none.
  Ref<ISchemaTableReader> ActualTable(const Ref<IStorage>& storage, const std::string& table) {
    // The probe is a class with nothing but a name. It limits the schema to that one table, and
    // Read then fills in what the database really has, so the answer does not depend on any class
    // definition registered with the server.
    const Ref<TDataClass> probe = New<TDataClass>(H().ServerRef());
    probe->SetName(table);
    const Ref<ISchema> schema = Transaction()->Schema(storage, Ref<IDataClass>(probe.get()));
    schema->Read();
    const Ref<ISchemaTablesReader> tables = Supports<ISchemaReader>(schema)->Tables();
    return tables->Count() > 0 ? tables->ByIndex(0) : nullptr;
  }
  // Names are put in upper case because databases differ in the case in which they report them.
  // The order is that of the table's columns, and tests compare it too.
  static std::vector<std::string> ColumnNames(const Ref<ISchemaTableReader>& table) {
    std::vector<std::string> names;
    const Ref<ISchemaFieldsReader> fields = table->Fields();
    for (int32_t i = 0; i < fields->Count(); ++i) names.push_back(AsciiUpperCase(fields->ByIndex(i)->Name()));
    return names;
  }
  // Lists the names of primary, unique and foreign keys alike, table by table in the order of the
  // entries.
  static std::vector<std::string> KeyNames(const Ref<ISchemaTablesReader>& tables) {
    std::vector<std::string> keys;
    for (int32_t t = 0; t < tables->Count(); ++t) {
      const Ref<ISchemaConstraintsReader> constraints = tables->ByIndex(t)->Constraints();
      for (int32_t i = 0; i < constraints->Count(); ++i) keys.push_back(constraints->ByIndex(i)->Name());
    }
    return keys;
  }

  // Reads all columns of all rows. The default order by ID makes row positions predictable; a
  // table without an ID column, such as SYS$GRANTEE_RELATION or SYS$CLASS_STORAGE, has to be read
  // with an empty orderBy, and its rows then come in no particular order.
  Ref<IData> Rows(const Ref<IStorage>& storage, const std::string& table, const std::string& orderBy = "ID") {
    const Ref<IQuery> query = Transaction()->Query({storage}, table, "", false);
    if (!orderBy.empty()) query->OrderBy(orderBy, "asc");
    const std::vector<Ref<IData>> found = query->Select(TArrayString{"*"});
    // Callers get an empty data object instead of null, so GetRecordsCount gives 0 and Column
    // gives an empty list without a check.
    return found.empty() || !found.front() ? New<TData>() : found.front();
  }
  // One text per row, in row order. A column that was not filled comes out as an empty text, which
  // is how the migration test recognizes rows without a version.
  static std::vector<std::string> Column(const Ref<IData>& data, const std::string& column) {
    std::vector<std::string> values;
    for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
      values.push_back(VarToStr(data->GetValueByName(row, column)));
    return values;
  }
  // Reads without an order, so it also works for tables that have no ID column.
  int Count(const Ref<IStorage>& storage, const std::string& table) {
    return Rows(storage, table, "")->GetRecordsCount();
  }

  // A root table R with the key, the record's class, creator and creation
  // date, and the version columns as a class that just became a document
  // class has them: not yet filled. Root classes of AddClass have the same
  // columns.
  void CreateRecordTable(const Ref<IStorage>& storage, const std::string& name, bool withVersionColumns) {
    // No class is passed, so the table is described by hand here and nothing reaches the database
    // before Write at the end.
    const Ref<ISchema> schema = Transaction()->Schema(storage, nullptr);
    const Ref<ISchemaTable> table = schema->AddCreateTable(name);
    table->AddField("ID", DataType::dtFixString, 32, 0, true, Variant());
    table->AddField("CLS", DataType::dtVarString, 31, 0, false, Variant());
    table->AddField("CUSR", DataType::dtFixString, 32, 0, false, Variant());
    table->AddField("CDAT", DataType::dtDateTime, 0, 0, false, Variant());
    if (withVersionColumns) {
      table->AddField("VER", DataType::dtFixString, 32, 0, false, Variant());
      table->AddField("VERC", DataType::dtFixString, 32, 0, false, Variant());
      table->AddField("VERD", DataType::dtDateTime, 0, 0, false, Variant());
      table->AddField("MAJOR", DataType::dtInteger, 0, 0, false, Variant());
      table->AddField("MINOR", DataType::dtInteger, 0, 0, false, Variant());
    }
    // The constraint name is derived from the table name, PK_DOCS for DOCS, so several record
    // tables can live in one storage. The companion tables need this key, because their foreign
    // keys refer to the record's ID.
    table->AddConstraint("PK_" + name, name, "ID", true, false, false, "", "",
                         TSchemaConstraintUpdateRule::scrUpdateNoAction,
                         TSchemaConstraintDeleteRule::scrDeleteNoAction);
    schema->Write();
  }
  // Registers a class with the server; the tests create its table separately where they need one.
  // Without a base the class is a root and brings the key and the record and version columns. With
  // a base it adds just NOTE, since the others come from the root.
  Ref<IDataClass> AddClass(const std::string& name, int32_t flags, const std::string& base = {}) {
    TClassDefinition definition;
    if (base.empty()) {
      definition.GetFields()
          ->Add("ID", "", "ID", TDataClassField::Kind::Data, DataType::dtFixString, Variant(), 32)
          ->SetMust(true);
      TServiceTestServer::AddField(definition, "CLS");
      TServiceTestServer::AddField(definition, "CUSR", DataType::dtFixString);
      TServiceTestServer::AddField(definition, "CDAT", DataType::dtDateTime);
      TServiceTestServer::AddField(definition, "VER", DataType::dtFixString);
      TServiceTestServer::AddField(definition, "VERC", DataType::dtFixString);
      TServiceTestServer::AddField(definition, "VERD", DataType::dtDateTime);
      TServiceTestServer::AddField(definition, "MAJOR", DataType::dtInteger);
      TServiceTestServer::AddField(definition, "MINOR", DataType::dtInteger);
    } else {
      TServiceTestServer::AddField(definition, "NOTE");
    }
    return H().AddClass(name, definition, flags, base);
  }
  // Fills creator and creation date but no version columns, which is the state of a record before
  // migration. Both values are needed later: the migration copies them into the first version and
  // fails on a record without them.
  void InsertRecord(const Ref<IStorage>& storage, const std::string& table, const std::string& id,
                    const std::string& cls, const std::string& creator) {
    H().Insert(storage, table,
               {{"ID", Variant(id)},
                {"CLS", Variant(cls)},
                {"CUSR", Variant(creator)},
                {"CDAT", Variant::FromDateTime(45000.5)}});
  }
  void InsertGrantee(const Ref<IStorage>& storage, const std::string& id, const std::string& name,
                     const std::string& enabled = "T", const std::string& pwd = {}) {
    // Eleven columns are always given, and PWD is the twelfth. Together they are the columns
    // Grantees compares, so a column added to the copy has to be added in both places. LANG is
    // left out of both.
    std::vector<TParameterRec> row{{"ID", Variant(id)},
                                   {"TYP", Variant(int32_t(1))},
                                   {"NAME", Variant(name)},
                                   {"LABEL", Variant("Label " + name)},
                                   {"DSDN", Variant("cn=" + name)},
                                   {"ENABLED", Variant(enabled)},
                                   {"DESCRIPTION", Variant("d")},
                                   {"OCCUPATION", Variant("o")},
                                   {"TITLE", Variant("t")},
                                   {"EMAIL", Variant(name + "@example.org")},
                                   {"LOCKPER", Variant(int32_t(7))}};
    // Without a password the column is not part of the insert at all, so the row takes what the
    // database puts there and not an empty text.
    if (!pwd.empty()) row.push_back({"PWD", Variant(pwd)});
    H().Insert(storage, "SYS$GRANTEE", row);
  }
  // Both IDs must belong to existing grantees, or the foreign keys of the relation table refuse
  // the row. Insert the grantees first.
  void InsertMembership(const Ref<IStorage>& storage, const std::string& member, const std::string& group) {
    H().Insert(storage, "SYS$GRANTEE_RELATION", {{"GRANTEE", Variant(member)}, {"GRANTEE_PARENT", Variant(group)}});
  }
  // Shortens each ID to its first two characters, so the membership of Id('A', 1) in Id('B', 1)
  // reads A0>B0. Grantees that differ only in a number below the leading digit would fall
  // together, so tests use a letter of its own for each grantee. A set is used because the rows
  // are read unordered.
  std::set<std::string> Memberships(const Ref<IStorage>& storage) {
    std::set<std::string> pairs;
    const Ref<IData> rows = Rows(storage, "SYS$GRANTEE_RELATION", "");
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      pairs.insert(VarToStr(rows->GetValueByName(row, "GRANTEE")).substr(0, 2) + ">" +
                   VarToStr(rows->GetValueByName(row, "GRANTEE_PARENT")).substr(0, 2));
    return pairs;
  }
  // Every copied column of every grantee, one text per row.
  std::vector<std::string> Grantees(const Ref<IStorage>& storage) {
    // The rows are ordered by ID and the fields of a row are joined with a bar, so two storages
    // can be compared with one vector comparison and a failure prints the differing row in full.
    std::vector<std::string> lines;
    const Ref<IData> rows = Rows(storage, "SYS$GRANTEE");
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row) {
      std::string line;
      for (const char* column : {"ID", "TYP", "NAME", "LABEL", "DSDN", "PWD", "ENABLED", "DESCRIPTION", "OCCUPATION",
                                 "TITLE", "EMAIL", "LOCKPER"})
        line += VarToStr(rows->GetValueByName(row, column)) + "|";
      lines.push_back(line);
    }
    return lines;
  }

  // ---------------------------------------------------------------------
  void CompanionRowsGoWithTheirRecord() {
    // Grantees come first because the access rows name one, and the record table comes before its
    // companions because they refer to its ID. The version columns are not needed here, as the
    // version rows are inserted directly.
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    Service()->GranteeSchema(storage)->Write();
    CreateRecordTable(storage, "DOCS", false);
    Service()->DocumentSchema(storage, "DOCS")->Write();
    Service()->AccessSchema(storage, "DOCS")->Write();
    InsertGrantee(storage, Id('G', 1), "reader");
    // Two complete records are set up so that the deletion of the first also shows that the second
    // keeps its rows in all three companion tables.
    for (int n = 1; n <= 2; ++n) {
      const std::string doc = Id('D', n), ver = Id('V', n);
      InsertRecord(storage, "DOCS", doc, "DOCS", Id('G', 1));
      H().Insert(storage, "DOCS$V",
                 {{"ID", Variant(doc)},
                  {"VER", Variant(ver)},
                  {"MAJOR", Variant(int32_t(1))},
                  {"MINOR", Variant(int32_t(0))},
                  {"VERC", Variant(Id('G', 1))},
                  {"VERCD", Variant::FromDateTime(45000.5)}});
      // The file row has an ID of its own and is tied to the record only through VER. For n = 1
      // the chain is record D1, version V1, file F1.
      H().Insert(storage, "DOCS$F",
                 {{"ID", Variant(Id('F', n))}, {"VER", Variant(ver)}, {"BUILD", Variant(int32_t(1))}});
      H().Insert(storage, "DOCS$A", {{"ID", Variant(doc)}, {"ACSUSR", Variant(Id('G', 1))}});
    }
    // Neither FLAG nor ACSSTAT was given in the inserts, so the zeros come from the column
    // defaults in the database.
    EXPECT_EQ(Column(Rows(storage, "DOCS$F"), "FLAG"), (std::vector<std::string>{"0", "0"})) << "the default";
    EXPECT_EQ(Column(Rows(storage, "DOCS$A"), "ACSSTAT"), (std::vector<std::string>{"0", "0"}));

    // Only the record itself is deleted. That its version, file and access rows vanish is the work
    // of the cascading foreign keys alone; a key without cascade would make the delete fail or
    // leave rows behind.
    Transaction()
        ->Query({storage}, "DOCS", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(Id('D', 1)), {})
        ->Delete();
    EXPECT_EQ(Column(Rows(storage, "DOCS$V"), "ID"), std::vector<std::string>{Id('D', 2)});
    EXPECT_EQ(Column(Rows(storage, "DOCS$F"), "ID"), std::vector<std::string>{Id('F', 2)}) << "through its version";
    EXPECT_EQ(Column(Rows(storage, "DOCS$A"), "ID"), std::vector<std::string>{Id('D', 2)});
  }

  void DocumentSchemaOfARootClassMigratesItsRowsOnce() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // The version columns have to exist in the record table, since the migration writes VER, MAJOR
    // and MINOR back into each record as well as adding the version rows.
    CreateRecordTable(storage, "DOCS", true);
    const Ref<IDataClass> docs = AddClass("DOCS", kDocument);
    for (int n = 1; n <= 3; ++n) InsertRecord(storage, "DOCS", Id('D', n), "DOCS", Id('U', n));
    // A row in the same table that belongs to another class. It must get neither a version row nor
    // version values, and since X sorts after D it is the last row in the lists below.
    InsertRecord(storage, "DOCS", Id('X', 1), "OTHER", Id('U', 9));

    // The second run meets tables that exist and records that already have a version. It must
    // succeed and leave the same three version rows, so the call can be repeated on a storage that
    // is already migrated.
    for (int run = 1; run <= 2; ++run) {
      EXPECT_EQ(ErrorOf([&] { Service()->DataClassDocumentSchema(docs, storage); }), "") << run;
      const Ref<IData> versions = Rows(storage, "DOCS$V");
      ASSERT_EQ(versions->GetRecordsCount(), 3) << run;
      EXPECT_EQ(Column(versions, "ID"), (std::vector<std::string>{Id('D', 1), Id('D', 2), Id('D', 3)}));
      EXPECT_EQ(Column(versions, "VER"), Column(versions, "ID")) << "a record is its own first version";
      EXPECT_EQ(Column(versions, "VERC"), (std::vector<std::string>{Id('U', 1), Id('U', 2), Id('U', 3)}));
      EXPECT_EQ(Column(versions, "MAJOR"), (std::vector<std::string>{"1", "1", "1"}));
      EXPECT_EQ(Column(versions, "MINOR"), (std::vector<std::string>{"0", "0", "0"}));
      const Ref<IData> records = Rows(storage, "DOCS");
      EXPECT_EQ(Column(records, "VER"), (std::vector<std::string>{Id('D', 1), Id('D', 2), Id('D', 3), ""}))
          << "the other class's row stays";
      EXPECT_EQ(Column(records, "MAJOR"), (std::vector<std::string>{"1", "1", "1", ""}));
    }
    EXPECT_TRUE(ActualTable(storage, "DOCS$F"));

    // A record without creator and date cannot become a version: the whole
    // migration is rolled back and the failure raised.
    H().Insert(storage, "DOCS", {{"ID", Variant(Id('D', 4))}, {"CLS", Variant("DOCS")}});
    // D4 has neither CUSR nor CDAT, so its version row cannot be written. Ordered by ID the
    // records are now D1, D2, D3, D4 and X1, which is why the expected VER values end in two empty
    // texts: one for the failed record and one for the other class's row.
    EXPECT_NE(ErrorOf([&] { Service()->DataClassDocumentSchema(docs, storage); }), "");
    EXPECT_EQ(Rows(storage, "DOCS$V")->GetRecordsCount(), 3);
    EXPECT_EQ(Column(Rows(storage, "DOCS"), "VER"),
              (std::vector<std::string>{Id('D', 1), Id('D', 2), Id('D', 3), "", ""}))
        << "the update of the new row is undone";
  }

  void DocumentSchemaNamesTheTablesAfterTheRoot() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // Below a document class: nothing.
    const Ref<IDataClass> docs = AddClass("DOCS", kDocument);
    const Ref<IDataClass> subDocs = AddClass("SUBDOCS", kDocument, "DOCS");
    Service()->DataClassDocumentSchema(subDocs, storage);
    Service()->DataClassDocumentSchema(AddClass("PLAIN", 0), storage);
    for (const char* table : {"DOCS$V", "SUBDOCS$V", "SUBDOCS$F", "PLAIN$V"})
      EXPECT_FALSE(ActualTable(storage, table)) << table;

    // Below a root that is no document class: the root's R$V and R$F.
    const Ref<IDataClass> root = AddClass("ROOTR", 0);
    const Ref<IDataClass> leaf = AddClass("LEAFD", kDocument, "ROOTR");
    // The root's table is created before the leaf's, because the leaf builds on it and the
    // companion tables refer to it.
    H().CreateTable(root, storage);
    H().CreateTable(leaf, storage);
    Service()->DataClassDocumentSchema(leaf, storage);
    for (const char* table : {"ROOTR$V", "ROOTR$F"}) EXPECT_TRUE(ActualTable(storage, table)) << table;
    for (const char* table : {"LEAFD$V", "LEAFD$F"}) EXPECT_FALSE(ActualTable(storage, table)) << table;
    EXPECT_EQ(ErrorOf([&] { Service()->DataClassDocumentSchema(leaf, storage); }), "") << "present tables stay";

    // The schema check has to look for the version table under the root's name too. If it looked
    // for LEAFD$V it would report a missing version table here. Findings of other kinds are
    // accepted.
    const Ref<ISchemaVerifies> findings = Transaction()->Schema(storage, leaf)->Verify();
    ASSERT_TRUE(findings);
    for (int32_t i = 0; i < findings->Count(); ++i)
      EXPECT_NE(findings->ByIndex(i)->Kind(), TSchemaVerifyError::mdvMissingVersionTable)
          << findings->ByIndex(i)->Description();
  }

  void AccessSchemaFollowsTheFlagOfTheClassItself() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // The access table refers to grantees through ACSUSR, so the grantee table has to be in the
    // storage before it.
    Service()->GranteeSchema(storage)->Write();
    const Ref<IDataClass> root = AddClass("ROOTM", 0);
    const Ref<IDataClass> watched = AddClass("WATCHED", kMonitored, "ROOTM");
    H().CreateTable(root, storage);
    // The flag is read from the class that is passed, while the table name comes from its root:
    // WATCHED has the flag and ROOTM$A is created.
    Service()->DataClassAccessSchema(watched, storage);
    EXPECT_TRUE(ActualTable(storage, "ROOTM$A"));
    EXPECT_FALSE(ActualTable(storage, "WATCHED$A"));
    EXPECT_EQ(ErrorOf([&] { Service()->DataClassAccessSchema(watched, storage); }), "") << "present table stays";

    // The reverse case: the root has the flag and the child does not. A call for the child creates
    // nothing, so the flag is not taken over from the root.
    const Ref<IDataClass> flaggedRoot = AddClass("FLAGGED", kMonitored);
    const Ref<IDataClass> child = AddClass("CHILD", 0, "FLAGGED");
    H().CreateTable(flaggedRoot, storage);
    Service()->DataClassAccessSchema(child, storage);
    EXPECT_FALSE(ActualTable(storage, "FLAGGED$A")) << "the child has no flag";
  }

  // The system tables in the order SystemSchema adds them.
  static std::vector<std::string> SystemTables() {
    return {"SYS$META",       "SYS$GRANTEE",     "SYS$GRANTEE_RELATION", "SYS$GRANTEE_RIGHTS", "SYS$ACL",
            "SYS$STORAGE",    "SYS$DATA",        "SYS$DATA$V",           "SYS$DATA$F",         "SYS$DATA$A",
            "SYS$BINARIES",   "SYS$NOTE",        "SYS$CLASS",            "SYS$DEPENDENCY",     "SYS$CLASS_STORAGE",
            "SYS$GENERATOR",  "SYS$LOCAL",       "SYS$VIEWER",           "SYS$APP",            "SYS$ICON",
            "SYS$CERT",       "SYS$OCR",         "SYS$SCHEDULER",        "SYS$NOTF"};
  }
  // Keeps the order of the entries, so a comparison with SystemTables checks the order along with
  // the names.
  static std::vector<std::string> TableNames(const Ref<ISchemaTablesReader>& tables) {
    std::vector<std::string> names;
    for (int32_t t = 0; t < tables->Count(); ++t) names.push_back(tables->ByIndex(t)->TableName());
    return names;
  }
  // "name kind columns" per key, "name columns" per index, over all tables.
  static std::vector<std::string> KeyTexts(const Ref<ISchemaTablesReader>& tables) {
    std::vector<std::string> texts;
    for (int32_t t = 0; t < tables->Count(); ++t) {
      const Ref<ISchemaConstraintsReader> keys = tables->ByIndex(t)->Constraints();
      for (int32_t i = 0; i < keys->Count(); ++i) {
        const Ref<ISchemaConstraintReader> k = keys->ByIndex(i);
        texts.push_back(fmt::format("{} {} {}", k->Name(), k->IsPrimaryKey() ? "PK" : k->IsForeignKey() ? "FK" : "UK",
                                    k->FieldName()) +
                        (k->IsForeignKey() ? fmt::format(" {}.{} {}", k->RefTableName(), k->RefFieldName(),
                                                         k->DeleteRule() == TSchemaConstraintDeleteRule::scrDeleteCascade
                                                             ? "cascade"
                                                             : "no action")
                                           : std::string()));
      }
    }
    return texts;
  }
  // Indices are only counted and not listed, because the tests need to know no more than whether a
  // pass brings any.
  static int IndexCount(const Ref<ISchemaTablesReader>& tables) {
    int count = 0;
    for (int32_t t = 0; t < tables->Count(); ++t) count += tables->ByIndex(t)->Indices()->Count();
    return count;
  }
  // Picks key texts by the two characters after the first space. For "PK_META PK NAME" that is PK,
  // so the kind is taken from the key itself and not from the start of its name. The order of the
  // input is kept.
  static std::vector<std::string> Filtered(const std::vector<std::string>& texts, const std::set<std::string>& kinds) {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
      const size_t at = text.find(' ');
      if (kinds.count(text.substr(at + 1, 2))) out.push_back(text);
    }
    return out;
  }
  // The expected keys in table order and, within a table, in the order in which they are added.
  // They are 24 primary keys, one per table, 5 unique and 20 foreign keys, 49 in all. The
  // comparison is by text, so the blank after the comma in "CLS, STORAGE" counts.
  static std::vector<std::string> AllSystemKeys() {
    return {"PK_META PK NAME",
            "PK_GRANTEE PK ID",
            "UK_GRANTEE_NAME UK NAME",
            "PK_GRANTEE_RELATION PK GRANTEE,GRANTEE_PARENT",
            "FK_GRANTEE_RELATION FK GRANTEE SYS$GRANTEE.ID cascade",
            "FK_GRANTEE_RELATION_PARENT FK GRANTEE_PARENT SYS$GRANTEE.ID cascade",
            "PK_GRANTEE_RIGHTS PK GRANTEE,ID",
            "FK_GRANTEE_RIGHTS_TO_GRANTEE FK GRANTEE SYS$GRANTEE.ID cascade",
            "PK_ACL PK ID",
            "PK_STORAGE PK ID",
            "PK_DATA PK ID",
            "FK_DATA_CUSR FK CUSR SYS$GRANTEE.ID no action",
            "FK_DATA_MUSR FK MUSR SYS$GRANTEE.ID no action",
            "FK_DATA_OUSR FK OUSR SYS$GRANTEE.ID no action",
            "PK_SYSDATAV PK VER",
            "FK_SYSDATAV FK ID SYS$DATA.ID cascade",
            "PK_SYSDATAF PK ID,VER",
            "FK_SYSDATAF FK VER SYS$DATA$V.VER cascade",
            "PK_SYSDATAA PK ID,ACSUSR",
            "FK_SYSDATAA FK ID SYS$DATA.ID cascade",
            "FK_SYSDATAA_USR FK ACSUSR SYS$GRANTEE.ID no action",
            "PK_BINARIES PK ID,TYP",
            "FK_BINARIES FK ID SYS$DATA.ID cascade",
            "PK_NOTE PK ID,DAT",
            "PK_CLASS PK ID",
            "FK_CLASS FK ID SYS$DATA.ID cascade",
            "FK_CLASS_BASE FK BASE SYS$CLASS.NAME no action",
            "UK_CLASS_NAME UK NAME",
            "PK_DEPENDENCY PK CLASS_NAME, FIELD_NAME",
            "FK_DEPENDENCY_CLASS FK CLASS_NAME SYS$CLASS.NAME cascade",
            "FK_DEPENDENCY_REF_CLASS FK REF_CLASS_NAME SYS$CLASS.NAME no action",
            "PK_CLASS_STORAGE PK CLS, STORAGE",
            "FK_CLASS_STORAGE_CLASS FK CLS SYS$CLASS.ID cascade",
            "FK_CLASS_STORAGE_STORAGE FK STORAGE SYS$STORAGE.ID no action",
            "PK_GENERATOR PK ID",
            "UK_GENERATOR_NAME UK NAME",
            "PK_LOCAL PK ID",
            "PK_VIEWER PK ID",
            "PK_APP PK ID",
            "UK_APP_NAME UK NAME",
            "FK_APP FK ID SYS$DATA.ID cascade",
            "FK_APP_BASE FK BASE SYS$APP.NAME no action",
            "FK_APP_PARENT FK PARENT SYS$APP.ID no action",
            "PK_ICON PK ID",
            "UK_ICON_NAME UK NAME",
            "PK_CERT PK ID",
            "PK_OCR PK ID",
            "PK_SCHEDULER PK ID",
            "PK_NOTF PK ID"};
  }

  void SystemSchemaEntriesFollowTheKinds() {
    using enum TSchemaKind;
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // The entries are only built and inspected; no Write follows in this test. The storage stays
    // empty, so each call starts from the same state and the calls do not influence each other.
    const auto reader = [&](TSchemaKinds kinds) { return Supports<ISchemaReader>(Service()->SystemSchema(storage, kinds)); };

    // The table pass gives entries to create, with columns but without keys or indices. Keys can
    // wait because a later pass adds them once all tables exist.
    const Ref<ISchemaReader> tables = reader({sdkTable});
    EXPECT_EQ(TableNames(tables->TablesCreate()), SystemTables());
    EXPECT_EQ(tables->TablesAlter()->Count(), 0);
    EXPECT_TRUE(KeyTexts(tables->TablesCreate()).empty());
    EXPECT_EQ(IndexCount(tables->TablesCreate()), 0);
    const std::vector<std::string> order = SystemTables();
    // Finds an entry through its place in the expected order, so it relies on the comparison of
    // names above having held. The name must be one of SystemTables, otherwise the index lies
    // behind the last entry.
    const auto created = [&](const std::string& name) {
      return tables->TablesCreate()->ByIndex(
          static_cast<int32_t>(std::find(order.begin(), order.end(), name) - order.begin()));
    };
    EXPECT_EQ(ColumnNames(created("SYS$CLASS")), (std::vector<std::string>{"NAME", "BASE", "LABEL", "FLAGS", "ID"}));
    EXPECT_EQ(ColumnNames(created("SYS$META")), (std::vector<std::string>{"NAME", "VAL"}));
    EXPECT_EQ(ColumnNames(created("SYS$BINARIES")), (std::vector<std::string>{"ID", "TYP", "BIN"}));
    EXPECT_EQ(ColumnNames(created("SYS$CLASS_STORAGE")),
              (std::vector<std::string>{"CLS", "STORAGE", "ACTV", "STATE", "VERIFY"}));
    for (const char* name : {"SYS$VIEWER", "SYS$APP", "SYS$CERT", "SYS$OCR", "SYS$SCHEDULER", "SYS$NOTF"})
      EXPECT_EQ(ColumnNames(created(name)).back(), "ID") << name;
    EXPECT_EQ(ColumnNames(created("SYS$STORAGE")).size(), 24u);
    // Index 2 is ACTV, the third column of SYS$CLASS_STORAGE. It is mandatory with the default T,
    // so an attachment inserted without it counts as T.
    const Ref<ISchemaFieldReader> active = created("SYS$CLASS_STORAGE")->Fields()->ByIndex(2);
    EXPECT_TRUE(active->IsMust());
    EXPECT_EQ(VarToStr(active->Default()), "T");

    // Each case gives the kinds asked for, the key kinds expected and whether indices are
    // expected. sdkConstraints stands for the three key kinds together but brings no indices, and
    // no kinds at all still give the entries, though empty ones.
    const struct {
      TSchemaKinds kinds;
      std::set<std::string> keyKinds;
      bool indices;
    } cases[] = {
        {{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices}, {"PK", "UK"}, true},
        {{sdkForeignKeys}, {"FK"}, false},
        {{sdkConstraints}, {"PK", "FK", "UK"}, false},
        {{}, {}, false},
    };
    for (const auto& c : cases) {
      const Ref<ISchemaReader> r = reader(c.kinds);
      // Without sdkTable the tables are taken as present: all 24 appear as entries to alter, none
      // to create, and none of them carries a column.
      const Ref<ISchemaTablesReader> alter = r->TablesAlter();
      EXPECT_EQ(r->TablesCreate()->Count(), 0);
      EXPECT_EQ(TableNames(alter), SystemTables());
      for (int32_t t = 0; t < alter->Count(); ++t) EXPECT_EQ(alter->ByIndex(t)->Fields()->Count(), 0);
      EXPECT_EQ(KeyTexts(alter), Filtered(AllSystemKeys(), c.keyKinds));
      EXPECT_EQ(IndexCount(alter) > 0, c.indices) << "the file table's indices";
    }
    // With foreign keys alone a table without any still has its entry. The eleven tables listed
    // here are exactly those that have at least one foreign key in AllSystemKeys.
    const Ref<ISchemaTablesReader> foreign = reader({sdkForeignKeys})->TablesAlter();
    for (int32_t t = 0; t < foreign->Count(); ++t) {
      const std::string name = foreign->ByIndex(t)->TableName();
      const bool hasKeys = std::set<std::string>{"SYS$GRANTEE_RELATION", "SYS$GRANTEE_RIGHTS", "SYS$DATA",
                                                 "SYS$DATA$V", "SYS$DATA$F", "SYS$DATA$A", "SYS$BINARIES",
                                                 "SYS$CLASS", "SYS$DEPENDENCY", "SYS$CLASS_STORAGE", "SYS$APP"}
                                .count(name) > 0;
      EXPECT_EQ(foreign->ByIndex(t)->Constraints()->Count() > 0, hasKeys) << name;
    }
  }

  void SystemSchemaPassesBuildTheSystemTables() {
    using enum TSchemaKind;
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // The order of the three passes is needed. Keys and indices require the tables, and a foreign
    // key requires the primary or unique key it refers to: FK_CLASS_BASE, for example, points to
    // SYS$CLASS.NAME and so needs UK_CLASS_NAME from the second pass.
    Service()->SystemSchema(storage, {sdkTable})->Write();
    Service()->SystemSchema(storage, {sdkPrimaryKeys, sdkUniqueKeys, sdkIndices})->Write();
    Service()->SystemSchema(storage, {sdkForeignKeys})->Write();
    for (const std::string& table : SystemTables()) EXPECT_TRUE(ActualTable(storage, table)) << table;

    const Ref<ISchemaTableReader> attachments = ActualTable(storage, "SYS$CLASS_STORAGE");
    ASSERT_TRUE(attachments);
    const Ref<ISchemaFieldsReader> fields = attachments->Fields();
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const Ref<ISchemaFieldReader> f = fields->ByIndex(i);
      const std::string name = AsciiUpperCase(f->Name());
      // ACTV refuses null, while STATE and VERIFY accept it. The attachment inserted below gives
      // only CLS and STORAGE and depends on both.
      if (name == "ACTV") {
        EXPECT_TRUE(f->IsMust());
      }
      if (name == "STATE" || name == "VERIFY") {
        EXPECT_FALSE(f->IsMust()) << name;
      }
    }

    // A record of the class table and its stored definition go with it.
    const std::string user = Id('U', 1);
    const std::string id = Id('C', 1);
    // Each row is inserted after those it refers to: the grantee before the record it created, the
    // SYS$DATA record before its class and binary rows, and class and storage before the
    // attachment between them.
    H().Insert(storage, "SYS$GRANTEE", {{"ID", Variant(user)}, {"TYP", Variant(int32_t(0))}, {"NAME", Variant("u")}});
    H().Insert(storage, "SYS$DATA", {{"ID", Variant(id)}, {"CLS", Variant("SYS$CLASS")}, {"CUSR", Variant(user)}});
    H().Insert(storage, "SYS$CLASS", {{"ID", Variant(id)}, {"NAME", Variant("C1")}});
    H().Insert(storage, "SYS$BINARIES", {{"ID", Variant(id)}, {"TYP", Variant(int32_t(0))}, {"BIN", Variant("<x/>")}});
    H().Insert(storage, "SYS$STORAGE",
               {{"ID", Variant(Id('S', 1))}, {"TYP", Variant("FIREBIRD")}, {"NAME", Variant("main")}});
    H().Insert(storage, "SYS$CLASS_STORAGE", {{"CLS", Variant(id)}, {"STORAGE", Variant(Id('S', 1))}});
    EXPECT_EQ(Column(Rows(storage, "SYS$CLASS_STORAGE", ""), "ACTV"), std::vector<std::string>{"T"}) << "the default";
    // One delete runs through two levels. FK_BINARIES and FK_CLASS cascade from SYS$DATA, and
    // FK_CLASS_STORAGE_CLASS then cascades from the class row to its attachment.
    Transaction()
        ->Query({storage}, "SYS$DATA", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(id), {})
        ->Delete();
    EXPECT_EQ(Count(storage, "SYS$BINARIES"), 0);
    EXPECT_EQ(Count(storage, "SYS$CLASS"), 0);
    EXPECT_EQ(Count(storage, "SYS$CLASS_STORAGE"), 0);

    // A second first pass leaves out the grantee group and keeps the rest.
    const Ref<ISchemaReader> again = Supports<ISchemaReader>(Service()->SystemSchema(storage, {sdkTable}));
    std::vector<std::string> withoutGrantees = SystemTables();
    // Erases positions 1 to 4, that is SYS$GRANTEE, its relation and rights tables and SYS$ACL.
    // The end position 5 is not erased, so SYS$META is followed by SYS$STORAGE, and 20 of the 24
    // names remain.
    withoutGrantees.erase(withoutGrantees.begin() + 1, withoutGrantees.begin() + 5);
    EXPECT_EQ(TableNames(again->TablesCreate()), withoutGrantees);
  }

  void SystemSchemaFailsWholeOnAMissingFile() {
    using enum TSchemaKind;
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    // SYS$ICON comes late in the list, so many entries have been prepared by the time its
    // definition file is found missing.
    std::filesystem::remove(Environment().ApplicationDir() + "$icon.def");
    // The error has to name the file. It is raised while the schema is being built, before a
    // Write, and so not even the first tables of the list exist afterwards.
    EXPECT_NE(ErrorOf([&] { Service()->SystemSchema(storage, {sdkTable}); }).find("$icon.def"), std::string::npos)
        << ErrorOf([&] { Service()->SystemSchema(storage, {sdkTable}); });
    EXPECT_FALSE(ActualTable(storage, "SYS$META"));
    EXPECT_FALSE(ActualTable(storage, "SYS$GRANTEE"));
  }

  void GranteeSchemaCreatesTheGroupOnce() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<ISchema> schema = Service()->GranteeSchema(storage);
    const Ref<ISchemaReader> reader = Supports<ISchemaReader>(schema);
    // On an empty storage the group comes complete in a single schema, tables and keys together,
    // unlike the system schema with its separate passes. The order of the names is that of the
    // four tables.
    EXPECT_EQ(KeyNames(reader->TablesCreate()),
              (std::vector<std::string>{"PK_GRANTEE", "UK_GRANTEE_NAME", "PK_GRANTEE_RELATION", "FK_GRANTEE_RELATION",
                                        "FK_GRANTEE_RELATION_PARENT", "PK_GRANTEE_RIGHTS",
                                        "FK_GRANTEE_RIGHTS_TO_GRANTEE", "PK_ACL"}));
    schema->Write();
    const Ref<ISchemaTableReader> grantees = ActualTable(storage, "SYS$GRANTEE");
    ASSERT_TRUE(grantees);
    EXPECT_EQ(ColumnNames(grantees),
              (std::vector<std::string>{"ID", "TYP", "NAME", "LABEL", "DSDN", "ENABLED", "DESCRIPTION", "OCCUPATION",
                                        "TITLE", "EMAIL", "LOCKPER", "LANG", "PWD"}));
    // Index 12 is PWD, the last of the 13 columns. It has to hold a complete encoded hash; the
    // longest one in these tests has 110 characters.
    EXPECT_EQ(grantees->Fields()->ByIndex(12)->Size(), 128);
    for (const char* table : {"SYS$GRANTEE_RELATION", "SYS$GRANTEE_RIGHTS", "SYS$ACL"})
      EXPECT_TRUE(ActualTable(storage, table)) << table;
    // The rights view finds a record's rights by its ID.
    const Ref<ISchemaTableReader> rights = ActualTable(storage, "SYS$GRANTEE_RIGHTS");
    ASSERT_TRUE(rights);
    std::vector<std::string> indices;
    // An index on exactly one column is written as its name and that column, and an index on
    // several columns gets dots instead. The expected text can thus match only an index on ID
    // alone.
    for (int32_t i = 0; i < rights->Indices()->Count(); ++i) {
      const Ref<ISchemaIndexReader> index = rights->Indices()->ByIndex(i);
      const TArrayString fields = index->Fields();
      indices.push_back(index->Name() + " " + (fields.size() == 1 ? AsciiUpperCase(fields.front()) : "..."));
    }
    EXPECT_NE(std::find(indices.begin(), indices.end(), "IX_GRANTEE_RIGHTS_ID ID"), indices.end())
        << ::testing::PrintToString(indices);

    // The keys hold: a second grantee of one name and a membership of an
    // unknown grantee are refused.
    InsertGrantee(storage, Id('G', 1), "one");
    // UK_GRANTEE_NAME refuses the second "one" although its ID is new. In the next line the
    // missing member G9 violates the foreign key, while the group G1 exists.
    EXPECT_NE(ErrorOf([&] { InsertGrantee(storage, Id('G', 2), "one"); }), "");
    EXPECT_NE(ErrorOf([&] { InsertMembership(storage, Id('G', 9), Id('G', 1)); }), "");

    // With the tables in place the schema has no entries at all, neither to create nor to alter,
    // so writing it again would change nothing.
    const Ref<ISchemaReader> again = Supports<ISchemaReader>(Service()->GranteeSchema(storage));
    EXPECT_EQ(again->TablesCreate()->Count() + again->TablesAlter()->Count(), 0);

    // Foreign keys alone: three keys, on entries to alter.
    const Ref<ISchema> foreign = Transaction()->Schema(storage, nullptr);
    // The internal method adds its entries to a schema the caller supplies and does so although
    // the tables exist, where GranteeSchema has just given none. That lets the system schema ask
    // for the foreign keys in a later pass.
    Service()->InternalGranteeSchema(foreign, storage, {TSchemaKind::sdkForeignKeys});
    const Ref<ISchemaReader> foreignReader = Supports<ISchemaReader>(foreign);
    EXPECT_EQ(foreignReader->TablesCreate()->Count(), 0);
    EXPECT_EQ(KeyNames(foreignReader->TablesAlter()),
              (std::vector<std::string>{"FK_GRANTEE_RELATION", "FK_GRANTEE_RELATION_PARENT",
                                        "FK_GRANTEE_RIGHTS_TO_GRANTEE"}));
  }

  void GranteeSchemaIsEmptyWhereTheGranteeTableExists() {
    const Ref<IStorage> storage = H().NewStorage("MAIN");
    const Ref<ISchema> only = Transaction()->Schema(storage, nullptr);
    // Only the table itself is made, without keys and without the rest of the group, to have a
    // storage in which the group is incomplete.
    Service()->Schema_AddTable(only, "SYS$GRANTEE", Environment().ApplicationDir() + "$grantee.def",
                               {TSchemaKind::sdkTable});
    only->Write();
    const Ref<ISchemaReader> reader = Supports<ISchemaReader>(Service()->GranteeSchema(storage));
    // The presence of SYS$GRANTEE alone decides for the whole group. The relation, rights and
    // SYS$ACL tables are not added although they are missing.
    EXPECT_EQ(reader->TablesCreate()->Count() + reader->TablesAlter()->Count(), 0);
    EXPECT_FALSE(ActualTable(storage, "SYS$ACL"));
  }

  void SyncBringsTheReplicaInLineWithTheSystemStorage() {
    const Ref<IStorage> system = H().NewStorage("SYSTEM");
    const Ref<IStorage> replica = H().NewStorage("REPLICA");
    for (const Ref<IStorage>& storage : {system, replica}) Service()->GranteeSchema(storage)->Write();
    // Prefix and filler give 107 characters, and 110 for the changed value below, so both fit the
    // 128 of PWD. A value cut short on its way to the replica would fail the comparison.
    const std::string hash(97, 'h');
    InsertGrantee(system, Id('A', 1), "alice", "T", "$argon2id$" + hash);
    InsertGrantee(system, Id('B', 1), "staff");
    for (const auto& [member, group] : {std::pair{'A', 'A'}, {'A', 'B'}, {'B', 'B'}})
      InsertMembership(system, Id(member, 1), Id(group, 1));
    // A grantee that exists only in the replica, with a membership of its own. It has to survive
    // each of the following calls.
    InsertGrantee(replica, Id('R', 1), "local");
    InsertMembership(replica, Id('R', 1), Id('R', 1));

    Service()->SyncStorageGrantees(replica);
    // Ordered by ID the replica holds A1, B1 and R1. The first two rows must equal the system
    // storage's rows, and the third is the local grantee.
    std::vector<std::string> expected = Grantees(system);
    const std::vector<std::string> local = Grantees(replica);
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(local.begin(), local.begin() + 2), expected) << "the twelve columns";
    EXPECT_EQ(Memberships(replica), (std::set<std::string>{"A0>A0", "A0>B0", "B0>B0", "R0>R0"}));

    // Changes and a dropped membership reach the replica; the replica's own
    // grantee stays with its membership.
    Transaction()
        ->Query({system}, "SYS$GRANTEE", "", false)
        ->Where("ID", TConditionOperator::coEqual, Variant(Id('A', 1)), {})
        ->Update(std::vector<TParameterRec>{{"ENABLED", Variant("F")}, {"PWD", Variant("$argon2id$new" + hash)}});
    Transaction()
        ->Query({system}, "SYS$GRANTEE_RELATION", "", false)
        ->Where("GRANTEE", TConditionOperator::coEqual, Variant(Id('A', 1)), {})
        ->And("GRANTEE_PARENT", TConditionOperator::coEqual, Variant(Id('B', 1)), {})
        ->Delete();
    Service()->SyncStorageGrantees(replica);
    // Holds all rows of the replica; alice is the first because A1 sorts first, so front() gives
    // her values.
    const Ref<IData> alice = Rows(replica, "SYS$GRANTEE");
    EXPECT_EQ(Column(alice, "ENABLED").front(), "F");
    EXPECT_EQ(Column(alice, "PWD").front(), "$argon2id$new" + hash);
    EXPECT_EQ(Column(alice, "NAME"), (std::vector<std::string>{"alice", "staff", "local"}));
    EXPECT_EQ(Memberships(replica), (std::set<std::string>{"A0>A0", "B0>B0", "R0>R0"}));

    // A source name held there under another ID fails the whole call.
    InsertGrantee(system, Id('C', 1), "carol");
    InsertGrantee(system, Id('D', 1), "local");
    InsertMembership(system, Id('C', 1), Id('C', 1));
    EXPECT_NE(ErrorOf([&] { Service()->SyncStorageGrantees(replica); }), "");
    EXPECT_EQ(Column(Rows(replica, "SYS$GRANTEE"), "NAME"), (std::vector<std::string>{"alice", "staff", "local"}))
        << "carol was not kept";
    EXPECT_EQ(Memberships(replica), (std::set<std::string>{"A0>A0", "B0>B0", "R0>R0"}));

    // Against the system storage itself nothing changes.
    expected = Grantees(system);
    const std::set<std::string> memberships = Memberships(system);
    Service()->SyncStorageGrantees(system);
    EXPECT_EQ(Grantees(system), expected);
    EXPECT_EQ(Memberships(system), memberships);
  }

  void StoragesReadGivesTheRowsAndTheAttachments() {
    const Ref<IStorage> system = H().NewStorage("SYSTEM");
    // Small tables with three columns are enough here, because the reads are checked only for the
    // columns these tables have. No keys are needed either.
    H().CreatePlainTable(system, "SYS$STORAGE", {"ID", "TYP", "NAME"});
    H().CreatePlainTable(system, "SYS$CLASS_STORAGE", {"CLS", "STORAGE", "ACTV"});
    H().Insert(system, "SYS$STORAGE", {{"ID", Variant(Id('S', 1))}, {"TYP", Variant("W")}, {"NAME", Variant("one")}});
    H().Insert(system, "SYS$STORAGE", {{"ID", Variant(Id('S', 2))}, {"TYP", Variant("A")}, {"NAME", Variant("two")}});
    H().Insert(system, "SYS$STORAGE", {{"ID", Variant(Id('S', 3))}, {"TYP", Variant("W")}, {"NAME", Variant("bare")}});
    // Class C is attached to storages one and two, class K to one, and the storage "bare" to none.
    // This tells the read by class, the read of all attachments and the read of all storages
    // apart.
    for (const auto& [cls, storage] : {std::pair{'C', 1}, {'C', 2}, {'K', 1}})
      H().Insert(system, "SYS$CLASS_STORAGE",
                 {{"CLS", Variant(Id(cls, 1))}, {"STORAGE", Variant(Id('S', storage))}, {"ACTV", Variant("T")}});

    const Ref<IData> storages = Service()->StoragesRead();
    // The names are sorted before the comparison because the test expects no order from the read.
    std::vector<std::string> names = Column(storages, "NAME");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bare", "one", "two"}));
    EXPECT_EQ(storages->GetFieldsCount(), 3);

    // Turns each joined row into class letter, storage name and storage type, such as C>one>W.
    // Name and type come from SYS$STORAGE and the class from SYS$CLASS_STORAGE, so a wrong join
    // shows up as a wrong pair.
    const auto attachments = [](const Ref<IData>& data) {
      std::set<std::string> pairs;
      for (int32_t row = 0; row < data->GetRecordsCount(); ++row)
        pairs.insert(VarToStr(data->GetValueByName(row, "CLS")).substr(0, 1) + ">" +
                     VarToStr(data->GetValueByName(row, "NAME")) + ">" + VarToStr(data->GetValueByName(row, "TYP")));
      return pairs;
    };
    // With a class ID the result has one row per attachment of that class. Without one,
    // StoragesRead above gives the storages themselves, including "bare".
    EXPECT_EQ(attachments(Service()->StoragesRead(Id('C', 1))), (std::set<std::string>{"C>one>W", "C>two>A"}));
    EXPECT_EQ(attachments(Service()->DataClassStoragesRead()), (std::set<std::string>{"C>one>W", "C>two>A", "K>one>W"}))
        << "a storage without attachments is left out";
    // An unknown class gives a result without rows, not null and not an error.
    EXPECT_EQ(Service()->StoragesRead(Id('Z', 1))->GetRecordsCount(), 0);
  }

 private:
  // Owned here and set only between Open and Close. The services, sessions and storages of a test
  // all come from it, so none of them should be kept beyond Close.
  std::unique_ptr<TServiceTestServer> fHarness;
};

// The test and the method share one name. Inside the body the name refers to the method inherited
// from TStorageServiceTests, which is reachable there because the class that TEST_F generates
// derives from the fixture.
#define KZ_STORAGE_SERVICE_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }
// The list of tests each database runs. A new test method has to be added here as well; without an
// entry it compiles but does not run on any database. Expand it once per fixture, since a second
// expansion would define the same test classes again.
#define KZ_STORAGE_SERVICE_TESTS(fixture)                                          \
  KZ_STORAGE_SERVICE_TEST(fixture, CompanionRowsGoWithTheirRecord)                 \
  KZ_STORAGE_SERVICE_TEST(fixture, DocumentSchemaOfARootClassMigratesItsRowsOnce)  \
  KZ_STORAGE_SERVICE_TEST(fixture, DocumentSchemaNamesTheTablesAfterTheRoot)       \
  KZ_STORAGE_SERVICE_TEST(fixture, AccessSchemaFollowsTheFlagOfTheClassItself)     \
  KZ_STORAGE_SERVICE_TEST(fixture, GranteeSchemaCreatesTheGroupOnce)               \
  KZ_STORAGE_SERVICE_TEST(fixture, GranteeSchemaIsEmptyWhereTheGranteeTableExists) \
  KZ_STORAGE_SERVICE_TEST(fixture, SyncBringsTheReplicaInLineWithTheSystemStorage) \
  KZ_STORAGE_SERVICE_TEST(fixture, StoragesReadGivesTheRowsAndTheAttachments)     \
  KZ_STORAGE_SERVICE_TEST(fixture, SystemSchemaEntriesFollowTheKinds)              \
  KZ_STORAGE_SERVICE_TEST(fixture, SystemSchemaPassesBuildTheSystemTables)         \
  KZ_STORAGE_SERVICE_TEST(fixture, SystemSchemaFailsWholeOnAMissingFile)

}  // namespace kz::testing
