// The storage service's verification and rebuild of a class's tables, and
// the data-class service's dependency rows, on real databases, written once
// and run on every database: a fixture derives from its database's test
// base and from TSchemaRebuildTests (whose Open and Close it calls, as for
// TStorageServiceTests) and expands KZ_SCHEMA_REBUILD_TESTS(fixture).
// Test-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Common.DateUtils.h"
#include "Common.Log.h"
#include "FakeLog.h"
#include "PrivateTestRoots.h"
#include "ProcessLog.h"
#include "Server.Service.DataClass.h"
#include "StorageServiceTests.h"

namespace kz::testing {

// The storage service with its verification replaced by `Verify`.
class TScriptedVerificationService final : public TStorageService {
 public:
  using TStorageService::TStorageService;
  // Must be set before the service verifies anything: calling an empty std::function raises
  // std::bad_function_call.
  std::function<Ref<ISchemaVerifies>(const Ref<ISchema>&)> Verify;

 protected:
  // Only the check itself is replaced. Recording the state and filling the messages stay the real
  // service's work, which is what the tests look at.
  Ref<ISchemaVerifies> RunVerification(const Ref<ISchema>& schema) override { return Verify(schema); }
};

// Puts a class DOCS with a table, an index and an attachment row on the storage MAIN, then lets
// the storage service verify or rebuild it and compares what the database, the export folder and
// the logs hold afterwards. The rebuild tests use a service with a fixed clock and a private home
// folder, so export file names are known in advance. The dependency tests first create their own
// system tables through DependencyService and then go through the data-class service. Open must
// run before any of it, as it sets the storage and the home folder.
class TSchemaRebuildTests : public TStorageServiceTests {
 protected:
  // 2025-02-03 14:05:30 UTC.
  static TDateTime RebuildTime() { return EncodeDateTime({2025, 2, 3, 14, 5, 30, 0}); }
  // The class name and RebuildTime as day.month.year-hour.minute, so 2025-02-03 14:05:30 gives
  // 03.02.25-14.05. The seconds are not in the name, so two rebuilds within a minute ask for the
  // same one.
  static constexpr const char* kFirstExport = "DOCS_03.02.25-14.05.xml";

  void Open(TServiceTestServer::StorageFactory newStorage) {
    TStorageServiceTests::Open(std::move(newStorage));
    // The private root is shared by all tests of the program, so the folder is emptied here. An
    // export left by an earlier test would change the names of the next ones. SetPrivateTestRoots
    // must have run, or the path would be relative to the working folder.
    fHome = PrivateTestRoot() + "rebuild-home/";
    std::filesystem::remove_all(fHome);
    fStorage = H().NewStorage("MAIN");
    // The attachment rows refer to the storage by its ID, so it needs one before any class is
    // attached. The cast to a reference raises std::bad_cast for any other storage type.
    dynamic_cast<TStorage&>(*fStorage).SetID(Id('S', 1));
    CreateAttachmentTable(fStorage);
  }

  // SYS$CLASS_STORAGE as the system tables have it.
  void CreateAttachmentTable(const Ref<IStorage>& storage) {
    const Ref<ISchema> schema = Transaction()->Schema(storage, nullptr);
    const Ref<ISchemaTable> table = schema->AddCreateTable("SYS$CLASS_STORAGE");
    table->AddField("CLS", DataType::dtFixString, 32, 0, true, Variant());
    table->AddField("STORAGE", DataType::dtFixString, 32, 0, true, Variant());
    table->AddField("ACTV", DataType::dtFixString, 1, 0, false, Variant());
    table->AddField("STATE", DataType::dtFixString, 1, 0, false, Variant());
    // The width of 512 is the limit that VerifyStoresALongDescriptionCutTo512 checks.
    table->AddField("VERIFY", DataType::dtVarString, 512, 0, false, Variant());
    schema->Write();
  }
  void InsertAttachment(const Ref<IDataClass>& dataClass, const Ref<IStorage>& storage) {
    H().Insert(Server().GetSystemStorage(), "SYS$CLASS_STORAGE",
               {{"CLS", Variant(dataClass->GetID())},
                {"STORAGE", Variant(storage->GetID())},
                {"ACTV", Variant("T")},
                {"STATE", Variant("-")}});
  }
  FakeServer& Server() { return H().Server(); }
  // "STATE|VERIFY" of the class's attachment row.
  std::string Attachment(const Ref<IDataClass>& dataClass) {
    const Ref<IData> rows = Rows(Server().GetSystemStorage(), "SYS$CLASS_STORAGE", "");
    // The texts of all matching rows are joined. No row gives an empty string and two rows give
    // something like "V|V|", so comparing with a single state also checks that there is exactly
    // one row.
    std::string found;
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      if (VarToStr(rows->GetValueByName(row, "CLS")) == dataClass->GetID())
        found += VarToStr(rows->GetValueByName(row, "STATE")) + "|" + VarToStr(rows->GetValueByName(row, "VERIFY"));
    return found;
  }

  // DOCS: ID, NOTE and CODE, an index on CODE; attached to MAIN with its
  // table and its attachment row.
  Ref<IDataClass> AddDocs(const std::string& name = "DOCS") {
    TClassDefinition definition;
    definition.GetFields()
        ->Add("ID", "", "ID", TDataClassField::Kind::Data, DataType::dtFixString, Variant(), 32)
        ->SetMust(true);
    TServiceTestServer::AddField(definition, "NOTE");
    TServiceTestServer::AddField(definition, "CODE");
    TClassIndex* index = definition.GetIndices()->Add();
    // Built from the class name, so DOCS gets IX_DOCS_CODE, the name the rebuild tests pass and
    // expect.
    index->SetName("IX_" + name + "_CODE");
    index->SetFieldsText("CODE");
    const Ref<IDataClass> docs = H().AddClass(name, definition);
    H().Attach(docs, fStorage);
    InsertAttachment(docs, fStorage);
    return docs;
  }
  // Writes the rows "note 1" to "note 3" with the codes c1 to c3, past the storage service. Tests
  // call it only when they need values to keep.
  void InsertDocs(const Ref<IDataClass>& docs) {
    for (int n = 1; n <= 3; ++n)
      H().Insert(fStorage, docs->GetName(),
                 {{"ID", Variant(Id('D', n))},
                  {"NOTE", Variant(fmt::format("note {}", n))},
                  {"CODE", Variant(fmt::format("c{}", n))}});
  }

