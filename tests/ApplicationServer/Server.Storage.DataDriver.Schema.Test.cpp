/*
 * Checks how schema models become DDL text, how that DDL is run or scripted, and how a driver's
 * catalogue is read back into a schema. The text tests pass hand-built fields, indices and
 * constraints to the SQL builders for the Firebird, MySQL and Oracle dialects. The execution tests
 * fill a schema's create, alter, drop and delete lists, run them against a fake transaction and
 * compare the recorded statements in order. The reading tests put a fake catalogue behind the
 * driver's function pointers and count what is handed out and freed. The last fixture repeats the
 * read through a loaded driver library and checks its call log.
 */
#include "Server.Storage.DataDriver.Schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>

#include "../Support/FakeDataClass.h"
#include "../Support/LoadedLibrary.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Driver.Firebird.Dialect.h"
#include "Driver.MySQL.Dialect.h"
#include "Driver.Oracle.Dialect.h"
#include "Server.Storage.DataDriver.Transaction.h"

namespace kz {
namespace {

using enum TDataClassField::DataType;
using TDataType = TDataClassField::DataType;
using testing::FakeDataClass;

// ---------------------------------------------------------------------------
// The three dialects, the records their drivers hand out

// A 3.0 server, the engine the Firebird tests run on.
constexpr TDriverSyntax kFirebird = FirebirdSyntax(300000000);
constexpr TDriverSyntax kMySQL = MySQLSyntax();
constexpr TDriverSyntax kOracle = OracleSyntax();

// Stands in for the clock, so that defaults of "now" give the same text on each run. The 7 seconds
// are there to be lost: Firebird literals end at 05:06 and Oracle literals at 05:06:00.
TDateTime FixedNow() { return EncodeDateTime({2026, 3, 4, 5, 6, 7, 0}); }

// Only the address of `syntax` is stored, so the record passed in must outlive the dialect. Tests
// that alter a syntax keep their copy in a local variable for this reason.
TSchemaDialect Dialect(const TDriverSyntax& syntax, std::string kind) {
  TSchemaDialect dialect;
  dialect.Syntax = &syntax;
  dialect.Kind = std::move(kind);
  dialect.Database = "DB";
  dialect.User = "SYSDBA";
  dialect.Host = "%";
  dialect.Now = FixedNow;
  return dialect;
}

// These are built at start-up from constexpr records, which are ready before any dynamic
// initialization, so the stored pointers are valid whatever the order. The case tables hold the
// addresses of these objects, and one test compares such an address to tell MySQL from the others.
const TSchemaDialect kFirebirdDialect = Dialect(kFirebird, "Firebird");
const TSchemaDialect kMySQLDialect = Dialect(kMySQL, "MySQL");
const TSchemaDialect kOracleDialect = Dialect(kOracle, "Oracle");

// Scale comes last here, although the constructor takes it right after the size, because few
// callers need it. An empty Variant means that no default was given, which is a different case
// from Variant::Null() and from an empty text.
Ref<TSchemaField> Field(std::string name, TDataType type, int32_t size = 0, bool must = false,
                        Variant defaultValue = Variant(), int32_t scale = 0) {
  return New<TSchemaField>(type, std::move(name), size, scale, must, defaultValue, "");
}

// A constraint of table T as the model holds one.
Ref<ISchemaConstraintReader> Constraint(const std::string& name, bool primary, bool foreign, bool unique,
                                        TSchemaConstraintUpdateRule update = TSchemaConstraintUpdateRule::scrUpdateNoAction,
                                        TSchemaConstraintDeleteRule del = TSchemaConstraintDeleteRule::scrDeleteNoAction) {
  // The constraint is made by way of a throwaway table, since AddConstraint builds it from plain
  // values. The referenced table B and its columns are filled in only for a foreign key; the other
  // kinds get empty texts there.
  Ref<TSchemaTable> table = New<TSchemaTable>(std::string("T"));
  table->AddConstraint(name, "T", "ID,NAME", primary, foreign, unique, foreign ? "B" : "", foreign ? "ID,N" : "",
                       update, del);
  return table->Constraints()->ByIndex(0);
}

// Runs `work` and gives the message of the plain Exception it raises.
template <class F>
std::string PlainFailure(F&& work) {
  // The EBaseError handler stands first because the first matching handler wins. In that place it
  // turns a collected error into a test failure instead of letting it pass for the plain Exception
  // that the test expects.
  try {
    work();
  } catch (const EBaseError& error) {
    ADD_FAILURE() << "an EBaseError: " << error.Message();
  } catch (const Exception& error) {
    return error.Message();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

// The text `work` gives, or the message of the plain Exception it raises.
template <class F>
std::string PlainFailureOrText(F&& work) {
  // Returning normally is no failure here, unlike in PlainFailure. The caller tells success from
  // refusal by comparing the text it gets back.
  try {
    return work();
  } catch (const EBaseError& error) {
    ADD_FAILURE() << "an EBaseError: " << error.Message();
  } catch (const Exception& error) {
    return error.Message();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Column, index and constraint texts

TEST(SchemaColumnSql, TypesOfTheThreeDialects) {
  // Size and scale matter only for some types: a numeric column takes them as digits and decimals,
  // a text column takes the size alone, and the remaining rows pass 0 because their column text is
  // fixed. Currency is fixed too, but at 18 digits on Firebird and 38 on the other two.
  const struct {
    TDataType type;
    int32_t size, scale;
    const char *firebird, *mysql, *oracle;
  } cases[] = {
      {dtNumeric, 18, 4, "NUMERIC(18,4)", "NUMERIC(18,4)", "NUMERIC(18,4)"},
      {dtVarString, 40, 0, "VARCHAR(40)", "VARCHAR(40)", "VARCHAR(40)"},
      {dtPassword, 20, 0, "VARCHAR(20)", "VARCHAR(20)", "VARCHAR(20)"},
      {dtHyperLink, 255, 0, "VARCHAR(255)", "VARCHAR(255)", "VARCHAR(255)"},
      {dtFixString, 32, 0, "CHAR(32)", "CHAR(32)", "CHAR(32)"},
      {dtRichText, 0, 0, "BLOB SUB_TYPE 1 SEGMENT SIZE 8192", "LONGTEXT", "CLOB"},
      {dtMemo, 0, 0, "BLOB SUB_TYPE 1 SEGMENT SIZE 8192", "LONGTEXT", "CLOB"},
      {dtImage, 0, 0, "BLOB SUB_TYPE 0 SEGMENT SIZE 8192", "BLOB", "BLOB"},
      {dtInteger, 0, 0, "INTEGER", "INTEGER", "NUMBER(10)"},
      {dtLargeint, 0, 0, "BIGINT", "BIGINT", "NUMBER(19)"},
      {dtCurrency, 0, 0, "NUMERIC(18,4)", "NUMERIC(38,4)", "NUMERIC(38,4)"},
      {dtBoolean, 0, 0, "CHAR(1)", "CHAR(1)", "CHAR(1)"},
      {dtDateTime, 0, 0, "TIMESTAMP", "DATETIME(3)", "DATE"},
  };
  for (const auto& c : cases) {
    // The scale goes in as the last argument, after the required flag and the default. The three
    // comparisons are by content, since the left side is a std::string even though the table holds
    // character pointers.
    const Ref<TSchemaField> field = Field("F", c.type, c.size, false, Variant(), c.scale);
    EXPECT_EQ(GetTableFieldTypeSql(kFirebirdDialect, *field), c.firebird) << c.firebird;
    EXPECT_EQ(GetTableFieldTypeSql(kMySQLDialect, *field), c.mysql) << c.mysql;
    EXPECT_EQ(GetTableFieldTypeSql(kOracleDialect, *field), c.oracle) << c.oracle;
  }
}

TEST(SchemaColumnSql, ATypeWithoutColumnTypeRaisesAPlainError) {
  // The last entry is a bare number cast to the enum, so a value outside the named cases of this
  // list is refused in the same way. The type text and the whole column definition must raise the
  // same message, which names the field so that the faulty column can be found.
  for (const auto type : {dtSpec, dtFMTBcd, dtObject, static_cast<TDataType>(21)}) {
    const Ref<TSchemaField> field = Field("PICTURE", type);
    EXPECT_EQ(PlainFailure([&] { GetTableFieldTypeSql(kFirebirdDialect, *field); }),
              "Data Driver: field PICTURE data type is not supported.");
    EXPECT_EQ(PlainFailure([&] { GetTableFieldSql(kFirebirdDialect, *field); }),
              "Data Driver: field PICTURE data type is not supported.");
  }
}

TEST(SchemaColumnSql, DefaultLiterals) {
  // A Boolean becomes 'T' or 'F' from a letter in either case, a word, a bool or a number, where 5
  // counts as true. It is also the one type here for which an unset value gives a literal, 'F'; an
  // integer with an unset or Null value gives an empty text, meaning no default.
  const struct {
    TDataType type;
    // A text of "now" in any of the tested spellings is replaced by the dialect's clock, even for
    // a text column. The column type then picks the part: a date column keeps 2026-03-04, a time
    // column 05:06, and the others both.
    Variant value;
    const TSchemaDialect* dialect;
    // Oracle needs typed literals for its date columns, hence the DATE and TIMESTAMP prefixes, and
    // a time alone is placed on the day 1899-12-30. In a text column the same moment stays a plain
    // quoted string.
    const char* want;
  } cases[] = {
      {dtBoolean, Variant("T"), &kFirebirdDialect, "'T'"},
      {dtBoolean, Variant("f"), &kFirebirdDialect, "'F'"},
      {dtBoolean, Variant("True"), &kFirebirdDialect, "'T'"},
      {dtBoolean, Variant(true), &kFirebirdDialect, "'T'"},
      {dtBoolean, Variant(int32_t(5)), &kFirebirdDialect, "'T'"},
      {dtBoolean, Variant(int32_t(0)), &kFirebirdDialect, "'F'"},
      {dtBoolean, Variant(), &kFirebirdDialect, "'F'"},
      {dtVarString, Variant("O'Brien"), &kFirebirdDialect, "'O''Brien'"},
      {dtVarString, Variant(""), &kFirebirdDialect, "''"},
      {dtDate, Variant("now"), &kFirebirdDialect, "'2026-03-04'"},
      {dtTime, Variant("Now"), &kFirebirdDialect, "'05:06'"},
      {dtDateTime, Variant("NOW"), &kFirebirdDialect, "'2026-03-04 05:06'"},
      {dtVarString, Variant("NOW"), &kFirebirdDialect, "'2026-03-04 05:06'"},
      {dtDate, Variant("now"), &kOracleDialect, "DATE '2026-03-04'"},
      {dtTime, Variant("now"), &kOracleDialect, "TIMESTAMP '1899-12-30 05:06:00'"},
      {dtDateTime, Variant::FromDateTime(EncodeDate(2025, 12, 31)), &kOracleDialect, "TIMESTAMP '2025-12-31 00:00:00'"},
      {dtVarString, Variant("NOW"), &kOracleDialect, "'2026-03-04 05:06:00'"},
      {dtDate, Variant::FromDateTime(EncodeDate(2025, 12, 31)), &kFirebirdDialect, "'2025-12-31'"},
      {dtVarString, Variant::FromDateTime(EncodeDate(2025, 12, 31)), &kFirebirdDialect, "'2025-12-31'"},
      {dtDouble, Variant(12.5), &kFirebirdDialect, "12.5"},
      {dtInteger, Variant(int32_t(-3)), &kFirebirdDialect, "-3"},
      {dtInteger, Variant::Null(), &kFirebirdDialect, ""},
      {dtInteger, Variant(), &kFirebirdDialect, ""},
  };
  for (const auto& c : cases) {
    const Ref<TSchemaField> field = Field("F", c.type, 10, false, c.value);
    EXPECT_EQ(GetTableFieldDefaultValue(*c.dialect, *field), c.want) << c.want << " " << VarToStr(c.value);
  }
}

TEST(SchemaColumnSql, ColumnDefinitions) {
  // An array has no SQL literal. The column must then come out without a DEFAULT clause, just as
  // with Null, instead of with a broken one; only the empty text still gives DEFAULT ''.
  const Variant noLiteral = Variant::ArrayOf({Variant(int32_t(1))});
  // DEFAULT is written before NOT NULL. The tab between name and type is part of the result: a
  // statement that adds one column sends it as it is, while the create statement shows padding in
  // its place so that the types line up.
  const struct {
    Ref<TSchemaField> field;
    const TSchemaDialect* dialect;
    const char* want;
  } cases[] = {
      {Field("NAME", dtVarString, 40, true), &kFirebirdDialect, "\"NAME\"\tVARCHAR(40) NOT NULL"},
      {Field("FLAG", dtBoolean, 0, true, Variant("T")), &kFirebirdDialect, "\"FLAG\"\tCHAR(1) DEFAULT 'T' NOT NULL"},
      {Field("CODE", dtVarString, 10, false, Variant("")), &kFirebirdDialect, "\"CODE\"\tVARCHAR(10) DEFAULT ''"},
      {Field("NOTE", dtVarString, 10, false, Variant::Null()), &kFirebirdDialect, "\"NOTE\"\tVARCHAR(10)"},
      {Field("NOTE", dtVarString, 10, false, noLiteral), &kFirebirdDialect, "\"NOTE\"\tVARCHAR(10)"},
      // Double-quoting dialects fold the name as their databases fold
      // unquoted names; the back-tick dialect keeps it.
      {Field("name", dtVarString, 40), &kFirebirdDialect, "\"NAME\"\tVARCHAR(40)"},
      {Field("name", dtVarString, 40), &kOracleDialect, "\"NAME\"\tVARCHAR(40)"},
      {Field("name", dtVarString, 40), &kMySQLDialect, "`name`\tVARCHAR(40)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTableFieldSql(*c.dialect, *c.field), c.want) << c.want;
}

TEST(SchemaColumnSql, QuoteStrWritesTheNameAsItIs) {
  // The case of the name survives here, so the folding seen in the column definitions is not done
  // by this function. An empty name gives an empty text and not a pair of quotes.
  EXPECT_EQ(QuoteStr("Name", u'"'), "\"Name\"");
  EXPECT_EQ(QuoteStr("Name", u'`'), "`Name`");
  EXPECT_EQ(QuoteStr("", u'"'), "");
}

// A unique index takes two forms: Firebird gets it as a UNIQUE constraint, Oracle as a CREATE
// UNIQUE INDEX. In both forms the names are written without quotes, unlike in the column
// definitions.
TEST(SchemaIndexSql, ColumnsJoinWithoutBlanks) {
  Ref<TSchemaTable> table = New<TSchemaTable>(std::string("T"));
  table->AddIndex("IX_T", false, {"A", "B"});
  table->AddIndex("UX_T", true, {"A", "B"});
  EXPECT_EQ(GetTableIndexAlter(kFirebirdDialect, "T", *table->Indices()->ByIndex(0)), "CREATE INDEX IX_T ON T (A,B)");
  EXPECT_EQ(GetTableIndexAlter(kFirebirdDialect, "T", *table->Indices()->ByIndex(1)),
            "ALTER TABLE T ADD CONSTRAINT UX_T UNIQUE (A,B)");
  EXPECT_EQ(GetTableIndexAlter(kOracleDialect, "T", *table->Indices()->ByIndex(1)),
            "CREATE UNIQUE INDEX UX_T ON T (A,B)");
}

TEST(SchemaConstraintSql, KindPrecedenceAndRules) {
  using U = TSchemaConstraintUpdateRule;
  using D = TSchemaConstraintDeleteRule;
  // The flags are tested in the order primary, foreign, unique. The row with all three set gives a
  // primary key, and the row with foreign and unique gives a foreign key. No action and restrict
  // write no clause at all, the update rule comes before the delete rule, and MySQL leaves out the
  // name of a primary key.
  const struct {
    Ref<ISchemaConstraintReader> constraint;
    const TSchemaDialect* dialect;
    const char* want;
  } cases[] = {
      {Constraint("PK_T", true, false, false, U::scrUpdateCascade), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT PK_T PRIMARY KEY (ID,NAME) ON UPDATE CASCADE"},
      {Constraint("PK_T", true, true, true), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT PK_T PRIMARY KEY (ID,NAME)"},
      {Constraint("FK_T", false, true, true, U::scrUpdateSetNull, D::scrDeleteCascade), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT FK_T FOREIGN KEY (ID,NAME) REFERENCES B (ID,N) ON UPDATE SET NULL ON DELETE "
       "CASCADE"},
      {Constraint("UQ_T", false, false, true, U::scrUpdateSetDefault, D::scrDeleteSetNull), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT UQ_T UNIQUE (ID,NAME) ON UPDATE SET DEFAULT ON DELETE SET NULL"},
      {Constraint("UQ_T", false, false, true, U::scrUpdateRestrict, D::scrDeleteRestrict), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT UQ_T UNIQUE (ID,NAME)"},
      {Constraint("FK_T", false, true, false, U::scrUpdateNoAction, D::scrDeleteSetDefault), &kFirebirdDialect,
       "ALTER TABLE T ADD CONSTRAINT FK_T FOREIGN KEY (ID,NAME) REFERENCES B (ID,N) ON DELETE SET DEFAULT"},
      {Constraint("PK_T", true, false, false), &kMySQLDialect, "ALTER TABLE T ADD PRIMARY KEY (ID,NAME)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTableConstrainAlterSql(*c.dialect, *c.constraint), c.want) << c.want;

  // With none of the three flags set there is nothing to write, so the builder raises an error
  // instead of returning half a statement. SchemaAlter later turns the same message into part of
  // its collected report.
  const Ref<ISchemaConstraintReader> none = Constraint("CK_T", false, false, false);
  EXPECT_EQ(PlainFailure([&] { GetTableConstrainAlterSql(kFirebirdDialect, *none); }),
            "Constraint CK_T is of unsupported type");
}

// ---------------------------------------------------------------------------
// Executing the change lists

// Takes the DDL statements; one containing a text of `failing` fails with
// "failed: <statement>".
class FakeDDLTransaction final : public TInterfacedObject, public IDataDriverTransaction {
 public:
  std::string Kind() override { return "Fake"; }
  int32_t ID() override { return 0; }
  bool InTransaction() override { return false; }
  // Starting, committing and rolling back are the caller's business, so a schema operation that
  // touches the transaction state fails the test by way of Unexpected.
  void Start() override { Unexpected(); }
  void Commit() override { Unexpected(); }
  void TryCommit() override { Unexpected(); }
  void SetGlobalID(std::string_view) override { Unexpected(); }
  void Rollback() override { Unexpected(); }
  void SequenceAdd(std::string_view) override { Unexpected(); }
  void SequenceAlter(std::string_view, int32_t, int32_t) override { Unexpected(); }
  void SequenceDrop(std::string_view) override { Unexpected(); }
  Ref<IData> ExecuteProcedure(std::string_view, const Ref<IParameters>&) override { return Unexpected(); }
  Ref<IData> ExecuteSQL(std::string_view, const Ref<IParameters>&) override { return Unexpected(); }
  Ref<IData> ExecuteSQL(std::string_view, const Ref<IParameters>&, const Ref<IParameters>&) override {
    return Unexpected();
  }
  Ref<IData> ExecuteRead(std::string_view, const Ref<IParameters>&, const Ref<IParameters>&) override {
    return Unexpected();
  }
  // The statement is recorded before the check for a planned failure, so Statements lists what was
  // attempted and not just what succeeded. Tests rely on this to see that an operation went on
  // after an error.
  void ExecuteDDL(std::string_view sql, const Ref<IParameters>& parameters) override {
    // DDL is sent as finished text, so a parameter list that arrives here would mean that a value
    // was left out of the statement.
    EXPECT_FALSE(parameters);
    EXPECT_FALSE(sql.empty()) << "an empty statement reached the driver";
    Statements.emplace_back(sql);
    for (const std::string& text : Failing)
      if (sql.find(text) != std::string_view::npos) throw Exception("failed: " + std::string(sql));
  }
  // The comma operator drops the null result of Unexpected, which does not fit this return type,
  // and gives an empty value of the right type instead.
  TSQL ReadDataSQL(const Ref<IQueryReader>&, bool) override { return Unexpected(), TSQL{}; }
  TSQLs ReadSQLs(const Ref<IQueryReader>&, bool) override { return Unexpected(), TSQLs{}; }
  std::vector<TSQL> InsertDataSQL(const Ref<IQueryReader>&, bool) override { return Unexpected(), std::vector<TSQL>{}; }
  std::vector<TSQL> UpdateDataSQL(const Ref<IQueryReader>&, bool) override { return Unexpected(), std::vector<TSQL>{}; }
  std::vector<TSQL> DeleteDataSQL(const Ref<IQueryReader>&, bool) override { return Unexpected(), std::vector<TSQL>{}; }
  void SchemaRead(const Ref<ISchema>&) override { Unexpected(); }
  void SchemaCreate(const Ref<ISchemaReader>&) override { Unexpected(); }
  void SchemaDelete(const Ref<ISchemaReader>&) override { Unexpected(); }
  void SchemaDrop(const Ref<ISchemaReader>&) override { Unexpected(); }
  void SchemaAlter(const Ref<ISchemaReader>&) override { Unexpected(); }
  std::string SchemaDDL(const Ref<ISchemaReader>&) override { return Unexpected(), std::string(); }

  // Plain substrings and not patterns: "INDEX" matches both CREATE INDEX and DROP INDEX. The first
  // match throws, so one statement gives one failure even if several texts fit.
  std::vector<std::string> Failing;
  std::vector<std::string> Statements;

 private:
  // Returns a null reference so that the overrides that give data can return the call directly,
  // while the void ones ignore the result. The failure is recorded and the run goes on.
  Ref<IData> Unexpected() {
    ADD_FAILURE() << "only DDL is expected";
    return nullptr;
  }
};

using Lines = std::vector<std::string>;

// The EBaseError an operation raises: method and description.
template <class F>
std::pair<std::string, std::string> Collected(F&& work) {
  // When nothing is raised, both texts come back empty, so a caller can compare the message with
  // "" to check for success. A plain Exception is not caught and fails the test, which keeps the
  // two kinds of error apart.
  try {
    work();
  } catch (const EBaseError& error) {
    EXPECT_EQ(error.Class_(), "Server.Storage.DataDriver.Transaction");
    EXPECT_EQ(error.ErrorCode(), "-1");
    EXPECT_EQ(error.Severity(), TErrorSeverity::esError);
    return {error.Method(), error.Message()};
  }
  return {};
}

// Each test starts with an empty schema and a fresh fake driver. Tests that loop over cases
// replace both inside the loop, since list entries and recorded statements would otherwise carry
// over from one case to the next.
class SchemaDDLTest : public ::testing::Test {
 protected:
  // The classic ID and NAME table with an index and a primary key.
  static void FillPeopleTable(ISchemaTable& table) {
    // On Firebird this table leads to four statements: the table, its grant, the index and the
    // primary key. The counts expected in the tests that use it follow from that.
    table.AddField("ID", dtFixString, 32, 0, true, Variant());
    table.AddField("NAME", dtVarString, 40, 0, false, Variant());
    table.AddIndex("IX_T_NAME", false, {"NAME"});
    table.AddConstraint("PK_T", "T", "ID", true, false, false, "", "", TSchemaConstraintUpdateRule::scrUpdateNoAction,
                        TSchemaConstraintDeleteRule::scrDeleteNoAction);
  }
  // The name of the constraint's own table is passed apart from the table whose list it is put in,
  // because the two can differ: dropping T may call for dropping a foreign key that belongs to U.
  void AddConstraint(ISchemaTable& table, const std::string& name, const std::string& tableName, bool primary,
                     bool foreign, bool unique) {
    table.AddConstraint(name, tableName, "ID", primary, foreign, unique, foreign ? "B" : "", foreign ? "ID" : "",
                        TSchemaConstraintUpdateRule::scrUpdateNoAction,
                        TSchemaConstraintDeleteRule::scrDeleteNoAction);
  }

  // The data class is null because these tests fill the lists by hand and never read a schema
  // through a class.
  Ref<TSchema> fSchema = New<TSchema>(Ref<IDataClass>());
  Ref<FakeDDLTransaction> fDriver = New<FakeDDLTransaction>();
  // A default source, passed where SchemaAlter asks for one. The tests that need the actual
  // columns of a table put them into the schema's own table list instead.
  TSchemaSource fNoReader;
};

TEST_F(SchemaDDLTest, CreateAlignsColumnsThenGrantsIndicesAndKeysByKind) {
  Ref<ISchemaTable> table = fSchema->AddCreateTable("T");
  table->AddField("ID", dtFixString, 32, 0, true, Variant());
  table->AddField("NAME", dtVarString, 40, 0, false, Variant("x"));
  table->AddIndex("IX_T_NAME", false, {"NAME"});
  // The three constraints are added in the reverse of the expected order, so the test would notice
  // if they were run in the order of the list. A foreign key needs the key it refers to, so it
  // comes after primary and unique keys.
  AddConstraint(*table, "FK_T", "T", false, true, false);
  AddConstraint(*table, "UQ_T", "T", false, false, true);
  AddConstraint(*table, "PK_T", "T", true, false, false);
  Ref<ISchemaTable> empty = fSchema->AddCreateTable("E");

  SchemaCreate(kFirebirdDialect, *fDriver, *fSchema);

  // Names are padded to the longest one in the table: "NAME" with its quotes has 6 characters and
  // "ID" has 4, so "ID" gets two extra blanks besides the separating one. All statements of T come
  // before the first one of E, and a table without columns is still created and granted.
  EXPECT_EQ(fDriver->Statements,
            (Lines{"CREATE TABLE \"T\" (\n \"ID\"   CHAR(32) NOT NULL,\n \"NAME\" VARCHAR(40) DEFAULT 'x')\n",
                   "GRANT ALL ON \"T\" TO SYSDBA", "CREATE INDEX IX_T_NAME ON T (NAME)",
                   "ALTER TABLE T ADD CONSTRAINT PK_T PRIMARY KEY (ID)",
                   "ALTER TABLE T ADD CONSTRAINT UQ_T UNIQUE (ID)",
                   "ALTER TABLE T ADD CONSTRAINT FK_T FOREIGN KEY (ID) REFERENCES B (ID)",
                   "CREATE TABLE \"E\" (\n)\n", "GRANT ALL ON \"E\" TO SYSDBA"}));
}

TEST_F(SchemaDDLTest, AFailedCreateStillTriesTheRestAndReportsEveryMessageInOrder) {
  FillPeopleTable(*fSchema->AddCreateTable("T"));
  // Three of the four statements fail and only the primary key goes through. The message must
  // still hold just two of the failures, since the grant is not counted.
  fDriver->Failing = {"CREATE TABLE", "CREATE INDEX", "GRANT"};

  const auto [method, description] = Collected([&] { SchemaCreate(kFirebirdDialect, *fDriver, *fSchema); });

  EXPECT_EQ(fDriver->Statements.size(), 4u);
  EXPECT_EQ(method, "SchemaCreate");
  // The failed grant to the storage's own user is a warning in the log.
  EXPECT_EQ(description, "failed: " + fDriver->Statements[0] + "\nfailed: CREATE INDEX IX_T_NAME ON T (NAME)\n");
}

// The grant names the storage's user only where the dialect asks for it:
// MySQL grants to the account the server sees, Oracle's owner needs none.
TEST_F(SchemaDDLTest, CreateGrantsAsEachDialectDeclares) {
  // The schema is built once and run through all three dialects, which works because SchemaCreate
  // leaves its lists as they are. Only the recorded statements are cleared between the runs.
  fSchema->AddCreateTable("T")->AddField("ID", dtInteger, 0, 0, false, Variant());
  const struct {
    const TSchemaDialect* dialect;
    Lines want;
  } cases[] = {
      {&kFirebirdDialect, {"CREATE TABLE \"T\" (\n \"ID\" INTEGER)\n", "GRANT ALL ON \"T\" TO SYSDBA"}},
      {&kMySQLDialect, {"CREATE TABLE `T` (\n `ID` INTEGER)\n", "GRANT ALL ON `T` TO CURRENT_USER()"}},
      {&kOracleDialect, {"CREATE TABLE \"T\" (\n \"ID\" NUMBER(10))\n"}},
  };
  for (const auto& c : cases) {
    fDriver->Statements.clear();
    SchemaCreate(*c.dialect, *fDriver, *fSchema);
    EXPECT_EQ(fDriver->Statements, c.want) << c.dialect->Kind;
  }
}

TEST_F(SchemaDDLTest, CreateSkipsAnEmptyGrantAndStopsAtAColumnWithoutType) {
  // This works on a copy, so the shared record stays unchanged. The copy must live as long as the
  // dialect made from it below, which holds its address.
  TDriverSyntax noGrant = kFirebird;
  noGrant.Table.Grant = u"";
  FillPeopleTable(*fSchema->AddCreateTable("T"));
  // U stands between two good tables. T is then already created when the error comes, and V must
  // not be reached.
  fSchema->AddCreateTable("U")->AddField("X", dtObject, 0, 0, false, Variant());
  fSchema->AddCreateTable("V")->AddField("ID", dtInteger, 0, 0, false, Variant());

  // A column without a type ends the operation at once with a plain Exception, unlike a statement
  // that fails in the driver, which is collected. The three statements left are the table T, its
  // index and its primary key.
  EXPECT_EQ(PlainFailure([&] { SchemaCreate(Dialect(noGrant, "Firebird"), *fDriver, *fSchema); }),
            "Data Driver: field X data type is not supported.");
  EXPECT_EQ(fDriver->Statements.size(), 3u) << "table T only, without a grant";
}

TEST_F(SchemaDDLTest, DeleteAndDropUseTheConstraintsOwnTable) {
  Ref<ISchemaTable> deleted = fSchema->AddDeleteTable("T");
  // The foreign key is listed under T but belongs to U, so the statement has to alter U. The
  // column added two lines further down gives no statement of its own, since the whole table goes.
  AddConstraint(*deleted, "FK_U", "U", false, true, false);
  deleted->AddIndex("IX_T", false, {"A"});
  deleted->AddField("A", dtInteger, 0, 0, false, Variant());
  Ref<ISchemaTable> dropped = fSchema->AddDropTable("V");
  dropped->AddField("OLD", dtInteger, 0, 0, false, Variant());

  SchemaDelete(kMySQLDialect, *fDriver, *fSchema);
  SchemaDrop(kMySQLDialect, *fDriver, *fSchema);

  // Constraints go first, then indices, then the table, so that nothing still refers to the table
  // when it is dropped. The table name is quoted in these statements, while the constraint and
  // index names are not.
  EXPECT_EQ(fDriver->Statements, (Lines{"ALTER TABLE `U` DROP CONSTRAINT FK_U", "DROP INDEX IX_T ON `T`",
                                        "DROP TABLE `T`", "ALTER TABLE `V` DROP COLUMN `OLD`"}));
}

// MySQL keeps every primary key under the name PRIMARY, whatever name the
// reader reports it by: it goes without a name there.
TEST_F(SchemaDDLTest, APrimaryKeyDropsByNameExceptOnMySQL) {
  const struct {
    const TSchemaDialect* dialect;
    const char* statement;
  } cases[] = {
      {&kMySQLDialect, "ALTER TABLE `T` DROP PRIMARY KEY"},
      {&kFirebirdDialect, "ALTER TABLE \"T\" DROP CONSTRAINT PK_T"},
  };
  for (const auto& c : cases) {
    fDriver->Statements.clear();
    // A new schema for each row, because the constraint would otherwise be added to the drop list
    // a second time and give two statements.
    fSchema = New<TSchema>(Ref<IDataClass>());
    AddConstraint(*fSchema->AddDropTable("T"), "PK_T", "T", true, false, false);
    SchemaDrop(*c.dialect, *fDriver, *fSchema);
    EXPECT_EQ(fDriver->Statements, Lines{c.statement});
  }
}

TEST_F(SchemaDDLTest, DeleteGoesOnAfterFailuresAndReportsThemTogether) {
  Ref<ISchemaTable> deleted = fSchema->AddDeleteTable("T");
  AddConstraint(*deleted, "PK_T", "T", true, false, false);
  deleted->AddIndex("IX_T", false, {"A"});
  // Both steps before the table fail here, yet DROP TABLE must still be sent as the last
  // statement. The two messages come in the order of the attempts, each ended by a line break.
  fDriver->Failing = {"CONSTRAINT", "INDEX"};

  const auto [method, description] = Collected([&] { SchemaDelete(kFirebirdDialect, *fDriver, *fSchema); });

  EXPECT_EQ(method, "SchemaDelete");
  EXPECT_EQ(description, "failed: ALTER TABLE \"T\" DROP CONSTRAINT PK_T\nfailed: DROP INDEX IX_T\n");
  EXPECT_EQ(fDriver->Statements.back(), "DROP TABLE \"T\"");
}

TEST_F(SchemaDDLTest, AColumnBothDroppedAndAlteredIsAlteredInPlace) {
  // NAME is in the drop list and in the alter list at once, as when its type has changed.
  // SchemaDrop must leave it alone, for dropping and adding it again would lose its values; OLD is
  // in the drop list only and does go.
  Ref<ISchemaTable> dropped = fSchema->AddDropTable("T");
  dropped->AddField("NAME", dtVarString, 20, 0, false, Variant());
  dropped->AddField("OLD", dtInteger, 0, 0, false, Variant());
  fSchema->AddAlterTable("T")->AddField("NAME", dtVarString, 80, 0, false, Variant());
  // The table list holds the column as the database has it now. SchemaAlter compares its 20
  // characters with the wanted 80 and so writes the type statement first.
  fSchema->AddTable("T")->AddField("NAME", dtVarString, 20, 0, false, Variant());

  SchemaDrop(kFirebirdDialect, *fDriver, *fSchema);
  SchemaAlter(kFirebirdDialect, *fDriver, fNoReader, *fSchema);

  EXPECT_EQ(fDriver->Statements, (Lines{"ALTER TABLE \"T\" DROP \"OLD\"",
                                        "ALTER TABLE \"T\" ALTER COLUMN \"NAME\" TYPE VARCHAR(80)",
                                        "ALTER TABLE \"T\" ALTER COLUMN \"NAME\" DROP DEFAULT",
                                        "ALTER TABLE \"T\" ALTER COLUMN \"NAME\" DROP NOT NULL"}));
}

TEST_F(SchemaDDLTest, AlterBringsEachColumnInLineOrAddsIt) {
  // Each column is first altered step by step: default, filling of NULLs, then NOT NULL. The fill
  // has to come before NOT NULL, which a database refuses while NULLs remain. If a step fails, the
  // whole column is added instead, and the failure of the first attempt is forgotten when the add
  // succeeds.
  const struct {
    const char* name;
    Ref<TSchemaField> field;
    const TSchemaDialect* dialect;
    Lines failing;
    // The statements attempted, failed ones included. Firebird has separate statements for default
    // and NOT NULL, while MySQL repeats the whole column definition in each, so its second
    // statement must name the default again or lose it.
    Lines want;
    const char* error;
  } cases[] = {
      {"a missing column is added whole",
       Field("AGE", dtInteger, 0, true, Variant(int32_t(7))),
       &kFirebirdDialect,
       {"ALTER COLUMN \"AGE\""},
       {"ALTER TABLE \"T\" ALTER COLUMN \"AGE\" SET DEFAULT 7", "ALTER TABLE \"T\" ADD \"AGE\"\tINTEGER DEFAULT 7 NOT NULL"},
       ""},
      {"a required column with a text default fills its NULLs first",
       Field("CODE", dtVarString, 10, true, Variant("x")),
       &kFirebirdDialect,
       {},
       {"ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET DEFAULT 'x'", "UPDATE T SET CODE = 'x' WHERE CODE IS NULL",
        "ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET NOT NULL"},
       ""},
      {"a required column without default",
       Field("CODE", dtVarString, 10, true),
       &kFirebirdDialect,
       {},
       {"ALTER TABLE \"T\" ALTER COLUMN \"CODE\" DROP DEFAULT", "ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET NOT NULL"},
       ""},
      {"an empty text default has nothing to fill",
       Field("CODE", dtVarString, 10, true, Variant("")),
       &kFirebirdDialect,
       {},
       {"ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET DEFAULT ''", "ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET NOT NULL"},
       ""},
      {"an optional column, its default restated where the whole column is",
       Field("CODE", dtVarString, 10, false, Variant("x")),
       &kMySQLDialect,
       {},
       {"ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT 'x'",
        "ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT 'x' NULL"},
       ""},
      {"a required column without default where the whole column is restated",
       Field("CODE", dtVarString, 10, true),
       &kMySQLDialect,
       {},
       {"ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT NULL",
        "ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) NOT NULL"},
       ""},
      {"NULLs left behind: the add fails too and only its message counts",
       Field("CODE", dtVarString, 10, true),
       &kFirebirdDialect,
       {"SET NOT NULL", "ADD"},
       {"ALTER TABLE \"T\" ALTER COLUMN \"CODE\" DROP DEFAULT", "ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET NOT NULL",
        "ALTER TABLE \"T\" ADD \"CODE\"\tVARCHAR(10) NOT NULL"},
       "failed: ALTER TABLE \"T\" ADD \"CODE\"\tVARCHAR(10) NOT NULL\n"},
      {"a column without type fails in the attempt and in the add",
       Field("X", dtFMTBcd),
       &kFirebirdDialect,
       {},
       {},
       "Data Driver: field X data type is not supported.\n"},
  };
  for (const auto& c : cases) {
    fSchema = New<TSchema>(Ref<IDataClass>());
    fDriver = New<FakeDDLTransaction>();
    fDriver->Failing = c.failing;
    fSchema->AddAlterTable("T");
    // The field comes ready-made from the case table, so it is appended through the model class,
    // whose list entry 0 is the table added on the line before. The table list stays empty, so no
    // actual type is known and no type statement is expected.
    fSchema->GetTablesAlter()->Get(0)->AppendField(c.field.get());

    const auto [method, description] = Collected([&] { SchemaAlter(*c.dialect, *fDriver, fNoReader, *fSchema); });

    EXPECT_EQ(fDriver->Statements, c.want) << c.name;
    EXPECT_EQ(description, c.error) << c.name;
    // Without an error the method name is empty as well, so it is checked only where a message is
    // expected.
    if (*c.error) {
      EXPECT_EQ(method, "SchemaAlter") << c.name;
    }
  }
}

TEST_F(SchemaDDLTest, AlterChangesATypeInPlaceOnlyWhereNoValueIsLost) {
  // NUMERIC(10,2) to NUMERIC(18,2) is allowed because the whole digits grow from 8 to 16 and the
  // scale stays. NUMERIC(18,2) to NUMERIC(18,4) is refused because the whole digits would shrink
  // from 16 to 14. NUMERIC(18,4) already holds all that NUMERIC(12,2) can, 14 whole digits against
  // 10, so the column is left as wide as it is.
  const struct {
    const char* name;
    // The actual column goes into the schema's table list and the expected one into its alter
    // list. Types are compared by what the dialect writes: a Boolean and a one-character fixed
    // string are both CHAR(1), so nothing has to change.
    Ref<TSchemaField> actual, expected;
    const TSchemaDialect* dialect;
    const char* typeStatement;  // empty: none
    const char* error;          // empty: none
  } cases[] = {
      {"widened text", Field("NAME", dtVarString, 20), Field("NAME", dtVarString, 80), &kFirebirdDialect,
       "ALTER TABLE \"T\" ALTER COLUMN \"NAME\" TYPE VARCHAR(80)", ""},
      {"widened text on Oracle", Field("NAME", dtVarString, 20), Field("NAME", dtVarString, 80), &kOracleDialect,
       "ALTER TABLE \"T\" MODIFY \"NAME\" VARCHAR(80)", ""},
      {"integer to large integer", Field("N", dtInteger), Field("N", dtLargeint), &kMySQLDialect,
       "ALTER TABLE `T` MODIFY COLUMN `N` BIGINT", ""},
      {"a Boolean kept as CHAR(1)", Field("F", dtFixString, 1), Field("F", dtBoolean), &kFirebirdDialect, "", ""},
      {"a currency read as numeric", Field("M", dtNumeric, 18, false, Variant(), 4), Field("M", dtCurrency),
       &kFirebirdDialect, "", ""},
      {"narrowed text", Field("NAME", dtVarString, 80), Field("NAME", dtVarString, 20), &kFirebirdDialect, "",
       "Table T column NAME: the type cannot change from VARCHAR(80) to VARCHAR(20) without losing values\n"},
      {"text to integer", Field("NAME", dtVarString, 20), Field("NAME", dtInteger), &kMySQLDialect, "",
       "Table T column NAME: the type cannot change from VARCHAR(20) to INTEGER without losing values\n"},
      {"more digits", Field("P", dtNumeric, 10, false, Variant(), 2), Field("P", dtNumeric, 18, false, Variant(), 2),
       &kFirebirdDialect, "ALTER TABLE \"T\" ALTER COLUMN \"P\" TYPE NUMERIC(18,2)", ""},
      {"a wider actual column stays", Field("P", dtNumeric, 18, false, Variant(), 4),
       Field("P", dtNumeric, 12, false, Variant(), 2), &kFirebirdDialect, "", ""},
      {"a wider actual column stays where statements restate the type", Field("P", dtNumeric, 18, false, Variant(), 4),
       Field("P", dtNumeric, 12, false, Variant(), 2), &kMySQLDialect, "", ""},
      {"another scale", Field("P", dtNumeric, 18, false, Variant(), 2), Field("P", dtNumeric, 18, false, Variant(), 4),
       &kFirebirdDialect, "",
       "Table T column P: the type cannot change from NUMERIC(18,2) to NUMERIC(18,4) without losing values\n"},
  };
  for (const auto& c : cases) {
    fSchema = New<TSchema>(Ref<IDataClass>());
    fDriver = New<FakeDDLTransaction>();
    fSchema->AddTable("T");
    fSchema->GetTables()->Get(0)->AppendField(c.actual.get());
    fSchema->AddAlterTable("T");
    fSchema->GetTablesAlter()->Get(0)->AppendField(c.expected.get());

    const auto [method, description] = Collected([&] { SchemaAlter(*c.dialect, *fDriver, fNoReader, *fSchema); });

    EXPECT_EQ(description, c.error) << c.name;
    if (*c.error) {
      // A refused type stops the work on the column before its default and NOT NULL are touched,
      // so it is never left half changed.
      EXPECT_TRUE(fDriver->Statements.empty()) << c.name << ": a refused column is left alone";
      continue;
    }
    // Two statements are the default and the nullability; a type change adds a third in front of
    // them. The assertion also guards the reads of the first and last entry below.
    ASSERT_EQ(fDriver->Statements.size(), *c.typeStatement ? 3u : 2u) << c.name;
    if (*c.typeStatement) {
      EXPECT_EQ(fDriver->Statements[0], c.typeStatement) << c.name;
    }
    // MySQL's MODIFY COLUMN repeats the type even when only the default or nullability changes. If
    // the actual column is the wider one, the statement has to repeat NUMERIC(18,4), since naming
    // the expected NUMERIC(12,2) would narrow the column by the way.
    if (c.dialect == &kMySQLDialect && !*c.typeStatement) {
      EXPECT_NE(fDriver->Statements.back().find(GetTableFieldTypeSql(*c.dialect, *c.actual)), std::string::npos)
          << c.name << ": " << fDriver->Statements.back();
    }
  }
}

TEST_F(SchemaDDLTest, AlterRunsOnlyWhatATableLists) {
  Ref<ISchemaTable> keys = fSchema->AddAlterTable("T");
  keys->AddIndex("IX_A", true, {"A"});
  AddConstraint(*keys, "FK_T", "T", false, true, false);
  // A constraint of no kind cannot be written as SQL. Its message must end up in the collected
  // report and must not stop the other entries of the table from running.
  AddConstraint(*keys, "XX_T", "T", false, false, false);

  const auto [method, description] = Collected([&] { SchemaAlter(kFirebirdDialect, *fDriver, fNoReader, *fSchema); });

  EXPECT_EQ(fDriver->Statements, (Lines{"ALTER TABLE T ADD CONSTRAINT IX_A UNIQUE (A)",
                                        "ALTER TABLE T ADD CONSTRAINT FK_T FOREIGN KEY (ID) REFERENCES B (ID)"}));
  EXPECT_EQ(description, "Constraint XX_T is of unsupported type\n");

  fDriver->Statements.clear();
  // With empty lists the four operations send nothing and the script is empty, so running them on
  // a schema without changes does no harm.
  const Ref<TSchema> empty = New<TSchema>(Ref<IDataClass>());
  SchemaAlter(kFirebirdDialect, *fDriver, fNoReader, *empty);
  SchemaCreate(kFirebirdDialect, *fDriver, *empty);
  SchemaDrop(kFirebirdDialect, *fDriver, *empty);
  SchemaDelete(kFirebirdDialect, *fDriver, *empty);
  EXPECT_TRUE(fDriver->Statements.empty());
  EXPECT_EQ(SchemaDDL(kFirebirdDialect, *empty), "");
}

TEST_F(SchemaDDLTest, ANameThatIsNoIdentifierRefusesTheOperationBeforeAnythingRuns) {
  // When `fill` is null, the bad name is the table's own name; otherwise the table is called T and
  // `fill` puts the name in another place. The lambdas capture nothing, which lets them convert to
  // plain function pointers.
  const struct {
    const char* bad;
    void (*fill)(ISchemaTable&, const char*);
  } cases[] = {
      {"T;DROP", nullptr},
      {"1A", [](ISchemaTable& t, const char* n) { t.AddField(n, dtInteger, 0, 0, false, Variant()); }},
      {"A B", [](ISchemaTable& t, const char* n) { t.AddIndex("IX", false, {"A", n}); }},
      {"IX-1", [](ISchemaTable& t, const char* n) { t.AddIndex(n, false, {"A"}); }},
      {"X\"Y", [](ISchemaTable& t, const char* n) {
         // The bad name is the second of two joined column names, so a check of the first one or
         // of the list's beginning alone would not find it.
         t.AddConstraint("PK", "T", std::string("ID,") + n, true, false, false, "", "", {}, {});
       }},
      {"B--", [](ISchemaTable& t, const char* n) { t.AddConstraint("FK", "T", "ID", false, true, false, n, "ID", {}, {}); }},
      {"", [](ISchemaTable& t, const char*) { t.AddConstraint("FK", "T", "ID", false, true, false, "B", "", {}, {}); }},
  };
  for (const auto& c : cases) {
    // The numbers 0 to 3 stand for the create, alter, drop and delete lists. The same bad name is
    // tried in each, as the check has to cover all four operations.
    for (int list = 0; list < 4; ++list) {
      fSchema = New<TSchema>(Ref<IDataClass>());
      fDriver = New<FakeDDLTransaction>();
      // A valid table goes ahead of the bad one in the create list. If names were checked table by
      // table while running, this one would already have been created and the recorded statements
      // would not be empty.
      fSchema->AddCreateTable("FIRST")->AddField("ID", dtInteger, 0, 0, false, Variant());
      const std::string table = c.fill ? "T" : c.bad;
      Ref<ISchemaTable> target = list == 0   ? fSchema->AddCreateTable(table)
                                 : list == 1 ? fSchema->AddAlterTable(table)
                                 : list == 2 ? fSchema->AddDropTable(table)
                                             : fSchema->AddDeleteTable(table);
      if (c.fill) c.fill(*target, c.bad);
      const std::string message = PlainFailure([&] {
        switch (list) {
          case 0: return SchemaCreate(kFirebirdDialect, *fDriver, *fSchema);
          case 1: return SchemaAlter(kFirebirdDialect, *fDriver, fNoReader, *fSchema);
          case 2: return SchemaDrop(kFirebirdDialect, *fDriver, *fSchema);
          default: return SchemaDelete(kFirebirdDialect, *fDriver, *fSchema);
        }
      });
      // The message must show the refused name in quotes. For the empty name this looks for two
      // quotes next to each other.
      EXPECT_NE(message.find(std::string("\"") + c.bad + "\""), std::string::npos) << message;
      EXPECT_TRUE(fDriver->Statements.empty()) << c.bad << " list " << list;
      // The delete list is left out because the script does not contain it, so a bad name in that
      // list has no effect on SchemaDDL.
      if (list < 3) {
        EXPECT_FALSE(PlainFailure([&] { SchemaDDL(kFirebirdDialect, *fSchema); }).empty()) << c.bad;
      }
    }
  }
}

TEST_F(SchemaDDLTest, ANameLongerThanTheDialectTakesRefusesTheOperationBeforeAnythingRuns) {
  // The longest name in bytes for each dialect. Each limit is tried exactly and with one byte
  // more, so both a limit set too low and one set too high would show.
  const struct {
    const TSchemaDialect* dialect;
    std::size_t limit;
  } cases[] = {{&kFirebirdDialect, 31}, {&kMySQLDialect, 64}, {&kOracleDialect, 128}};
  for (const auto& c : cases) {
    for (const std::size_t length : {c.limit, c.limit + 1}) {
      // One letter takes one byte in UTF-8, so the number of characters here is also the number of
      // bytes that the limit counts.
      const std::string name(length, 'C');
      fSchema = New<TSchema>(Ref<IDataClass>());
      fDriver = New<FakeDDLTransaction>();
      Ref<ISchemaTable> table = fSchema->AddCreateTable("T");
      table->AddField("ID", dtInteger, 0, 0, false, Variant());
      table->AddIndex("IX_T", false, {name});
      // At the limit it is enough that the script can be written; only the longer name goes
      // through the refusal checks below.
      if (length == c.limit) {
        EXPECT_NO_THROW(SchemaDDL(*c.dialect, *fSchema)) << c.dialect->Kind;
        continue;
      }
      const std::string refused = "Schema change refused: index column name \"" + name + "\" is longer than the " +
                                  std::to_string(c.limit) + " bytes the database takes";
      EXPECT_EQ(PlainFailure([&] { SchemaCreate(*c.dialect, *fDriver, *fSchema); }), refused) << c.dialect->Kind;
      EXPECT_EQ(PlainFailure([&] { SchemaDDL(*c.dialect, *fSchema); }), refused) << c.dialect->Kind;
      EXPECT_TRUE(fDriver->Statements.empty()) << c.dialect->Kind;
    }
  }
}

// The storage's user, host and database name reach DDL text where the
// dialect's templates name them, and only when they cannot change the
// statement; what they hold is never read as a template.
TEST_F(SchemaDDLTest, StorageSettingsReachTheTextOnlyWhereFitForIt) {
  // The templates are changed in a copy, to have the database name in the create statement and
  // both user and host in the grant. That way each setting has one statement in which it can be
  // refused.
  TDriverSyntax syntax = kFirebird;
  syntax.Table.Create = u"CREATE TABLE ${DATABASE}.${TABLE}";
  syntax.Table.Grant = u"GRANT ALL ON ${TABLE} TO ${USER}@'${HOST}'";
  const std::string create = "\"T\" (\n \"ID\" INTEGER)\n";
  const struct {
    const char *database, *user, *host;
    // What SchemaCreate sends. A bad database name leaves the list empty, as the table itself is
    // refused; a bad user or host leaves the create statement and loses only the grant.
    Lines want;
    const char* refused;  // SchemaDDL's message, empty when the script is written
  } cases[] = {
      {"DB", "SYSDBA", "%", {"CREATE TABLE DB." + create, "GRANT ALL ON \"T\" TO SYSDBA@'%'"}, ""},
      {"${HOST}", "${TABLE}", "${USER}", {"CREATE TABLE ${HOST}." + create}, "invalid storage user name \"${TABLE}\""},
      {"x${USER}",
       "SYSDBA",
       "h${DATABASE}",
       {"CREATE TABLE x${USER}." + create, "GRANT ALL ON \"T\" TO SYSDBA@'h${DATABASE}'"},
       ""},
      {"DB",
       "owner; drop table T",
       "%",
       {"CREATE TABLE DB." + create},
       "invalid storage user name \"owner; drop table T\""},
      {"DB", "", "%", {"CREATE TABLE DB." + create}, "invalid storage user name \"\""},
      {"DB", "SYSDBA", "h' or '1", {"CREATE TABLE DB." + create}, "invalid storage host \"h' or '1\""},
      {"DB", "SYSDBA", "h\n", {"CREATE TABLE DB." + create}, "invalid storage host \"h\n\""},
      {"DB", "SYSDBA", "h\\", {"CREATE TABLE DB." + create}, "invalid storage host \"h\\\""},
      {"D`B", "SYSDBA", "%", {}, "invalid storage database name \"D`B\""},
      {"DB;", "SYSDBA", "%", {}, "invalid storage database name \"DB;\""},
  };
  for (const auto& c : cases) {
    TSchemaDialect dialect = Dialect(syntax, "Firebird");
    // A placeholder inside a setting must come out unchanged: the database "x${USER}" is written
    // as x${USER} and not as xSYSDBA, which shows that inserted values are not searched for
    // placeholders again.
    dialect.Database = c.database;
    dialect.User = c.user;
    dialect.Host = c.host;
    fSchema = New<TSchema>(Ref<IDataClass>());
    fDriver = New<FakeDDLTransaction>();
    fSchema->AddCreateTable("T")->AddField("ID", dtInteger, 0, 0, false, Variant());

    // A refused grant counts as a failed one: a warning in the log. A
    // refused table stops the operation, as a column without type does.
    const std::string created = PlainFailureOrText([&] {
      SchemaCreate(dialect, *fDriver, *fSchema);
      return std::string();
    });
    // An empty list of expected statements means that the table was refused, and only then does
    // SchemaCreate raise an error. With a refused grant it returns normally, so the expected text
    // is empty.
    const bool tableRefused = c.want.empty();
    EXPECT_EQ(created, tableRefused ? std::string("Schema change refused: ") + c.refused : "");
    EXPECT_EQ(fDriver->Statements, c.want) << c.database << " " << c.user << " " << c.host;

    const std::string script = PlainFailureOrText([&] { return SchemaDDL(dialect, *fSchema); });
    // The script is stricter than the execution: a setting that is unfit for the grant already
    // makes SchemaDDL raise the error, so no script is given that lacks a statement.
    if (*c.refused) {
      EXPECT_EQ(script, std::string("Schema change refused: ") + c.refused);
    } else {
      // Only the last statement, the grant, is looked for, because the script lays out the create
      // statement differently from the text that is executed.
      EXPECT_NE(script.find(c.want.back() + ";\n"), std::string::npos) << script;
    }
  }
}

// A default literal goes into its statements as it stands: the statement
// that sets the default and the one that fills the NULLs write one value.
TEST_F(SchemaDDLTest, ADefaultHoldingAPlaceholderIsWrittenAsItStands) {
  // The texts contain names of placeholders that the templates use themselves. If the literal were
  // inserted first and the template expanded afterwards, the column definition or the table name
  // would end up inside the default.
  const struct {
    const TSchemaDialect* dialect;
    const char* text;
    Lines want;
  } cases[] = {
      {&kMySQLDialect,
       "${COLUMN_DEFINITION}",
       {"ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT '${COLUMN_DEFINITION}'",
        "UPDATE T SET CODE = '${COLUMN_DEFINITION}' WHERE CODE IS NULL",
        "ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT '${COLUMN_DEFINITION}' NOT NULL"}},
      {&kFirebirdDialect,
       "${COLUMN_DEFINITION}",
       {"ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET DEFAULT '${COLUMN_DEFINITION}'",
        "UPDATE T SET CODE = '${COLUMN_DEFINITION}' WHERE CODE IS NULL",
        "ALTER TABLE \"T\" ALTER COLUMN \"CODE\" SET NOT NULL"}},
      {&kMySQLDialect,
       "${VALUE}${TABLE}${DATABASE}",
       {"ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT '${VALUE}${TABLE}${DATABASE}'",
        "UPDATE T SET CODE = '${VALUE}${TABLE}${DATABASE}' WHERE CODE IS NULL",
        "ALTER TABLE `T` MODIFY COLUMN `CODE` VARCHAR(10) DEFAULT '${VALUE}${TABLE}${DATABASE}' NOT NULL"}},
  };
  for (const auto& c : cases) {
    fSchema = New<TSchema>(Ref<IDataClass>());
    fDriver = New<FakeDDLTransaction>();
    // The actual and the wanted column have the same type and size, so no type statement is
    // expected and the list starts with the default.
    fSchema->AddTable("T")->AddField("CODE", dtVarString, 10, 0, false, Variant());
    fSchema->AddAlterTable("T")->AddField("CODE", dtVarString, 10, 0, true, Variant(c.text));

    SchemaAlter(*c.dialect, *fDriver, fNoReader, *fSchema);

    EXPECT_EQ(fDriver->Statements, c.want) << c.text;
    // The script adds the column in one definition, so the default is followed directly by NOT
    // NULL and the closing semicolon.
    EXPECT_NE(SchemaDDL(*c.dialect, *fSchema).find(std::string("DEFAULT '") + c.text + "' NOT NULL;"),
              std::string::npos)
        << c.text;
  }
}

// ---------------------------------------------------------------------------
// The script

TEST_F(SchemaDDLTest, ScriptOfOneTableToCreate) {
  FillPeopleTable(*fSchema->AddCreateTable("T"));
  // Compared with the executed text, the script puts the brackets on lines of their own, indents
  // by two blanks, ends statements with a semicolon and closes the table with an empty line. The
  // column padding is the same.
  EXPECT_EQ(SchemaDDL(kFirebirdDialect, *fSchema),
            "CREATE TABLE \"T\"\n"
            "(\n"
            "  \"ID\"   CHAR(32) NOT NULL,\n"
            "  \"NAME\" VARCHAR(40)\n"
            ");\n"
            "GRANT ALL ON \"T\" TO SYSDBA;\n"
            "CREATE INDEX IX_T_NAME ON T (NAME);\n"
            "ALTER TABLE T ADD CONSTRAINT PK_T PRIMARY KEY (ID);\n"
            "\n");
}

TEST_F(SchemaDDLTest, ScriptOfEveryListInItsOrder) {
  // An empty grant template must leave no trace in the script either, not even an empty line or a
  // lone semicolon.
  TDriverSyntax noGrant = kMySQL;
  noGrant.Table.Grant = u"";
  Ref<ISchemaTable> dropped = fSchema->AddDropTable("U");
  // The foreign key belongs to W although it is listed under U, so the first line of the script
  // alters W.
  AddConstraint(*dropped, "FK_W", "W", false, true, false);
  dropped->AddIndex("IX_OLD", false, {"OLD"});
  dropped->AddField("OLD", dtInteger, 0, 0, false, Variant());
  fSchema->AddCreateTable("E");
  Ref<ISchemaTable> altered = fSchema->AddAlterTable("V");
  altered->AddField("AGE", dtInteger, 0, 0, true, Variant(int32_t(0)));
  altered->AddIndex("IX_AGE", false, {"AGE"});
  AddConstraint(*altered, "UQ_V", "V", false, false, true);
  // An entry without any change must give no text, not even the empty line that closes a table's
  // part.
  fSchema->AddAlterTable("NOTHING");
  // The script leaves out tables to be deleted, so GONE must not appear in the expected text.
  fSchema->AddDeleteTable("GONE")->AddField("ID", dtInteger, 0, 0, false, Variant());

  // The drop list comes first, then the tables to create, then those to alter, whatever the order
  // in which they were added. Within the altered table the script puts constraints before indices,
  // while SchemaAlter runs the indices first.
  EXPECT_EQ(SchemaDDL(Dialect(noGrant, "MySQL"), *fSchema),
            "ALTER TABLE `W` DROP CONSTRAINT FK_W\n"
            "\n"
            "DROP INDEX IX_OLD ON `U`\n"
            "\n"
            "ALTER TABLE `U` DROP COLUMN `OLD`\n"
            "\n"
            "CREATE TABLE `E`\n"
            "(\n"
            "\n"
            ");\n"
            "\n"
            "ALTER TABLE `V` ADD COLUMN `AGE`\tINTEGER DEFAULT 0 NOT NULL;\n"
            "\n"
            "ALTER TABLE V ADD CONSTRAINT UQ_V UNIQUE (ID);\n"
            "\n"
            "CREATE INDEX IX_AGE ON V (AGE);\n"
            "\n");
  EXPECT_TRUE(fDriver->Statements.empty());
}

// ---------------------------------------------------------------------------
// Reading

// A driver catalogue behind the GetSchema export: tables by the name asked
// for. The transaction handle given to the export is the catalogue itself.
struct FakeCatalogue {
  struct Table {
    std::vector<TDriverTableField> Fields;
    std::vector<TDriverTableIndex> Indices;
    std::vector<TDriverTableConstraint> Constraints;
  };
  std::map<std::string, Table> Tables;
  // Names are noted before the lookup, so requests for unknown tables are in the list too.
  std::vector<std::string> Asked;
  // A table that is found adds one to Handed, and each release adds one to Freed. Equal numbers at
  // the end mean that no schema was leaked or released twice.
  int Handed = 0, Freed = 0;

  // Static, so that its address fits the function pointer of the driver interface; the object is
  // reached through the transaction handle instead.
  static void* GetSchema(void* transaction, PWideChar name, TDriverTableField** fields, int32_t* fieldsCount,
                         TDriverTableIndex** indices, int32_t* indicesCount, TDriverTableConstraint** constraints,
                         int32_t* constraintsCount) {
    auto* self = static_cast<FakeCatalogue*>(transaction);
    EXPECT_EQ(*fieldsCount + *indicesCount + *constraintsCount, 0) << "the counts start at 0";
    const std::string table = Utf16ToUtf8(std::u16string_view(name));
    self->Asked.push_back(table);
    const auto found = self->Tables.find(table);
    // A table that the database does not have gives a null handle and leaves the outputs as they
    // were. It does not count as handed out, so no release is expected for it.
    if (found == self->Tables.end()) return nullptr;
    // The caller gets pointers straight into the vectors of the stored table and not copies. The
    // catalogue must therefore not be changed while a read is going on.
    Table& t = found->second;
    *fields = t.Fields.data();
    *fieldsCount = static_cast<int32_t>(t.Fields.size());
    *indices = t.Indices.data();
    *indicesCount = static_cast<int32_t>(t.Indices.size());
    *constraints = t.Constraints.data();
    *constraintsCount = static_cast<int32_t>(t.Constraints.size());
    // The catalogue returns itself as the schema handle, which lets the static FreeSchema find the
    // counter to raise.
    ++self->Handed;
    return self;
  }
  static void FreeSchema(void* schema) { ++static_cast<FakeCatalogue*>(schema)->Freed; }

  TSchemaSource Source(char16_t quote = u'"') {
    // The source keeps the address of this catalogue, so the catalogue must outlive it. The quote
    // character also decides how table names are asked for: double quotes fold them to upper case,
    // back-ticks keep them.
    return TSchemaSource{true, &FakeCatalogue::GetSchema, &FakeCatalogue::FreeSchema, this, quote};
  }
};

// Into a fixed-width field of a packed record, cut to its width.
void SetText(void* target, std::size_t bytes, std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  // Bytes are copied instead of assigning characters, as a member of a packed record may be
  // misaligned. The terminating zero is not written: shorter texts rely on the record being zeroed
  // beforehand, and a text that fills the field has none.
  std::memcpy(target, units.data(), std::min(units.size() * sizeof(char16_t), bytes));
}

TDriverTableField DriverField(std::string_view name, TDataType type, bool nullable, int32_t size = 0) {
  // The empty braces zero the whole record, which ends the shorter name texts and leaves the
  // members that are not set here at zero.
  TDriverTableField field{};
  SetText(&field.Name, sizeof field.Name, name);
  field.Type = static_cast<uint8_t>(type);
  field.Size = size;
  field.Nullable = nullable;
  return field;
}

TDriverTableIndex DriverIndex(std::string_view name, std::string_view fields) {
  TDriverTableIndex index{};
  SetText(&index.Name, sizeof index.Name, name);
  // The columns of an index travel as one text separated by commas, which the reader has to split.
  SetText(&index.Fields, sizeof index.Fields, fields);
  return index;
}

TDriverTableConstraint DriverPrimaryKey(std::string_view name, std::string_view table) {
  TDriverTableConstraint constraint{};
  SetText(&constraint.Name, sizeof constraint.Name, name);
  SetText(&constraint.TableName, sizeof constraint.TableName, table);
  SetText(&constraint.FieldName, sizeof constraint.FieldName, "ID");
  constraint.IsPrimaryKey = true;
  // The driver reports rules as numbers. The test of the main table expects this 1 to be read back
  // as scrUpdateCascade.
  constraint.UpdateRule = 1;
  return constraint;
}

// A full companion table as a driver may report it, keys included.
FakeCatalogue::Table CompanionTable(std::string_view name) {
  // One field, one index and one primary key. The last two are there to show that they are dropped
  // when the table is read as a companion.
  return {{DriverField("ID", dtFixString, false, 32)}, {DriverIndex("IX", "ID")}, {DriverPrimaryKey("PK", name)}};
}

class SchemaReadTest : public ::testing::Test {
 protected:
  Ref<TSchema> SchemaOf(const Ref<IDataClass>& dataClass) { return New<TSchema>(dataClass); }
  static std::vector<std::string> TableNames(TSchema& schema) {
    std::vector<std::string> names;
    for (TSchemaTable* table : *schema.GetTables()) names.push_back(table->GetTableName());
    return names;
  }
  FakeCatalogue fCatalogue;
};

TEST_F(SchemaReadTest, ADriverWithoutSchemaReadingMarksTheSchemaUnsupported) {
  const Ref<TSchema> schema = SchemaOf(New<FakeDataClass>("DOC"));
  TSchemaSource source = fCatalogue.Source();
  // The function pointers stay valid, so only this flag can keep the read from asking the
  // catalogue.
  source.CanRead = false;
  SchemaRead(source, *schema);
  EXPECT_FALSE(schema->IsSupported());
  EXPECT_TRUE(fCatalogue.Asked.empty());
  EXPECT_EQ(schema->GetTables()->Count(), 0);
}

TEST_F(SchemaReadTest, TheMainTableWithFieldsIndicesAndConstraints) {
  // A long name, to show that the reader takes the full text of the field and does not cut it
  // short.
  const std::string longName(128, 'C');
  fCatalogue.Tables["T"] = {
      {DriverField("ID", dtFixString, false, 32), DriverField("NOTE", dtVarString, true, 40),
       DriverField(longName, dtInteger, true)},
      {DriverIndex("IX_AB", "A, B"), DriverIndex("IX_NONE", "")},
      {DriverPrimaryKey("PK_T", "T")}};
  // The default is a number in a text column. It is set after the table is built because
  // DriverField leaves the default empty.
  fCatalogue.Tables["T"].Fields[1].DefaultValue = VariantToVarData(Variant(int32_t(4)));
  const Ref<TSchema> schema = SchemaOf(New<FakeDataClass>("T"));

  SchemaRead(fCatalogue.Source(), *schema);

  EXPECT_TRUE(schema->IsSupported());
  ASSERT_EQ(TableNames(*schema), (std::vector<std::string>{"T"}));
  const TSchemaTable& table = *schema->GetTables()->Get(0);
  ASSERT_EQ(table.GetFields()->Count(), 3);
  // A column is required exactly when the driver reports it as not nullable, so the flag is turned
  // round on the way in.
  EXPECT_TRUE(table.GetFields()->Get(0)->GetIsMust());
  EXPECT_EQ(table.GetFields()->Get(0)->GetSize(), 32);
  EXPECT_FALSE(table.GetFields()->Get(1)->GetIsMust());
  EXPECT_EQ(VarToStr(table.GetFields()->Get(1)->Default()), "4");
  EXPECT_EQ(table.GetFields()->Get(2)->GetName(), longName);
  // The list is split at the comma and nothing else, so the blank before B stays part of the name.
  // An empty list gives no columns at all, not one with an empty name.
  EXPECT_EQ(table.GetIndices()->Get(0)->GetFields(), (TArrayString{"A", " B"}));
  EXPECT_TRUE(table.GetIndices()->Get(1)->GetFields().empty());
  ASSERT_EQ(table.GetConstraints()->Count(), 1);
  EXPECT_TRUE(table.GetConstraints()->Get(0)->GetIsPrimaryKey());
  EXPECT_EQ(table.GetConstraints()->Get(0)->UpdateRule(), TSchemaConstraintUpdateRule::scrUpdateCascade);
  EXPECT_EQ(fCatalogue.Freed, fCatalogue.Handed);
}

TEST_F(SchemaReadTest, DocumentClassesReadTheirCompanionTablesOnlyAtTheTop) {
  // DOC itself is missing from the catalogue on purpose: its companion tables must be asked for
  // and read even when the main table does not exist.
  fCatalogue.Tables["DOC$V"] = CompanionTable("DOC$V");
  fCatalogue.Tables["DOC$F"] = CompanionTable("DOC$F");
  fCatalogue.Tables["SUB"] = CompanionTable("SUB");
  Ref<FakeDataClass> document = New<FakeDataClass>("DOC");
  document->fDocument = true;
  // SUB is a document as well, but has a document as its base. Its companions belong to the class
  // at the top, so for SUB only its own table is asked for.
  Ref<FakeDataClass> derived = New<FakeDataClass>("SUB", document);
  derived->fDocument = true;

  const Ref<TSchema> top = SchemaOf(document);
  SchemaRead(fCatalogue.Source(), *top);
  EXPECT_EQ(fCatalogue.Asked, (std::vector<std::string>{"DOC", "DOC$V", "DOC$F"}));
  EXPECT_EQ(TableNames(*top), (std::vector<std::string>{"DOC$V", "DOC$F"}));
  for (TSchemaTable* table : *top->GetTables()) {
    // From a companion table only the fields are taken, although the catalogue reports an index
    // and a primary key for each.
    EXPECT_EQ(table->GetFields()->Count(), 1);
    EXPECT_EQ(table->GetIndices()->Count(), 0);
    EXPECT_EQ(table->GetConstraints()->Count(), 0);
  }

  fCatalogue.Asked.clear();
  const Ref<TSchema> below = SchemaOf(derived);
  SchemaRead(fCatalogue.Source(), *below);
  EXPECT_EQ(fCatalogue.Asked, (std::vector<std::string>{"SUB"}));
  EXPECT_EQ(fCatalogue.Freed, fCatalogue.Handed);
}

TEST_F(SchemaReadTest, TablesAreAskedForAsTheDatabaseKeepsTheirNames) {
  fCatalogue.Tables["ORDERS"] = CompanionTable("ORDERS");
  const Ref<TSchema> folded = SchemaOf(New<FakeDataClass>("orders"));
  SchemaRead(fCatalogue.Source(u'"'), *folded);
  const Ref<TSchema> kept = SchemaOf(New<FakeDataClass>("orders"));
  SchemaRead(fCatalogue.Source(u'`'), *kept);
  EXPECT_EQ(fCatalogue.Asked, (std::vector<std::string>{"ORDERS", "orders"}));
  // Folding applies only to the name sent to the driver; the schema keeps the spelling of the
  // class. The back-tick read finds nothing, because the catalogue compares names by case and
  // holds only ORDERS.
  EXPECT_EQ(TableNames(*folded), (std::vector<std::string>{"orders"}));
  EXPECT_EQ(TableNames(*kept), (std::vector<std::string>{}));
}

TEST_F(SchemaReadTest, AFailureWhileFillingReleasesTheDriversSchema) {
  fCatalogue.Tables["T"] = CompanionTable("T");
  fCatalogue.Tables["T"].Fields[0].DefaultValue.VType = 0x4000;  // no Variant kind
  const Ref<TSchema> schema = SchemaOf(New<FakeDataClass>("T"));
  // The error comes up while the field is converted, after the driver has handed out its data. The
  // release must happen on this path too, or each failed read would leak a schema.
  EXPECT_THROW(SchemaRead(fCatalogue.Source(), *schema), Exception);
  EXPECT_EQ(fCatalogue.Handed, 1);
  EXPECT_EQ(fCatalogue.Freed, 1);
}

// A class whose base can be set after both exist, to close a cycle.
class CyclicClass final : public testing::FakeDataClassBase {
 public:
  explicit CyclicClass(std::string name) : FakeDataClassBase(std::move(name)) {}
  // A looping chain has no root.
  Ref<IDataClass> GetRootClass() override { return nullptr; }
};

TEST_F(SchemaReadTest, ABaseClassCycleStops) {
  // A and B are each other's base, so a walk up the chain without a check would never end. The
  // table of A is asked for before the chain is followed, which is why the catalogue has seen one
  // name when the error is raised.
  Ref<CyclicClass> a = New<CyclicClass>("A");
  Ref<CyclicClass> b = New<CyclicClass>("B");
  a->fDocument = true;
  a->fBase = b;
  b->fBase = a;
  const Ref<TSchema> schema = SchemaOf(a);
  EXPECT_EQ(PlainFailure([&] { SchemaRead(fCatalogue.Source(), *schema); }),
            "Data class A has a cycle in its base classes");
  EXPECT_EQ(fCatalogue.Asked, (std::vector<std::string>{"A"}));
  a->fBase = nullptr;  // the cycle would keep both alive
}

// ---------------------------------------------------------------------------
// Through a loaded driver

class SchemaOnScriptedDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter gives each test its own copy of the driver file, named ddl1, ddl2 and so on. A
    // library loaded from another file has its own static data, so the call logs do not mix.
    static std::atomic<int> counter{0};
    fName = "ddl" + std::to_string(++counter);
    std::filesystem::create_directories(Environment().StorageDriverDir());
    std::filesystem::copy_file(KZ_SCRIPTED_DRIVER_FULL, Environment().StorageDriverDir() + fName + ".so",
                               std::filesystem::copy_options::overwrite_existing);
  }
  Ref<IDataDriverTransaction> Transaction(const std::string& script) {
    // The driver is kept in the fixture and not in a local variable, so it stays alive while the
    // returned transaction is in use.
    fDriver = New<TDataDriver>(fName, "S1", "host", "owner", "pw", "UTF8", true, 1, script, [] {});
    Ref<IDataDriverTransaction> transaction = fDriver->AcquireTransaction(nullptr);
    // Reads away what connecting and acquiring have logged, so that the next reading shows only
    // the calls made by the test.
    CallLog();
    return transaction;
  }
  std::string CallLog() const {
    std::string log =
        testing_support::LoadedLibraryText(Environment().StorageDriverDir() + fName + ".so", "ScriptedDriverCallLog")
            .value_or("<not loaded>");
    // Takes out the storage tag, 4 characters long, wherever it occurs, so the expected logs stay
    // short. The loop ends because each pass removes one tag.
    for (std::size_t at; (at = log.find("(S1)")) != std::string::npos;) log.erase(at, 4);
    return log;
  }

  std::string fName;
  Ref<TDataDriver> fDriver;
};

TEST_F(SchemaOnScriptedDriverTest, ReadAsksTheDriverOnlyWithTheCapability) {
  Ref<FakeDataClass> document = New<FakeDataClass>("Doc");
  document->fDocument = true;

  const Ref<TSchema> without = New<TSchema>(document);
  // The flags 8 and 12 differ by the bit 4, without which SchemaRead must not call the driver. The
  // transaction is a temporary and is released at the end of the statement, so FreeTransaction is
  // in the log by the time it is read.
  Transaction("[Driver]\nFlags=8\n")->SchemaRead(Ref<ISchema>(without.get()));
  EXPECT_FALSE(without->IsSupported());
  EXPECT_EQ(CallLog(), "FreeTransaction\n");

  const Ref<TSchema> with = New<TSchema>(document);
  // The back-tick as quote character keeps the name as Doc in the log; with double quotes it would
  // be asked for in upper case.
  Transaction("[Driver]\nFlags=12\n[Syntax]\nQuotedChar=`\n")->SchemaRead(Ref<ISchema>(with.get()));
  EXPECT_TRUE(with->IsSupported());
  // The driver finds none of the three tables, so the schema stays empty but still counts as
  // supported. Being able to read is thus kept apart from finding something.
  EXPECT_EQ(with->GetTables()->Count(), 0);
  EXPECT_EQ(CallLog(), "GetSchema Doc\nGetSchema Doc$V\nGetSchema Doc$F\nFreeTransaction\n");
}

}  // namespace
}  // namespace kz
