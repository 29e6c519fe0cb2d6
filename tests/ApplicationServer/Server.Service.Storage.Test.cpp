// The storage service's schema building without a database: definition
// files into table entries, the companion tables of a class, and the slots
// not built yet.
#include "Server.Service.Storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../Support/ErrorOf.h"
#include "../Support/FakeServer.h"
#include "../Support/ProcessLog.h"
#include "../Support/TestFolder.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.Query.Schema.h"

namespace kz {
namespace {

using enum TSchemaKind;
using DataType = TDataClassField::DataType;

// The entries of one list of a schema, as texts that show what a test
// checks: "name" per table, "name type size must default" per column,
// "name[unique] cols" per index, and per key "name kind table cols ref rule".
struct TTableView {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::string> Indices;
  std::vector<std::string> Keys;
};

// Flattens the readers into plain texts, so that a test can compare a whole table with one list.
// Tables, columns, indices and keys keep the order of the readers, which makes their order part of
// each comparison.
std::vector<TTableView> View(const Ref<ISchemaTablesReader>& tables) {
  std::vector<TTableView> views;
  for (int32_t t = 0; t < tables->Count(); ++t) {
    const Ref<ISchemaTableReader> table = tables->ByIndex(t);
    TTableView view{table->TableName(), {}, {}, {}};
    const Ref<ISchemaFieldsReader> fields = table->Fields();
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const Ref<ISchemaFieldReader> f = fields->ByIndex(i);
      // The type is printed as its enum number, and a missing default as "-". A default of zero
      // prints as "0", so the two stay distinct, as with the column FLAG of SYS$DATA$F.
      view.Columns.push_back(fmt::format("{} {} {} {} {}", f->Name(), static_cast<int>(f->DataType()), f->Size(),
                                         f->IsMust() ? "must" : "null",
                                         f->Default().IsEmpty() ? "-" : VarToStr(f->Default())));
    }
    const Ref<ISchemaIndicesReader> indices = table->Indices();
    for (int32_t i = 0; i < indices->Count(); ++i) {
      const Ref<ISchemaIndexReader> x = indices->ByIndex(i);
      std::string columns;
      // The order of the index columns is kept: an index over OWN and then ID reads "OWN,ID".
      for (const std::string& c : x->Fields()) columns += (columns.empty() ? "" : ",") + c;
      view.Indices.push_back(x->Name() + (x->IsUnique() ? "[unique] " : " ") + columns);
    }
    const Ref<ISchemaConstraintsReader> keys = table->Constraints();
    for (int32_t i = 0; i < keys->Count(); ++i) {
      const Ref<ISchemaConstraintReader> k = keys->ByIndex(i);
      // A key that is neither primary nor foreign is shown as unique.
      const char* kind = k->IsPrimaryKey() ? "PK" : k->IsForeignKey() ? "FK" : "UK";
      // Just foreign keys get the referenced column and the delete rule. A primary key ends after
      // its own columns, as in "PK_SYSDATAV PK SYS$DATA$V VER", without a trailing space.
      view.Keys.push_back(fmt::format("{} {} {} {}", k->Name(), kind, k->TableName(), k->FieldName()) +
                          (k->IsForeignKey() ? fmt::format(" {}.{} {}", k->RefTableName(), k->RefFieldName(),
                                                           static_cast<int>(k->DeleteRule()))
                                             : std::string()));
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<std::string> Names(const std::vector<TTableView>& views) {
  std::vector<std::string> names;
  for (const TTableView& v : views) names.push_back(v.Name);
  return names;
}

// Cuts each text at its first space, which works because View puts the name first: "ID 7 32 must
// -" would give "ID".
std::vector<std::string> ColumnNames(const TTableView& view) {
  std::vector<std::string> names;
  for (const std::string& c : view.Columns) names.push_back(c.substr(0, c.find(' ')));
  return names;
}

// Key names of all tables in one list, table by table, so a test can check which keys exist
// without repeating their columns.
std::vector<std::string> AllKeys(const std::vector<TTableView>& views) {
  std::vector<std::string> keys;
  for (const TTableView& v : views)
    for (const std::string& k : v.Keys) keys.push_back(k.substr(0, k.find(' ')));
  return keys;
}

using testing::ErrorOf;

// The tests write definition files into a temporary folder, let the service read them into a
// schema and look at the entries through View. The server is a fake, and no storage takes part.
class StorageServiceSchemaTest : public testing_support::TTempFolderTest {
 protected:
  // Each call gives a new service on the same fake server and session, so what passes from one
  // call to the next is in the schema that the test holds.
  Ref<TStorageService> Service() {
    return New<TStorageService>(Ref<IkzServer>(fServer.get()), Ref<IServerSession>(fServer->fSession.get()));
  }
  // The schema belongs to no data class, so its tables are those the service is asked to add.
  Ref<TSchema> NewSchema() { return New<TSchema>(Ref<IDataClass>()); }
  // The same object seen through its reading interface: the service fills it as ISchema, the tests
  // read it as ISchemaReader.
  Ref<ISchemaReader> Reader(const Ref<TSchema>& schema) { return Ref<ISchemaReader>(schema.get()); }

  // An empty source leaves the field unsourced. Whether such a field becomes a column depends on
  // the name of the definition it is saved in.
  static TClassField* AddField(TClassDefinition& definition, const std::string& name, DataType type, int32_t size,
                               const std::string& source = {}, bool must = false) {
    TClassField* field =
        definition.GetFields()->Add(name, "", name, TDataClassField::Kind::Data, type, Variant(), size);
    field->SetSource(source);
    field->SetMust(must);
    return field;
  }
  // The file of a definition named `name`: an ID, a field of the table, one
  // of another table, one whose source names the table in lower case, and
  // an index.
  std::string WriteDefinition(const std::string& file, const std::string& name) {
    // For the name T_TABLE the sources are empty, T_TABLE, BASE_T and t_table. Read for the table
    // T_TABLE, this leaves ID, OWN and LOWER, and BASEONLY drops out as a field of another table.
    TClassDefinition definition;
    definition.SetName(name);
    AddField(definition, "ID", DataType::dtFixString, 32, "", true);
    AddField(definition, "OWN", DataType::dtVarString, 40, name);
    AddField(definition, "BASEONLY", DataType::dtVarString, 40, "BASE_T");
    AddField(definition, "LOWER", DataType::dtInteger, 0, AsciiLowerCase(name));
    TClassIndex* index = definition.GetIndices()->Add();
    index->SetName("IX_" + name + "_OWN");
    // The index names its columns in another order than the fields were added, so a reader that
    // sorted them by field would be noticed.
    index->SetFieldsText("OWN,ID");
    const std::string path = PathOf(file);
    definition.SaveToFile(path);
    return path;
  }

  // Holds the server, and with it the session handed to each service, for the length of a test.
  Ref<testing::FakeServer> fServer = New<testing::FakeServer>();
};

TEST_F(StorageServiceSchemaTest, DefinitionFilesGiveTheirOwnFieldsAndIndices) {
  const std::string def = WriteDefinition("t.def", "T_TABLE");
  const Ref<TSchema> schema = NewSchema();
  const Ref<ISchemaTable> table =
      Service()->Schema_AddTable(Ref<ISchema>(schema.get()), "T_TABLE", def, kAllSchemaKinds);
  // The schema model keeps the first column of a name: the file's ID.
  table->AddField("ID", DataType::dtVarString, 40, 0, false, Variant());
  // A name the file does not have is appended, so EXTRA comes after the columns of the file.
  table->AddField("EXTRA", DataType::dtInteger, 0, 0, false, Variant());
  const std::vector<TTableView> created = View(Reader(schema)->TablesCreate());
  ASSERT_EQ(Names(created), std::vector<std::string>{"T_TABLE"});
  EXPECT_EQ(ColumnNames(created[0]), (std::vector<std::string>{"ID", "OWN", "LOWER", "EXTRA"}));
  // Size 32 and "must" are the file's values; the later AddField asked for a text of 40 that may
  // be null, and nothing of it was merged in.
  EXPECT_EQ(created[0].Columns[0], fmt::format("ID {} 32 must -", static_cast<int>(DataType::dtFixString)));
  EXPECT_EQ(created[0].Indices, std::vector<std::string>{"IX_T_TABLE_OWN OWN,ID"});
  // With the table kind requested, the entry is listed for creation and not for alteration as
  // well.
  EXPECT_EQ(Names(View(Reader(schema)->TablesAlter())), std::vector<std::string>{});

  // A definition of another name: its unsourced ID is not this table's.
  const std::string other = WriteDefinition("o.def", "OTHER_T");
  const Ref<TSchema> second = NewSchema();
  Service()->Schema_AddTable(Ref<ISchema>(second.get()), "T_TABLE", other, {sdkTable});
  // The table entry itself is still made, just without columns, which is why the first element can
  // be read here. OWN and LOWER drop out because their sources follow the definition's name,
  // OTHER_T.
  EXPECT_EQ(ColumnNames(View(Reader(second)->TablesCreate())[0]), std::vector<std::string>{})
      << "fields sourced to OTHER_T and BASE_T";

  // A field list: no definition name, every unsourced field is a column.
  TClassFields fields;
  fields.Add("X", "", "X", TDataClassField::Kind::Data, DataType::dtVarString, Variant(), 10);
  fields.Add("Y", "", "Y", TDataClassField::Kind::Data, DataType::dtInteger, Variant(), 0);
  fields.SaveToFile(PathOf("list.fields"));
  const Ref<TSchema> third = NewSchema();
  Service()->Schema_AddTable(Ref<ISchema>(third.get()), "LISTED", PathOf("list.fields"), kAllSchemaKinds);
  const std::vector<TTableView> listed = View(Reader(third)->TablesCreate());
  // Stops the test before the first element of a list that might be empty is read.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(ColumnNames(listed[0]), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(listed[0].Columns[0], fmt::format("X {} 10 null -", static_cast<int>(DataType::dtVarString)));
}

TEST_F(StorageServiceSchemaTest, WithoutTableKindTheEntryIsAnAlterationThatStillGetsIndices) {
  const std::string def = WriteDefinition("t.def", "T_TABLE");
  const Ref<TSchema> schema = NewSchema();
  // Without sdkTable the entry goes to the alterations and takes no columns from the file, while
  // sdkIndices still brings in the file's index.
  Service()->Schema_AddTable(Ref<ISchema>(schema.get()), "T_TABLE", def, {sdkPrimaryKeys, sdkIndices});
  EXPECT_EQ(Reader(schema)->TablesCreate()->Count(), 0);
  const std::vector<TTableView> altered = View(Reader(schema)->TablesAlter());
  ASSERT_EQ(Names(altered), std::vector<std::string>{"T_TABLE"});
  EXPECT_TRUE(altered[0].Columns.empty());
  EXPECT_EQ(altered[0].Indices, std::vector<std::string>{"IX_T_TABLE_OWN OWN,ID"});

  const Ref<TSchema> bare = NewSchema();
  // The entry is listed even when the requested kinds leave it empty, so its first element can be
  // read.
  Service()->Schema_AddTable(Ref<ISchema>(bare.get()), "T_TABLE", def, {sdkPrimaryKeys});
  EXPECT_TRUE(View(Reader(bare)->TablesAlter())[0].Indices.empty()) << "no index without sdkIndices";
}

TEST_F(StorageServiceSchemaTest, AnExtensionInAnotherLetterCaseIsNotReadAndIsLogged) {
  const std::string upper = WriteDefinition("T.DEF", "T_TABLE");
  // The first path exists but ends in .DEF, the second names a file that was never written.
  // Neither raises an error, and both give a table without columns or indices.
  for (const std::string& path : {upper, PathOf("none.txt")}) {
    // Made anew in each round, before the call, so that the warning about T.DEF from the first
    // round does not count in the second.
    const testing::TProcessLogTail log;
    const Ref<TSchema> schema = NewSchema();
    Service()->Schema_AddTable(Ref<ISchema>(schema.get()), "T_TABLE", path, kAllSchemaKinds);
    const std::vector<TTableView> created = View(Reader(schema)->TablesCreate());
    ASSERT_EQ(created.size(), 1u) << path;
    EXPECT_TRUE(created[0].Columns.empty()) << path;
    EXPECT_TRUE(created[0].Indices.empty()) << path;
    const bool warned = log.Added().find("T.DEF") != std::string::npos;
    // Checks both directions: T.DEF must be named in the log, and the round with none.txt must not
    // mention it.
    EXPECT_EQ(warned, path == upper) << path << ": " << log.Added();
  }
}

TEST_F(StorageServiceSchemaTest, FileFailuresPropagateAndNamesPassTheIdentifierRule) {
  struct TCase {
    const char* what;
    std::function<void(TClassDefinition&)> build;
    const char* message;  // a part of the error; empty: any error
  };
  // The first two cases expect the text of a field rule. The others look for the rejected name in
  // the error, so their wording may change as long as the name stays in it.
  const TCase cases[] = {
      {"a field without a name", [](TClassDefinition& d) { AddField(d, "", DataType::dtInteger, 0); },
       "Field must have name!"},
      {"a text without size", [](TClassDefinition& d) { AddField(d, "TXT", DataType::dtVarString, 0); },
       "Character fields must have size specified between 1 and 256!"},
      {"field A;B", [](TClassDefinition& d) { AddField(d, "A;B", DataType::dtInteger, 0); }, "A;B"},
      {"field X--", [](TClassDefinition& d) { AddField(d, "X--", DataType::dtInteger, 0); }, "X--"},
      {"field 1X", [](TClassDefinition& d) { AddField(d, "1X", DataType::dtInteger, 0); }, "1X"},
      {"index A;B",
       [](TClassDefinition& d) {
         // The index needs an existing column, so that its own name is the one thing wrong in this
         // case.
         AddField(d, "A", DataType::dtInteger, 0);
         TClassIndex* index = d.GetIndices()->Add();
         index->SetName("A;B");
         index->SetFieldsText("A");
       },
       "A;B"},
      {"index column X--",
       [](TClassDefinition& d) {
         AddField(d, "A", DataType::dtInteger, 0);
         TClassIndex* index = d.GetIndices()->Add();
         // Here the index name is valid and the column it lists is not, which shows that index
         // columns are checked apart from index names.
         index->SetName("IX_A");
         index->SetFieldsText("X--");
       },
       "X--"},
  };
  for (const TCase& c : cases) {
    TClassDefinition definition;
    definition.SetName("BAD");
    // A valid field stands before the bad part. If the service added columns while still checking,
    // GOOD would be in the table after the error.
    AddField(definition, "GOOD", DataType::dtInteger, 0);
    c.build(definition);
    definition.SaveToFile(PathOf("bad.def"));
    const Ref<TSchema> schema = NewSchema();
    const std::string error = ErrorOf(
        [&] { Service()->Schema_AddTable(Ref<ISchema>(schema.get()), "BAD", PathOf("bad.def"), kAllSchemaKinds); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    // Passes both when the failed call left no table entry and when it left an empty one; what
    // counts is that no column or index got in.
    for (const TTableView& table : View(Reader(schema)->TablesCreate())) {
      EXPECT_TRUE(table.Columns.empty()) << c.what << ": nothing of the file is taken";
      EXPECT_TRUE(table.Indices.empty()) << c.what;
    }
  }
  const Ref<TSchema> schema = NewSchema();
  // A missing file with the extension .def is an error, unlike the path none.txt above, which is
  // passed over.
  EXPECT_FALSE(ErrorOf([&] {
                 Service()->Schema_AddTable(Ref<ISchema>(schema.get()), "GONE", PathOf("missing.def"), {sdkTable});
               }).empty())
      << "a missing file raises the open error";
}

TEST_F(StorageServiceSchemaTest, CompanionTablesOfSysDataHaveTheirLayoutAndKeys) {
  const Ref<TSchema> schema = NewSchema();
  const Ref<TStorageService> service = Service();
  // The companion tables are derived from the table name alone, as no data class is given. This
  // call adds SYS$DATA$V and SYS$DATA$F, the next one SYS$DATA$A, and the expected order of the
  // tables follows from the order of the calls.
  service->InternalDocumentSchema(Ref<ISchema>(schema.get()), nullptr, "SYS$DATA", kAllSchemaKinds);
  service->InternalAccessSchema(Ref<ISchema>(schema.get()), nullptr, "SYS$DATA", kAllSchemaKinds);
  const std::vector<TTableView> created = View(Reader(schema)->TablesCreate());
  ASSERT_EQ(Names(created), (std::vector<std::string>{"SYS$DATA$V", "SYS$DATA$F", "SYS$DATA$A"}));

  const int fix = static_cast<int>(DataType::dtFixString), var = static_cast<int>(DataType::dtVarString),
            integer = static_cast<int>(DataType::dtInteger), date = static_cast<int>(DataType::dtDateTime),
            large = static_cast<int>(DataType::dtLargeint);
  // Builds a column text in the format of View, so the two must change together. The default "-"
  // stands for a column without a default value.
  const auto col = [](const char* name, int type, int size, bool must, const char* def = "-") {
    return fmt::format("{} {} {} {} {}", name, type, size, must ? "must" : "null", def);
  };
  // The columns are compared as an ordered list: a new column must be entered here at the place
  // where the service adds it.
  EXPECT_EQ(
      created[0].Columns,
      (std::vector<std::string>{col("ID", fix, 32, true), col("VER", fix, 32, true), col("MAJOR", integer, 0, true),
                                col("MINOR", integer, 0, true), col("CMNT", var, 255, false),
                                col("VERC", fix, 32, true), col("VERCD", date, 0, true), col("VERD", date, 0, false)}));
  EXPECT_EQ(created[1].Columns,
            (std::vector<std::string>{col("ID", fix, 32, true), col("VER", fix, 32, true), col("LINKC", var, 20, false),
                                      col("LINKD", fix, 32, false), col("NAME", var, 255, false),
                                      col("BUILD", integer, 0, true), col("ARCHID", var, 64, false),
                                      col("FSIZE", large, 0, false), col("FHASH", var, 64, false),
                                      col("SHASH", var, 64, false), col("FLAG", integer, 0, true, "0"),
                                      col("SDAT", date, 0, false), col("LWT", date, 0, false)}));
  EXPECT_EQ(created[2].Columns,
            (std::vector<std::string>{col("ID", fix, 32, true), col("ACSUSR", fix, 32, true),
                                      col("ACSDAT", date, 0, false), col("ACSSTAT", integer, 0, true, "0")}));

  const int cascade = static_cast<int>(TSchemaConstraintDeleteRule::scrDeleteCascade);
  const int noAction = static_cast<int>(TSchemaConstraintDeleteRule::scrDeleteNoAction);
  // Key names take the table name without its "$" signs: SYS$DATA$V gives PK_SYSDATAV and
  // FK_SYSDATAV. Deleting a row of SYS$DATA takes its versions along.
  EXPECT_EQ(created[0].Keys,
            (std::vector<std::string>{"PK_SYSDATAV PK SYS$DATA$V VER",
                                      fmt::format("FK_SYSDATAV FK SYS$DATA$V ID SYS$DATA.ID {}", cascade)}));
  // The foreign key goes to VER alone, which is the whole primary key of SYS$DATA$V. With both
  // rules cascading, a deletion in SYS$DATA passes through the versions to their files.
  EXPECT_EQ(created[1].Keys,
            (std::vector<std::string>{"PK_SYSDATAF PK SYS$DATA$F ID,VER",
                                      fmt::format("FK_SYSDATAF FK SYS$DATA$F VER SYS$DATA$V.VER {}", cascade)}));
  EXPECT_EQ(created[1].Indices, (std::vector<std::string>{"IX_SYSDATAF_VER VER", "IX_SYSDATAF_LINKD LINKD"}));
  // Access rows go with the data row they belong to, but not with the grantee: under no action the
  // database refuses to delete a grantee that access rows still refer to.
  EXPECT_EQ(created[2].Keys, (std::vector<std::string>{
                                 "PK_SYSDATAA PK SYS$DATA$A ID,ACSUSR",
                                 fmt::format("FK_SYSDATAA FK SYS$DATA$A ID SYS$DATA.ID {}", cascade),
                                 fmt::format("FK_SYSDATAA_USR FK SYS$DATA$A ACSUSR SYS$GRANTEE.ID {}", noAction)}));
  EXPECT_EQ(AllKeys(created), (std::vector<std::string>{"PK_SYSDATAV", "FK_SYSDATAV", "PK_SYSDATAF", "FK_SYSDATAF",
                                                        "PK_SYSDATAA", "FK_SYSDATAA", "FK_SYSDATAA_USR"}));
  EXPECT_TRUE(created[0].Indices.empty());
  EXPECT_TRUE(created[2].Indices.empty());
}

TEST_F(StorageServiceSchemaTest, KindsChooseWhatTheCompanionEntriesHold) {
  struct TCase {
    TSchemaKinds kinds;
    std::vector<std::string> keys;
    int indices;
  };
  // sdkConstraints stands for primary and foreign keys together. sdkUniqueKeys adds nothing in the
  // second case, as these tables have no unique keys. The two indices are both those of DOCS$F, on
  // VER and on LINKD.
  const TCase cases[] = {
      {{sdkConstraints}, {"PK_DOCSV", "FK_DOCSV", "PK_DOCSF", "FK_DOCSF", "PK_DOCSA", "FK_DOCSA", "FK_DOCSA_USR"}, 0},
      {{sdkPrimaryKeys, sdkUniqueKeys, sdkIndices}, {"PK_DOCSV", "PK_DOCSF", "PK_DOCSA"}, 2},
      {{sdkForeignKeys}, {"FK_DOCSV", "FK_DOCSF", "FK_DOCSA", "FK_DOCSA_USR"}, 0},
      {{sdkIndices}, {}, 2},
  };
  for (const TCase& c : cases) {
    const Ref<TSchema> schema = NewSchema();
    Service()->InternalDocumentSchema(Ref<ISchema>(schema.get()), nullptr, "DOCS", c.kinds);
    Service()->InternalAccessSchema(Ref<ISchema>(schema.get()), nullptr, "DOCS", c.kinds);
    // None of the cases asks for sdkTable, so the entries are alterations without columns.
    EXPECT_EQ(Reader(schema)->TablesCreate()->Count(), 0);
    const std::vector<TTableView> altered = View(Reader(schema)->TablesAlter());
    // All three entries appear whatever the kinds are: with sdkIndices alone, DOCS$V and DOCS$A
    // are listed although they hold nothing.
    ASSERT_EQ(Names(altered), (std::vector<std::string>{"DOCS$V", "DOCS$F", "DOCS$A"}));
    EXPECT_EQ(AllKeys(altered), c.keys);
    int indices = 0;
    for (const TTableView& table : altered) {
      EXPECT_TRUE(table.Columns.empty()) << table.Name;
      // Summed over the tables, because the cases give just the total.
      indices += static_cast<int>(table.Indices.size());
    }
    EXPECT_EQ(indices, c.indices);
  }
}

}  // namespace
}  // namespace kz