  // A storage service of the root session, or of `session`, with the
  // rebuild's clock and home folder.
  Ref<TStorageService> RebuildService(const Ref<IServerSession>& session = nullptr) {
    // Each call makes a new service, so nothing a service remembers carries over from one rebuild
    // to the next.
    const Ref<TStorageService> service =
        New<TStorageService>(H().ServerRef(), session ? session : Ref<IServerSession>(H().Root().get()));
    // The fixed clock makes the export names predictable, and the home folder keeps the files
    // below the private test root. Both must be set before a rebuild starts.
    service->SetClock({.UtcNow = [] { return RebuildTime(); }});
    service->SetExportHome(fHome);
    return service;
  }
  std::string ExportFolder() { return fHome + "DataClassExport/"; }
  // A folder that does not exist gives an empty list, so "no file written" can be checked without
  // creating it. The names are sorted because a directory is listed in no fixed order; "." sorts
  // before "_", so the plain name comes before its "_2" sibling.
  std::vector<std::string> ExportFiles() {
    std::vector<std::string> names;
    std::error_code ignored;
    if (std::filesystem::exists(ExportFolder(), ignored))
      for (const auto& entry : std::filesystem::directory_iterator(ExportFolder()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened gives an empty string and raises nothing.
  static std::string FileText(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  // Reads the file as JSON although its name ends in .xml, as that is the form the rebuild writes.
  static Ref<IData> ExportOf(const std::string& path) {
    TStringStream stream(FileText(path));
    const Ref<TData> data = New<TData>();
    data->LoadFromStream(stream, TDataSerializationFormat::dsfJson);
    return Ref<IData>(data.get());
  }
  // "ID=NOTE" per row, by ID.
  std::vector<std::string> Notes(const std::string& table = "DOCS") {
    // Only the first two characters of each ID are kept, which are "D0" for every row here, so a
    // line reads "D0=note 1". The number of the row shows in the note; tests that care about the
    // full IDs compare that column separately.
    std::vector<std::string> lines;
    const Ref<IData> rows = Rows(fStorage, table);
    for (int32_t row = 0; row < rows->GetRecordsCount(); ++row)
      lines.push_back(VarToStr(rows->GetValueByName(row, "ID")).substr(0, 2) + "=" +
                      VarToStr(rows->GetValueByName(row, "NOTE")));
    return lines;
  }
  // Names are upper-cased because databases differ in the case they return. Only names that start
  // with PK_ are left out; PK_ further inside a name does not count. A null table gives an empty
  // list.
  std::vector<std::string> IndexNames(const std::string& table) {
    std::vector<std::string> names;
    const Ref<ISchemaTableReader> actual = ActualTable(fStorage, table);
    // Firebird lists the index behind the primary key too.
    for (int32_t i = 0; actual && i < actual->Indices()->Count(); ++i)
      if (std::string name = AsciiUpperCase(actual->Indices()->ByIndex(i)->Name()); name.rfind("PK_", 0) != 0)
        names.push_back(std::move(name));
    return names;
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    const std::vector<std::string> names = ColumnNames(ActualTable(fStorage, table));
    return std::find(names.begin(), names.end(), column) != names.end();
  }
  // Goes straight to the data storage, past the schema classes and the class registry. The
  // database can thus be made to differ from what a class definition says.
  void ExecuteDDL(const std::string& ddl) {
    Supports<IServerDataStorage>(fStorage->GetDataStorage())->AcquireTransaction(nullptr)->ExecuteDDL(ddl, nullptr);
  }
  // One text per finding, in the order of the result, empty texts included. A null result gives an
  // empty list.
  static std::vector<std::string> Descriptions(const Ref<ISchemaVerifies>& result) {
    std::vector<std::string> texts;
    for (int32_t i = 0; result && i < result->Count(); ++i) texts.push_back(result->ByIndex(i)->Description());
    return texts;
  }

  // ---------------------------------------------------------------------
  // Verification

  void VerifyRecordsTheStateOfTheAttachment() {
    const Ref<IDataClass> docs = AddDocs();
    TArrayString messages;
    // Table and definition agree, so the state becomes V with an empty text, in place of the "-"
    // the row started with.
    Ref<ISchemaVerifies> result = Service()->DataClassStorageVerify(docs, fStorage, &messages);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsValid()) << result->Description();
    EXPECT_EQ(Attachment(docs), "V|");
    EXPECT_TRUE(messages.empty());

    // A redundant column leaves the class operational.
    const Ref<ISchema> add = Transaction()->Schema(fStorage, nullptr);
    // The column is added to the table only. The definition does not know it, so the verification
    // finds it redundant.
    add->AddAlterTable("DOCS")->AddField("EXTRA", DataType::dtVarString, 20, 0, false, Variant());
    add->Write();
    result = Service()->DataClassStorageVerify(docs, fStorage, &messages);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->IsValid());
    EXPECT_TRUE(result->IsOperational());
    EXPECT_EQ(Attachment(docs), "O|" + result->Description());
    // The list was still empty after the first verification, so it holds just the findings of this
    // one.
    EXPECT_EQ(messages, Descriptions(result));

    // A missing column does not.
    const Ref<ISchema> drop = Transaction()->Schema(fStorage, nullptr);
    // Despite its name, AddDropTable with a field listed takes away that column and leaves the
    // table: the verification that follows still runs on DOCS and finds NOTE missing.
    drop->AddDropTable("DOCS")->AddField("NOTE", DataType::dtVarString, 80, 0, false, Variant());
    drop->Write();
    // Cleared, so that anything in it afterwards could only come from the call below.
    messages.clear();
    result = Service()->DataClassStorageVerify(docs, fStorage);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->IsOperational());
    EXPECT_EQ(Attachment(docs), "I|" + result->Description());
    EXPECT_TRUE(messages.empty()) << "the two-argument form takes no list";
  }

  void VerifyStoresALongDescriptionCutTo512() {
    TClassDefinition definition;
    // Twenty names of 27 characters make 540 together, already more than 512 if each missing field
    // is named in the description.
    for (int n = 0; n < 20; ++n)
      TServiceTestServer::AddField(definition, fmt::format("A_RATHER_LONG_FIELD_NAME_{:02}", n));
    const Ref<IDataClass> wide = H().AddClass("WIDE", definition);
    H().Attach(wide, fStorage, false);
    // The table gets only ID, so each of the twenty fields is missing from it.
    H().CreatePlainTable(fStorage, "WIDE", {"ID"});
    InsertAttachment(wide, fStorage);
    const Ref<ISchemaVerifies> result = Service()->DataClassStorageVerify(wide, fStorage);
    ASSERT_TRUE(result);
    const std::string description = result->Description();
    // Without this the test could pass on a short description that never needed cutting.
    ASSERT_GT(description.size(), 512u);
    // The limit applies to the VERIFY text alone; the state is kept in a column of its own.
    EXPECT_EQ(Attachment(wide), "I|" + description.substr(0, 512));
  }

  void VerifyThatRaisesIsRecordedInvalid() {
    const Ref<IDataClass> docs = AddDocs();
    const Ref<TScriptedVerificationService> service =
        New<TScriptedVerificationService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
    // The exception must not reach the caller. The service turns it into a single finding, named
    // after the class and with the exception's message as its description.
    service->Verify = [](const Ref<ISchema>&) -> Ref<ISchemaVerifies> { throw Exception("M"); };
    TArrayString messages;
    Ref<ISchemaVerifies> result = service->DataClassStorageVerify(docs, fStorage, &messages);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->Count(), 1);
    EXPECT_EQ(result->ByIndex(0)->Name(), "DOCS");
    EXPECT_EQ(result->ByIndex(0)->Kind(), TSchemaVerifyError::mdvNone);
    // The description of a result ends each finding with a line break, while the messages get the
    // bare text "M".
    EXPECT_EQ(result->Description(), "M\r\n");
    EXPECT_TRUE(result->IsOperational()) << "the result itself is as the model makes it";
    EXPECT_EQ(Attachment(docs), "I|M\r\n") << "a check that could not run is no pass";
    EXPECT_EQ(messages, TArrayString{"M"});

    // Findings without a description are not copied to the messages.
    service->Verify = [&](const Ref<ISchema>&) -> Ref<ISchemaVerifies> {
      // Finding A has no text and so adds only its line break to the description. That gives
      // "\r\nfield B is redundant\r\n", while the messages take B's text alone.
      const Ref<TSchemaVerifies> found = New<TSchemaVerifies>(Ref<ISession>(H().Root().get()), fStorage, docs);
      found->Add("A", TSchemaVerifyError::mdvRedundantField, "", nullptr);
      found->Add("B", TSchemaVerifyError::mdvRedundantField, "field B is redundant", nullptr);
      return Ref<ISchemaVerifies>(found.get());
    };
    messages.clear();
    result = service->DataClassStorageVerify(docs, fStorage, &messages);
    EXPECT_EQ(messages, TArrayString{"field B is redundant"});
    EXPECT_EQ(Attachment(docs), "O|\r\nfield B is redundant\r\n");

    // No result: nothing recorded.
    service->Verify = [](const Ref<ISchema>&) { return Ref<ISchemaVerifies>(); };
    // The row must still hold the state of the verification before, since a null result neither
    // clears nor overwrites it.
    EXPECT_FALSE(service->DataClassStorageVerify(docs, fStorage, &messages));
    EXPECT_EQ(Attachment(docs), "O|\r\nfield B is redundant\r\n");
  }

  // ---------------------------------------------------------------------
  // Rebuild

  void RebuildKeepsTheValuesOfAFieldInAFileOfItsOwn() {
    const Ref<IDataClass> docs = AddDocs();
    InsertDocs(docs);
    const Ref<TStorageService> service = RebuildService();
    bool droppedSeen = false;
    // The hook runs between dropping the field and adding it back, the one moment at which the
    // column is really gone. The flag starts false, so it also fails the test if the hook never
    // runs.
    service->SetAfterDropHook([&] { droppedSeen = !HasColumn("DOCS", "NOTE"); });
    TArrayString messages;
    const Ref<ISchemaVerifies> result = service->DataClassSchemaRebuild(docs, fStorage, {"NOTE"}, {}, &messages);
    EXPECT_TRUE(droppedSeen) << "the field is dropped";
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsValid()) << result->Description();
    EXPECT_EQ(Attachment(docs), "V|");
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
    EXPECT_EQ(Notes(), (std::vector<std::string>{"D0=note 1", "D0=note 2", "D0=note 3"}));
    // Notes shortens the IDs, so the full ones are compared here to show that the rows themselves
    // were kept.
    EXPECT_EQ(Column(Rows(fStorage, "DOCS"), "ID"), (std::vector<std::string>{Id('D', 1), Id('D', 2), Id('D', 3)}));

    ASSERT_EQ(ExportFiles(), std::vector<std::string>{kFirstExport}) << "the file stays";
    const std::string first = ExportFolder() + kFirstExport;
    struct stat info {};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // Only the permission bits are compared. The file holds the table's values, so just its owner
    // may read or write it, and the folder is likewise closed to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(ExportFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const Ref<IData> exported = ExportOf(first);
    // Only the key and the rebuilt field are exported. The key is needed to put each value back in
    // its row, and CODE is absent because it was not rebuilt.
    ASSERT_EQ(exported->GetFieldsCount(), 2);
    // Compared without regard to case, since databases return column names in different cases.
    EXPECT_TRUE(SameText(exported->GetFields()[0], "ID"));
    EXPECT_TRUE(SameText(exported->GetFields()[1], "NOTE"));
    EXPECT_EQ(Column(exported, "NOTE"), (std::vector<std::string>{"note 1", "note 2", "note 3"}));
    EXPECT_EQ(FileText(first).front(), '{') << "the JSON form, whatever the name says";

    // A second rebuild in the same minute writes a file of its own and
    // leaves the first as it was.
    const std::string before = FileText(first);
    // A fourth row makes the second export differ from the first, so an overwritten file would
    // show in the comparisons below.
    H().Insert(fStorage, "DOCS", {{"ID", Variant(Id('D', 4))}, {"NOTE", Variant("note 4")}});
    // This is a new service with the same clock, so the "_2" in the name can only come from
    // finding the first file in the folder, not from a count kept in the service.
    EXPECT_TRUE(RebuildService()->DataClassSchemaRebuild(docs, fStorage, {"NOTE"}, {}, nullptr));
    EXPECT_EQ(ExportFiles(), (std::vector<std::string>{kFirstExport, "DOCS_03.02.25-14.05_2.xml"}));
    EXPECT_EQ(FileText(first), before);
    EXPECT_EQ(ExportOf(ExportFolder() + "DOCS_03.02.25-14.05_2.xml")->GetRecordsCount(), 4);
    EXPECT_EQ(Notes(), (std::vector<std::string>{"D0=note 1", "D0=note 2", "D0=note 3", "D0=note 4"}));
  }

  void RebuildOfIndicesDropsAndAddsThemBackAfterTheValues() {
    const Ref<IDataClass> docs = AddDocs();
    InsertDocs(docs);
    ASSERT_EQ(IndexNames("DOCS"), std::vector<std::string>{"IX_DOCS_CODE"});
    Ref<TStorageService> service = RebuildService();
    std::vector<std::string> afterDrop;
    // Takes the index names while the rebuild is between its drop and its add, where IX_DOCS_CODE
    // must be missing.
    service->SetAfterDropHook([&] { afterDrop = IndexNames("DOCS"); });
    EXPECT_TRUE(service->DataClassSchemaRebuild(docs, fStorage, {}, {"IX_DOCS_CODE"}, nullptr));
    EXPECT_TRUE(afterDrop.empty()) << ::testing::PrintToString(afterDrop);
    EXPECT_EQ(IndexNames("DOCS"), std::vector<std::string>{"IX_DOCS_CODE"});
    EXPECT_TRUE(ExportFiles().empty()) << "no file without fields";

    // With fields too, the index comes back after the values: the SQL log
    // of the rebuild's session shows the order.
    TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    // The session has a log of its own, so the lines hold the statements of this rebuild and not
    // those of the root session that prepared the data.
    const Ref<FakeServerSession> admin = H().NewSession(Id('A', 1), "admin", true, Ref<ILog>(log.get()));
    EXPECT_TRUE(RebuildService(Ref<IServerSession>(admin.get()))
                    ->DataClassSchemaRebuild(docs, fStorage, {"NOTE"}, {"IX_DOCS_CODE"}, nullptr));
    // -1 stands for not found. Since lastUpdate must be at least 0 and create greater than it, the
    // checks below also fail when either statement is missing.
    int lastUpdate = -1, create = -1;
    for (int i = 0; i < static_cast<int>(log->Lines.size()); ++i) {
      const std::string line = AsciiLowerCase(log->Lines[i]);
      // The verification at the end updates SYS$CLASS_STORAGE after the index is back. Counted
      // here, that update would be the last one and hide the order of the values and the index.
      if (line.find("update") != std::string::npos && line.find("sys$class_storage") == std::string::npos)
        lastUpdate = i;
      if (line.find("create") != std::string::npos && line.find("index") != std::string::npos) create = i;
    }
    EXPECT_GE(lastUpdate, 0) << ::testing::PrintToString(log->Lines);
    EXPECT_GT(create, lastUpdate) << ::testing::PrintToString(log->Lines);
    EXPECT_EQ(Notes(), (std::vector<std::string>{"D0=note 1", "D0=note 2", "D0=note 3"}));
    EXPECT_EQ(IndexNames("DOCS"), std::vector<std::string>{"IX_DOCS_CODE"});
  }

  void RebuildDropsAnIndexByTheNameTheStorageHolds() {
    const Ref<IDataClass> docs = AddDocs();
    // MariaDB needs the table in a DROP INDEX statement; the other databases take the index name
    // alone.
    ExecuteDDL("drop index IX_DOCS_CODE" + std::string(IsMySQL() ? " on DOCS" : ""));
    // The same column under another name: the definition still says IX_DOCS_CODE while the
    // database holds IX_RENAMED.
    ExecuteDDL("create index IX_RENAMED on DOCS (CODE)");
    ASSERT_EQ(IndexNames("DOCS"), std::vector<std::string>{"IX_RENAMED"});
    const Ref<ISchemaVerifies> result =
        RebuildService()->DataClassSchemaRebuild(docs, fStorage, {}, {"IX_DOCS_CODE"}, nullptr);
    // If the rebuild had looked for the definition's name only, IX_RENAMED would remain, and the
    // list would hold it next to the new index or in its place.
    EXPECT_EQ(IndexNames("DOCS"), std::vector<std::string>{"IX_DOCS_CODE"}) << "dropped and made again";
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsValid()) << result->Description();
  }

  void RebuildChecksEveryNameFirst() {
    const Ref<IDataClass> docs = AddDocs();
    InsertDocs(docs);
    // The operation level makes statements appear in the log; without it the empty log expected
    // below would prove nothing. The earlier levels return at the end of the test.
    TLogLevelsScope levels({TLogLevel::llError, TLogLevel::llOperation});
    const Ref<FakeLog> log = New<FakeLog>();
    const Ref<FakeServerSession> admin = H().NewSession(Id('A', 1), "admin", true, Ref<ILog>(log.get()));
    const Ref<TStorageService> service = RebuildService(Ref<IServerSession>(admin.get()));
    // NOTE exists and stands before the unknown NOPE, so a rebuild that checked each name just
    // before using it would already have worked on NOTE.
    EXPECT_EQ(ErrorOf([&] {
                service->DataClassSchemaRebuild(docs, fStorage, {"NOTE", "NOPE"}, {}, nullptr);
              }),
              "Schema alter is not possible. The field NOPE does not exist in data class DOCS");
    // The field is valid and only the index is unknown, so index names too must be checked before
    // any field is exported or dropped.
    EXPECT_EQ(ErrorOf([&] { service->DataClassSchemaRebuild(docs, fStorage, {"NOTE"}, {"IX_NOPE"}, nullptr); }),
              "Index IX_NOPE does not exist in data class DOCS");
    EXPECT_TRUE(log->Lines.empty()) << ::testing::PrintToString(log->Lines);
    // Not even the folder is made, so the checks come before any step of the export.
    EXPECT_FALSE(std::filesystem::exists(ExportFolder()));
    EXPECT_EQ(Notes(), (std::vector<std::string>{"D0=note 1", "D0=note 2", "D0=note 3"}));

    // A class not attached to the storage: a message and nil, nothing else.
    const Ref<IStorage> other = H().NewStorage("OTHER");
    TArrayString messages;
    // Unlike an unknown field or index, a missing attachment does not raise: the answer is null
    // and the reason goes to the messages.
    EXPECT_FALSE(service->DataClassSchemaRebuild(docs, other, {"NOTE"}, {"IX_DOCS_CODE"}, &messages));
    EXPECT_EQ(messages, TArrayString{"Data class DOCS does not have a storage OTHER attached!"});
    EXPECT_TRUE(log->Lines.empty());
    EXPECT_FALSE(std::filesystem::exists(ExportFolder()));

    // Empty lists only verify.
    messages.clear();
    const Ref<ISchemaVerifies> result = service->DataClassSchemaRebuild(docs, fStorage, {}, {}, &messages);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsValid());
    EXPECT_FALSE(std::filesystem::exists(ExportFolder()));
    // The log was empty up to here, so these lines belong to this call. Each must concern the
    // attachment row, which shows that the table of DOCS was not altered.
    for (const std::string& line : log->Lines)
      EXPECT_NE(AsciiLowerCase(line).find("sys$class_storage"), std::string::npos) << line;
  }

  // The rebuild runs in a child process that kills itself right after the
  // drop, on a storage of its own with the same settings.
  void RebuildKilledAfterTheDropLeavesTheValuesInTheFile() {
    const Ref<IStorage> killed = H().NewStorage("KILLED");
    const Ref<IDataStorage> data = killed->GetDataStorage();
    const std::string root = PrivateTestRoot();
    // Taken before the child starts, so Added returns only what is logged from here on. The child
    // is given the same root and application name, and the last checks need its lines to land in
    // this same log file.
    const TProcessLogTail tail;
    // The child gets the connection settings of KILLED and the home folder of this test, so its
    // export appears where ExportFiles looks. The status is the raw one from wait, hence the
    // macros below.
    const int status =
        RunChild({KZ_REBUILD_CHILD, root, Environment().ApplicationName(), data->GetDriver(), data->GetName(),
                  data->GetHostName(), data->GetUserName(), data->GetPassword(), fHome});
    // A child that returned by itself, with an error or without, fails here. The signal number may
    // be read only when a signal ended the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The exact name expects the child to rebuild a class DOCS at the time of RebuildTime.
    ASSERT_EQ(ExportFiles(), std::vector<std::string>{kFirstExport});
    const std::string path = ExportFolder() + kFirstExport;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The column was gone from the database when the process died, so the file is the one place
    // the values can still be read from. It must therefore be complete before the drop.
    EXPECT_EQ(Column(ExportOf(path), "NOTE"), (std::vector<std::string>{"note 1", "note 2", "note 3"}));
    const std::string logged = tail.Added();
    // Folder and file name are looked for in the log because someone recovering the values after a
    // crash has to find the file.
    EXPECT_NE(logged.find(ExportFolder()), std::string::npos) << logged;
    EXPECT_NE(logged.find(kFirstExport), std::string::npos) << logged;
  }

  // ---------------------------------------------------------------------
  // Dependencies

  // SYS$CLASS (with its SYS$DATA and SYS$GRANTEE) and SYS$DEPENDENCY as the
  // system tables have them, on MAIN, with class records of A, B and C, and
  // the registry's SYS$CLASS on MAIN.
  Ref<TDataClassService> DependencyService() {
    using enum TSchemaKind;
    const Ref<ISchema> tables = Transaction()->Schema(fStorage, nullptr);
    // The columns come from definition files in the program's own folder, which must be there for
    // the dependency tests to run.
    const auto fromFile = [&](const char* name, const char* file) {
      Service()->Schema_AddTable(tables, name, Environment().ApplicationDir() + file, kAllSchemaKinds);
    };
    fromFile("SYS$DATA", "$data.def");
    fromFile("SYS$CLASS", "$class.def");
    // The code adds the class records' key after the file's columns.
    tables->AddCreateTable("SYS$CLASS")->AddField("ID", DataType::dtFixString, 32, 0, true, Variant());
    fromFile("SYS$DEPENDENCY", "dependencys.fields");
    // The tables are written before any constraint is added, as the keys below refer to tables and
    // columns that have to exist.
    tables->Write();
    const Ref<ISchema> keys = Transaction()->Schema(fStorage, nullptr);
    keys->AddAlterTable("SYS$DATA")
        ->AddConstraint("PK_DATA", "SYS$DATA", "ID", true, false, false, "", "",
                        TSchemaConstraintUpdateRule::scrUpdateNoAction, TSchemaConstraintDeleteRule::scrDeleteNoAction);
    const Ref<ISchemaTable> classes = keys->AddAlterTable("SYS$CLASS");
    // The foreign keys of SYS$DEPENDENCY refer to NAME and not to the ID, and a column can be
    // referred to only if it is unique.
    classes->AddConstraint("UK_CLASS_NAME", "SYS$CLASS", "NAME", false, false, true, "", "",
                           TSchemaConstraintUpdateRule::scrUpdateNoAction,
                           TSchemaConstraintDeleteRule::scrDeleteNoAction);
    const Ref<ISchemaTable> dependencies = keys->AddAlterTable("SYS$DEPENDENCY");
    // One row per field of a class. DependencyEditReplacesTheRowOfItsKey relies on this pair being
    // the key.
    dependencies->AddConstraint("PK_DEPENDENCY", "SYS$DEPENDENCY", "CLASS_NAME, FIELD_NAME", true, false, false, "", "",
                                TSchemaConstraintUpdateRule::scrUpdateNoAction,
                                TSchemaConstraintDeleteRule::scrDeleteNoAction);
    // Deleting a class record takes the rows of its own dependencies with it. The key also refuses
    // a row whose class has no SYS$CLASS record.
    dependencies->AddConstraint("FK_DEPENDENCY_CLASS", "SYS$DEPENDENCY", "CLASS_NAME", false, true, false, "SYS$CLASS",
                                "NAME", TSchemaConstraintUpdateRule::scrUpdateNoAction,
                                TSchemaConstraintDeleteRule::scrDeleteCascade);
    // No cascade on this side: a class that others refer to cannot be deleted from under them. An
    // unknown reference class is refused, which several tests use to provoke a failure.
    dependencies->AddConstraint("FK_DEPENDENCY_REF_CLASS", "SYS$DEPENDENCY", "REF_CLASS_NAME", false, true, false,
                                "SYS$CLASS", "NAME", TSchemaConstraintUpdateRule::scrUpdateNoAction,
                                TSchemaConstraintDeleteRule::scrDeleteNoAction);
    keys->Write();
    int n = 0;
    for (const char* name : {"A", "B", "C"}) {
      // The SYS$DATA row and the SYS$CLASS row of a class share one ID, numbered 1 for A, 2 for B
      // and 3 for C.
      const std::string id = Id('K', ++n);
      H().Insert(fStorage, "SYS$DATA", {{"ID", Variant(id)}, {"CLS", Variant("SYS$CLASS")}});
      H().Insert(fStorage, "SYS$CLASS", {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    }
    TClassDefinition definition;
    // The data-class service finds the storage of the class records through the registered class
    // SYS$CLASS, so it is attached to MAIN. Its definition may stay empty, as the table was
    // created above.
    H().Attach(H().AddClass("SYS$CLASS", definition), fStorage, false);
    return New<TDataClassService>(H().ServerRef(), Ref<IServerSession>(H().Root().get()));
  }
  // "CLASS.FIELD>REF_CLASS.REF_FIELD label js type pos" per row.
  static std::vector<std::string> DependencyRows(const Ref<IData>& rows) {
    std::vector<std::string> lines;
    for (int32_t row = 0; rows && row < rows->GetRecordsCount(); ++row) {
      const auto text = [&](const char* column) { return ClassRowText(rows->GetValueByName(row, column)); };
      // An empty label and JS name still leave their separators, so such a row has three blanks
      // before the type: "A.TO_B>B.ID   0 0".
      lines.push_back(fmt::format("{}.{}>{}.{} {} {} {} {}", text("CLASS_NAME"), text("FIELD_NAME"),
                                  text("REF_CLASS_NAME"), text("REF_FIELD_NAME"), text("LABEL"), text("JS"),
                                  text("REF_TYPE"), text("POS")));
    }
    return lines;
  }
  Ref<IDataClass> Registered(const std::string& name) {
    // Returns the class already registered or adds one with the single field K. It writes no
    // SYS$CLASS record, so only A, B and C, which DependencyService stores, can appear in
    // dependency rows.
    if (Ref<IDataClass> found = H().Classes().GetByName(name)) return found;
    TClassDefinition definition;
    TServiceTestServer::AddField(definition, "K");
    return H().AddClass(name, definition);
  }

  void DependenciesReadInBothDirections() {
    using enum TDataClassTypes::DependencyType;
    using enum TDataClassTypes::DependencyRelation;
    const Ref<TDataClassService> service = DependencyService();
    const Ref<IDataClass> a = Registered("A"), b = Registered("B"), c = Registered("C");
    // The row with position 5 is written before the one with position 1, so reading them by POS
    // differs from reading them as inserted.
    service->DataClassDependencyEdit(Transaction(), "later", "js2", a, "G", c, "ID", LookupDependency, IDependOnClasses,
                                     5);
    service->DataClassDependencyEdit(Transaction(), "first", "js1", a, "F", b, "K", MasterDetailDependency,
                                     IDependOnClasses, 1);
    const Ref<IData> mine = service->DataClassDependencysRead(Transaction(), a, IDependOnClasses);
    ASSERT_TRUE(mine);
    std::vector<std::string> columns;
    // Upper-cased, since databases return the names in different cases.
    for (int32_t i = 0; i < mine->GetFieldsCount(); ++i) columns.push_back(AsciiUpperCase(mine->GetFields()[i]));
    EXPECT_EQ(columns, (std::vector<std::string>{"CLASS_NAME", "FIELD_NAME", "REF_CLASS_NAME", "REF_FIELD_NAME",
                                                 "LABEL", "JS", "REF_TYPE", "POS"}));
    EXPECT_EQ(DependencyRows(mine), (std::vector<std::string>{"A.F>B.K first js1 1 1", "A.G>C.ID later js2 0 5"}))
        << "by POS";
    // Read from the other side, the row is turned round: the class asked for stands on the left,
    // so A.F>B.K comes back as B.K>A.F with the label, type and position unchanged.
    EXPECT_EQ(DependencyRows(service->DataClassDependencysRead(Transaction(), b, ClassesDependOnMe)),
              std::vector<std::string>{"B.K>A.F first js1 1 1"});
    // A class without rows: an empty set in both directions.
    const Ref<IDataClass> lonely = Registered("LONELY");
    for (auto relation : {IDependOnClasses, ClassesDependOnMe}) {
      const Ref<IData> none = service->DataClassDependencysRead(Transaction(), lonely, relation);
      ASSERT_TRUE(none);
      EXPECT_EQ(none->GetRecordsCount(), 0);
      EXPECT_EQ(none->GetFieldsCount(), 8);
    }
    // B is only referred to, so the row that names it must not show up among its own dependencies.
    EXPECT_EQ(DependencyRows(service->DataClassDependencysRead(Transaction(), b, IDependOnClasses)),
              std::vector<std::string>{});

    // A failure rolls the level back and propagates.
    ExecuteDDL("drop table SYS$DEPENDENCY");
    // Kept in a variable so that its state can be asked for after the failure. The service has to
    // end the level it started, or the caller would be left inside an open transaction.
    const Ref<ITransaction> transaction = Transaction();
    EXPECT_ANY_THROW(service->DataClassDependencysRead(transaction, a, IDependOnClasses));
    EXPECT_FALSE(transaction->InTransaction());
  }

  void DependencyEditReplacesTheRowOfItsKey() {
    using enum TDataClassTypes::DependencyType;
    using enum TDataClassTypes::DependencyRelation;
    const Ref<TDataClassService> service = DependencyService();
    const Ref<IDataClass> a = Registered("A"), b = Registered("B"), c = Registered("C");
    service->DataClassDependencyEdit(Transaction(), "one", "j1", a, "F", b, "K", LookupDependency, IDependOnClasses, 1);
    // Has the key A.F like the row before it, so it must replace that row and not fail on the
    // primary key.
    service->DataClassDependencyEdit(Transaction(), "two", "j2", a, "F", c, "ID", MasterDetailDependency,
                                     IDependOnClasses, 2);
    EXPECT_EQ(DependencyRows(Rows(fStorage, "SYS$DEPENDENCY", "")), std::vector<std::string>{"A.F>C.ID two j2 1 2"});
    // Given from the other side: the same row, the type as given.
    service->DataClassDependencyEdit(Transaction(), "three", "j3", b, "K", a, "F", BaseClassDependency,
                                     ClassesDependOnMe, 3);
    // The call named B.K first, but with ClassesDependOnMe the two sides are swapped before
    // storing. The key is A.F again, and the type 2 is written as given.
    EXPECT_EQ(DependencyRows(Rows(fStorage, "SYS$DEPENDENCY", "")), std::vector<std::string>{"A.F>B.K three j3 2 3"});

    // A class without a SYS$CLASS record fails on the key, and the level
    // is rolled back.
    const Ref<ITransaction> transaction = Transaction();
    // H is a field without a row, so the primary key is no obstacle; what fails is the foreign key
    // on UNSTORED, which is registered but has no record.
    EXPECT_ANY_THROW(service->DataClassDependencyEdit(transaction, "", "", a, "H", Registered("UNSTORED"), "ID",
                                                      LookupDependency, IDependOnClasses, 4));
    EXPECT_FALSE(transaction->InTransaction());
    EXPECT_EQ(DependencyRows(Rows(fStorage, "SYS$DEPENDENCY", "")), std::vector<std::string>{"A.F>B.K three j3 2 3"});
  }

  void DependenciesEditWritesTheDefinitionsLookups() {
    using enum TDataClassTypes::DependencyRelation;
    const Ref<TDataClassService> service = DependencyService();
    const Ref<IDataClass> b = Registered("B"), c = Registered("C");
    TClassDefinition definition;
    TServiceTestServer::AddLookup(definition, "TO_B", b, "K");
    // A lookup of the Master type is stored with type 1, a plain one with type 0.
    TServiceTestServer::AddLookup(definition, "TO_C", c, "K")
        ->GetLookUp()
        ->SetType(std::string(TDataClassField::LookUpTypes::Master));
    TServiceTestServer::AddLookup(definition, "TO_B2", b, "K");
    const Ref<IDataClass> a = H().AddClass("A", definition);

    service->DataClassDependenciesEdit(Transaction(), a, nullptr);
    // Positions follow the order of the fields in the definition, from 0. The reference field is
    // ID and not the K given to AddLookup.
    EXPECT_EQ(DependencyRows(service->DataClassDependencysRead(Transaction(), a, IDependOnClasses)),
              (std::vector<std::string>{"A.TO_B>B.ID   0 0", "A.TO_C>C.ID   1 1", "A.TO_B2>B.ID   0 2"}));

    // With earlier rows a field keeps its label, JS name and position.
    service->DataClassDependencyEdit(Transaction(), "Bee", "bee", a, "TO_B", b, "ID",
                                     TDataClassTypes::DependencyType::LookupDependency, IDependOnClasses, 7);
    // Read before the edit and handed to it, because the earlier labels, JS names and positions
    // are taken from these rows.
    const Ref<IData> old = service->DataClassDependencysRead(Transaction(), a, IDependOnClasses);
    service->DataClassDependenciesEdit(Transaction(), a, old);
    // TO_B keeps position 7 and so moves to the end, although it is the first field of the
    // definition.
    EXPECT_EQ(DependencyRows(service->DataClassDependencysRead(Transaction(), a, IDependOnClasses)),
              (std::vector<std::string>{"A.TO_C>C.ID   1 1", "A.TO_B2>B.ID   0 2", "A.TO_B>B.ID Bee bee 0 7"}));
  }

  void DependenciesEditSkipsAnUnknownClassWithAWarning() {
    using enum TDataClassTypes::DependencyRelation;
    const Ref<TDataClassService> service = DependencyService();
    const Ref<IDataClass> b = Registered("B");
    const Ref<IDataClass> gone = Registered("GONE");
    TClassDefinition definition;
    TServiceTestServer::AddLookup(definition, "TO_GONE", gone, "K");
    TServiceTestServer::AddLookup(definition, "TO_B", b, "K");
    const Ref<IDataClass> a = H().AddClass("A", definition);
    // Deleted only after A was defined, so the definition still has a lookup to a class that the
    // registry no longer knows.
    H().Classes().Delete(gone->GetID());
    const TProcessLogTail tail;
    service->DataClassDependenciesEdit(Transaction(), a, nullptr);
    // TO_B has position 1, not 0: the skipped field still uses up its place.
    EXPECT_EQ(DependencyRows(service->DataClassDependencysRead(Transaction(), a, IDependOnClasses)),
              std::vector<std::string>{"A.TO_B>B.ID   0 1"});
    const std::string logged = tail.Added();
    EXPECT_NE(logged.find("Warning"), std::string::npos) << logged;
    for (const char* part : {"A", "TO_GONE", "GONE"}) EXPECT_NE(logged.find(part), std::string::npos) << logged;

    // A reference class that has no SYS$CLASS record fails on the key.
    TClassDefinition unstored;
    TServiceTestServer::AddLookup(unstored, "TO_U", Registered("UNSTORED"), "K");
    // C has a record of its own and UNSTORED is in the registry, so the lookup is not skipped. It
    // reaches the database and fails on the key of the reference class.
    const Ref<IDataClass> c = H().AddClass("C", unstored);
    EXPECT_ANY_THROW(service->DataClassDependenciesEdit(Transaction(), c, nullptr));
  }

  // Whether MAIN is a MariaDB storage.
  bool IsMySQL() { return fStorage->GetDataStorage()->GetDriver().find("mysql") != std::string::npos; }

  // The storage MAIN, made by Open. The class DOCS and the dependency tables live on it.
  Ref<IStorage> fStorage;
  // Must end in "/", as ExportFolder appends the folder name directly.
  std::string fHome;
};

// The generated test class derives from the fixture, which is why it can call the protected
// methods.
#define KZ_SCHEMA_REBUILD_TEST(fixture, name) \
  TEST_F(fixture, name) { name(); }
// Lists only the tests declared in this class; those inherited from TStorageServiceTests do not
// run through it. A new method has to be added here to run on each database.
#define KZ_SCHEMA_REBUILD_TESTS(fixture)                                              \
  KZ_SCHEMA_REBUILD_TEST(fixture, VerifyRecordsTheStateOfTheAttachment)               \
  KZ_SCHEMA_REBUILD_TEST(fixture, VerifyStoresALongDescriptionCutTo512)               \
  KZ_SCHEMA_REBUILD_TEST(fixture, VerifyThatRaisesIsRecordedInvalid)                  \
  KZ_SCHEMA_REBUILD_TEST(fixture, RebuildKeepsTheValuesOfAFieldInAFileOfItsOwn)       \
  KZ_SCHEMA_REBUILD_TEST(fixture, RebuildOfIndicesDropsAndAddsThemBackAfterTheValues) \
  KZ_SCHEMA_REBUILD_TEST(fixture, RebuildDropsAnIndexByTheNameTheStorageHolds)        \
  KZ_SCHEMA_REBUILD_TEST(fixture, RebuildChecksEveryNameFirst)                        \
  KZ_SCHEMA_REBUILD_TEST(fixture, RebuildKilledAfterTheDropLeavesTheValuesInTheFile)  \
  KZ_SCHEMA_REBUILD_TEST(fixture, DependenciesReadInBothDirections)                   \
  KZ_SCHEMA_REBUILD_TEST(fixture, DependencyEditReplacesTheRowOfItsKey)               \
  KZ_SCHEMA_REBUILD_TEST(fixture, DependenciesEditWritesTheDefinitionsLookups)        \
  KZ_SCHEMA_REBUILD_TEST(fixture, DependenciesEditSkipsAnUnknownClassWithAWarning)

}  // namespace kz::testing
