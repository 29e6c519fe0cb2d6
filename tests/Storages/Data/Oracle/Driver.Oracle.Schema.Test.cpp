// The Oracle dialect record and the schema reader, through CreateDriver's
// info and the GetSchema / FreeSchema exports over the fake ODPI-C library,
// whose scripts play the describe query and the dictionary views.
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common.Types.h"
#include "OracleTestSupport.h"

namespace kz::oracle_test {
namespace {

using namespace odpi;
using DataType = TDataClassField::DataType;

// The texts of the dictionary queries, each followed by the quoted table
// name and its order clause.
const std::string kPrimaryKeyQuery =
    "select A.CONSTRAINT_NAME, C.COLUMN_NAME from SYS.USER_CONSTRAINTS A inner join SYS.USER_CONS_COLUMNS C on "
    "A.CONSTRAINT_NAME = C.CONSTRAINT_NAME where A.CONSTRAINT_TYPE ='P' and A.TABLE_NAME=";
// It selects the same two columns as the primary key text and differs from it only in the
// constraint type, 'U' in place of 'P'. The step-order test compares the finished text as a whole,
// so a change of one blank in the reader must be repeated here.
const std::string kUniqueKeyQuery =
    "select A.CONSTRAINT_NAME, C.COLUMN_NAME from SYS.USER_CONSTRAINTS A inner join SYS.USER_CONS_COLUMNS C on "
    "A.CONSTRAINT_NAME = C.CONSTRAINT_NAME where A.CONSTRAINT_TYPE ='U' and A.TABLE_NAME=";
// The third column carries the words UNIQUE or NONUNIQUE, from which the reader sets IsUnique. The
// indexes behind primary and unique keys come back from this query too, so leaving them out is the
// reader's job and not the query's.
const std::string kIndexQuery =
    "select I.INDEX_NAME, C.COLUMN_NAME, I.UNIQUENESS from USER_INDEXES I inner join USER_IND_COLUMNS C on "
    "I.index_name = C.index_name where I.TABLE_NAME=";
// The six columns are the key, its table and column, the referenced table and column, and the
// delete rule. The condition on B.POSITION pairs the first column with the first referenced column
// and so on; without it a key over two columns would come back as four rows.
const std::string kForeignKeyQuery =
    "select A.CONSTRAINT_NAME, A.TABLE_NAME, A.COLUMN_NAME, C_PK.TABLE_NAME, B.COLUMN_NAME, C.DELETE_RULE from "
    "USER_CONSTRAINTS C join USER_CONS_COLUMNS A on A.OWNER = C.OWNER and A.CONSTRAINT_NAME = C.CONSTRAINT_NAME "
    "join USER_CONSTRAINTS C_PK on C.R_OWNER = C_PK.OWNER and C.R_CONSTRAINT_NAME = C_PK.CONSTRAINT_NAME join "
    "USER_CONS_COLUMNS B on C_PK.OWNER = B.OWNER and C_PK.CONSTRAINT_NAME = B.CONSTRAINT_NAME and B.POSITION = "
    "A.POSITION where C.CONSTRAINT_TYPE='R' and A.TABLE_NAME=";

// The table name stands in this text bare, not as a quoted literal as in the dictionary queries.
// For PERSON it gives "select * from PERSON fetch next 1 rows only".
std::string DescribeText(const std::string& table) { return "select * from " + table + " fetch next 1 rows only"; }
// Ordering by constraint name and then position puts the rows of one key next to each other and in
// column order. PK_ORDERS over ID and NO thus arrives as two neighbouring rows, which become the
// list "ID,NO".
std::string PrimaryKeyText(const std::string& table) {
  return kPrimaryKeyQuery + "'" + table + "' order by A.CONSTRAINT_NAME, C.POSITION";
}
// The order clause is the one of the primary key text, here with more weight, since a table can
// have several unique keys whose rows must not mix.
std::string UniqueKeyText(const std::string& table) {
  return kUniqueKeyQuery + "'" + table + "' order by A.CONSTRAINT_NAME, C.POSITION";
}
// The position of a column within its index decides the order of the list, so an index on NAME and
// CODE is reported as "NAME,CODE" and not alphabetically.
std::string IndexText(const std::string& table) {
  return kIndexQuery + "'" + table + "' order by I.INDEX_NAME, C.COLUMN_POSITION";
}
// A.POSITION is the position on the referencing side. The join makes the referenced column follow
// it, so ordering by this one value keeps both column lists in step.
std::string ForeignKeyText(const std::string& table) {
  return kForeignKeyQuery + "'" + table + "' order by A.CONSTRAINT_NAME, A.POSITION";
}

// A dictionary answer: text columns, text rows.
fake::TFakeStatement TextRows(std::size_t columns, const std::vector<std::vector<std::string>>& rows) {
  // The columns get the made-up names C1, C2 and so on. Nothing compares the width of a row with
  // the column count, so a caller must give as many cells per row as it asks for columns: two for
  // keys, three for indexes, six for foreign keys.
  fake::TFakeStatement statement;
  for (std::size_t i = 0; i < columns; ++i) statement.Columns.push_back({"C" + std::to_string(i + 1)});
  for (const auto& row : rows) {
    // The reference is used up before the next row is appended; a later emplace_back may move the
    // rows and would leave it dangling.
    std::vector<fake::TFakeValue>& values = statement.Rows.emplace_back();
    for (const std::string& cell : row) values.push_back(fake::TFakeValue::Text(cell));
  }
  return statement;
}

// An answer with columns and no rows, which is enough for the describe step because that step
// reads the column descriptions and fetches nothing.
fake::TFakeStatement Describe(std::vector<fake::TFakeColumn> columns) {
  fake::TFakeStatement statement;
  statement.Columns = std::move(columns);
  return statement;
}

// The error number is 942 whatever the message says. The tests look for the ORA code inside the
// message text, so a message with ORA-02089 works although the number differs.
fake::TFakeError Failure(std::string message) { return fake::TFakeError{942, "", "", std::move(message)}; }

// A zero-padded fixed text field, addressed as bytes: packed records put it
// at any address.
std::string Fixed(const void* field, std::size_t bytes) {
  // The length comes in bytes and is halved to UTF-16 units, so a field of 60 bytes is read as 30
  // units.
  std::u16string units(bytes / sizeof(char16_t), u'\0');
  // The bytes are copied out because reading char16_t straight from an odd address in a packed
  // record would be undefined behaviour.
  std::memcpy(units.data(), field, units.size() * sizeof(char16_t));
  // The text ends at the first zero unit. A field filled to its last unit has no zero, and then
  // all its units count, so the read never runs on into the next member.
  units.resize(units.find(u'\0') == std::u16string::npos ? units.size() : units.find(u'\0'));
  return Utf16ToUtf8(units);
}
// This has to be a macro: sizeof must see the array member itself, while a function taking a
// pointer would measure only the pointer.
#define KZ_FIXED(field) Fixed(&(field), sizeof(field))

// One GetSchema call and its outputs, freed with FreeSchema.
struct TSchemaRead {
  void* Handle = nullptr;
  // The outputs start with values GetSchema would not leave there, pointers of 1 and counts of -1.
  // A test that finds nil and 0 has therefore proved that the call wrote them, even when it
  // failed.
  TDriverTableField* Fields = reinterpret_cast<TDriverTableField*>(1);
  TDriverTableIndex* Indices = reinterpret_cast<TDriverTableIndex*>(1);
  TDriverTableConstraint* Constraints = reinterpret_cast<TDriverTableConstraint*>(1);
  int32_t FieldsCount = -1;
  int32_t IndicesCount = -1;
  int32_t ConstraintsCount = -1;

  TSchemaRead() = default;
  // The destructor frees the handle, so a copy would free the same schema a second time.
  TSchemaRead(const TSchemaRead&) = delete;
  TSchemaRead& operator=(const TSchemaRead&) = delete;
  // This also runs after a failed read, when the handle is nil, so FreeSchema has to accept nil.
  // The field, index and constraint arrays must not be touched once the read is gone.
  ~TSchemaRead() { Exports().FreeSchema(Handle); }

  // The names are copied out in the order of the array. With a count of 0, or one still at -1, the
  // loop does not run and the list is empty.
  std::vector<std::string> ConstraintNames() const {
    std::vector<std::string> names;
    for (int32_t i = 0; i < ConstraintsCount; ++i) names.push_back(KZ_FIXED(Constraints[i].Name));
    return names;
  }
};

// Every test of this fixture gets a fresh driver with one transaction on it. Tests script the fake
// first, call Read, and compare the records, the prepared texts and the transaction's error text.
class OracleSchema : public TOracleTest {
 protected:
  // The order is fixed: the base fixture first, then the driver, then the transaction that is
  // built on it. The checks stop a test early when either could not be created, so a later failure
  // points at the schema reader.
  void SetUp() override {
    TOracleTest::SetUp();
    fDriver = std::make_unique<TOracleDriver>();
    ASSERT_TRUE(fDriver->Info().Valid) << fDriver->Error();
    fTransaction = std::make_unique<TOracleTransactionHandle>(*fDriver);
    ASSERT_EQ(fTransaction->Error(), "");
  }
  // Taken down in the reverse order, since the transaction was opened on the driver and must end
  // before it.
  void TearDown() override {
    fTransaction.reset();
    fDriver.reset();
    TOracleTest::TearDown();
  }

  // Reads `table` (nullopt: a nil table pointer); every statement the
  // reader prepared is released by the time it returns.
  std::unique_ptr<TSchemaRead> Read(const std::optional<std::string>& table) {
    // The read lives on the heap because it can be neither copied nor moved, and the call below
    // writes through the addresses of its members.
    auto read = std::make_unique<TSchemaRead>();
    // The converted name is held in a local so that the pointer from c_str stays valid for the
    // whole call.
    const std::u16string name = table ? Utf8ToUtf16(*table) : std::u16string();
    read->Handle =
        Exports().GetSchema(fTransaction->Handle(), table ? name.c_str() : nullptr, &read->Fields, &read->FieldsCount,
                            &read->Indices, &read->IndicesCount, &read->Constraints, &read->ConstraintsCount);
    // The check is made while the result is still held, so the schema handle itself may not keep a
    // statement open either.
    EXPECT_EQ(fake::Counts().Statements, 0) << "a statement was left unreleased";
    return read;
  }

  // The texts prepared since the last reset, all of which must have been
  // prepared without scrolling.
  static std::vector<std::string> PreparedTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : JournalLines("dpiConn_prepareStmt ")) {
      EXPECT_NE(line.find(" scrollable=0 sql="), std::string::npos) << line;
      // A journal line ends with " sql=" and the text, and that marker is five characters long,
      // hence the 5. The first marker is taken, so a text that contains " sql=" itself is still
      // returned whole.
      const std::size_t at = line.find(" sql=");
      // A line without the marker is passed on unchanged, so the comparison in the test fails and
      // shows the odd line instead of hiding it.
      texts.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return texts;
  }

  // The driver is declared before the transaction, so even without TearDown the members would be
  // destroyed in the right order, transaction first.
  std::unique_ptr<TOracleDriver> fDriver;
  std::unique_ptr<TOracleTransactionHandle> fTransaction;
};

// The 53 text members of the dialect record in their order, as the record
// lays them out.
constexpr std::size_t kSyntaxTexts = offsetof(TDriverSyntax, QuotedChar) / sizeof(PWideChar);

// The record is read as a run of pointers from its first byte, which holds only up to QuotedChar,
// so the index must stay below kSyntaxTexts. The memcpy copes with a record that is not aligned
// for pointers.
PWideChar SyntaxText(const TDriverSyntax* syntax, std::size_t index) {
  PWideChar text;
  std::memcpy(&text, reinterpret_cast<const char*>(syntax) + index * sizeof(PWideChar), sizeof text);
  return text;
}

using OracleDialect = TOracleTest;

// What counts is the position: entry i of the table is compared with the i-th pointer of the
// record, and the member name only labels a failure. Two members swapped in the record therefore
// show up as two wrong texts, even if both texts are right in themselves.
TEST_F(OracleDialect, RecordHoldsTheOracleTemplatesInMemberOrder) {
  const struct {
    const char* member;
    const char16_t* text;
  } want[] = {
      {"SelectOffset", u""},
      {"WhereOffset", u"offset %d rows"},
      {"SelectLimit", u""},
      {"WhereLimit", u"fetch next %d rows only"},
      {"Table.Grant", u""},
      {"Table.Create", u"CREATE TABLE ${TABLE}"},
      {"Table.Drop", u"DROP TABLE ${TABLE} PURGE"},
      {"Table.AddColumn", u"ALTER TABLE ${TABLE} ADD ${COLUMN}"},
      {"Table.DropColumn", u"ALTER TABLE ${TABLE} DROP COLUMN ${COLUMN}"},
      {"Table.AddPrimaryKeyConstraint", u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} PRIMARY KEY (${COLUMNS})"},
      {"Table.AddForeignKeyConstraint",
       u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} FOREIGN KEY (${COLUMNS}) REFERENCES ${REFTABLE} "
       u"(${REFCOLUMNS})"},
      {"Table.AddUniqueConstraint", u"ALTER TABLE ${TABLE} ADD CONSTRAINT ${CONSTRAINT} UNIQUE (${COLUMNS})"},
      {"Table.DropConstraint", u"ALTER TABLE ${TABLE} DROP CONSTRAINT ${CONSTRAINT}"},
      {"Table.CreateUniqueIndex", u"CREATE UNIQUE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})"},
      {"Table.CreateIndex", u"CREATE INDEX ${INDEX} ON ${TABLE} (${COLUMNS})"},
      {"Table.DropIndex", u"DROP INDEX ${INDEX}"},
      {"Table.SetDefault", u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} DEFAULT ${VALUE}"},
      {"Table.DropDefault", u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} DEFAULT NULL"},
      {"Table.SetNullable", u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} NULL"},
      {"Table.DropNullable", u"ALTER TABLE ${TABLE} MODIFY ${COLUMN} NOT NULL"},
      {"Types.FixString", u"CHAR(${SIZE})"},
      {"Types.VarString", u"VARCHAR(${SIZE})"},
      {"Types.Integer", u"NUMBER(10)"},
      {"Types.Largeint", u"NUMBER(19)"},
      {"Types.Numeric", u"NUMERIC(${SIZE},${SCALE})"},
      {"Types.Currency", u"NUMERIC(38,4)"},
      {"Types.Float", u"FLOAT"},
      {"Types.Double", u"DOUBLE PRECISION"},
      {"Types.Date", u"DATE"},
      {"Types.Time", u"DATE"},
      {"Types.DateTime", u"DATE"},
      {"Types.Boolean", u"CHAR(1)"},
      {"Types.Clob", u"CLOB"},
      {"Types.Blob", u"BLOB"},
      {"Rules.NoAction", u"NO ACTION"},
      {"Rules.Restrict", u"RESTRICT"},
      {"Rules.Cascade", u"CASCADE"},
      {"Rules.SetNull", u"SET NULL"},
      {"Rules.SetDefault", u"SET DEFAULT"},
      {"Formats.Date", u"DATE 'yyyy-mm-dd'"},
      {"Formats.Time", u"TIMESTAMP '1899-12-30 hh:nn:00'"},
      {"Formats.DateTime", u"TIMESTAMP 'yyyy-mm-dd hh:nn:00'"},
      {"Sequence.Create", u"CREATE SEQUENCE ${SEQUENCE}"},
      {"Sequence.AlterStart", u"ALTER SEQUENCE ${SEQUENCE} RESTART START WITH ${START}"},
      {"Sequence.AlterIncrement", u"ALTER SEQUENCE ${SEQUENCE} INCREMENT BY ${INCREMENT}"},
      {"Sequence.Drop", u"DROP SEQUENCE ${SEQUENCE}"},
      {"Sequence.Grant", u""},
      {"Operators.Containing", u"${FIELD} like ('%' || :${PAR} || '%')"},
      {"Operators.ContainingCaseInsensitive", u"lower(${FIELD}) like lower('%' || :${PAR} || '%')"},
      {"Operators.StartsWith", u"${FIELD} like (:${PAR} || '%')"},
      {"Operators.StartsWithCaseInsensitive", u"lower(${FIELD}) like lower(:${PAR} || '%')"},
      {"Operators.EndsWith", u"${FIELD} like ('%' || :${PAR})"},
      {"Operators.EndsWithCaseInsensitive", u"lower(${FIELD}) like lower('%' || :${PAR})"},
  };
  // Adding a text member to the record or removing one stops the build here until the table
  // follows. It also keeps the loop below within the table.
  static_assert(std::size(want) == kSyntaxTexts);

  const TOracleDriver driver;
  const TDriverSyntax* syntax = driver.Info().Syntax;
  ASSERT_NE(syntax, nullptr);
  for (std::size_t i = 0; i < kSyntaxTexts; ++i) {
    const PWideChar text = SyntaxText(syntax, i);
    // "Empty" is a text of length zero, not a missing one.
    ASSERT_NE(text, nullptr) << want[i].member;
    EXPECT_EQ(Text(text), Text(want[i].text)) << want[i].member;
  }
  EXPECT_EQ(syntax->QuotedChar, u'"');
  EXPECT_FALSE(syntax->MergeSupport);
}

// A driver without a client context must still hand out a record, with null pointers in it. That
// differs from a valid driver, where an unused template is a text of length zero.
TEST_F(OracleDialect, RecordStaysEmptyWithoutAClientContext) {
  fake::SetNoClient(true);
  const TOracleDriver driver;
  // The switch is set back right after the constructor and before any assertion, because a failing
  // ASSERT would leave the test and pass the missing client on to the tests that follow.
  fake::SetNoClient(false);
  EXPECT_FALSE(driver.Info().Valid);
  const TDriverSyntax* syntax = driver.Info().Syntax;
  ASSERT_NE(syntax, nullptr);
  for (std::size_t i = 0; i < kSyntaxTexts; ++i) EXPECT_EQ(SyntaxText(syntax, i), nullptr) << "member " << i;
  EXPECT_EQ(syntax->QuotedChar, u'\0');
  EXPECT_FALSE(syntax->MergeSupport);
}

// For NUMBER the precision and scale decide. Scale 0 gives dtInteger for precisions 10 and 38 and
// dtLargeint for 15, 18 and 19. Scale -127 gives dtDouble at precision 126 and dtFloat at 63 or 0.
// Any other scale in the table, such as 2, 4 or -2, gives dtNumeric. The native type does not
// change this: both 38 and 19 arrive as bytes and differ in their result.
TEST_F(OracleSchema, ColumnTypesFollowTheOracleTypes) {
  const struct {
    // After the name and the two types, the numbers are the size in characters, the size in bytes,
    // precision, scale and the digits of the fractional seconds. Those left out keep their
    // defaults.
    fake::TFakeColumn column;
    DataType type;
    // For text this is the length in characters, 40 for a column of 40 characters and 160 bytes.
    // LRAW has no character length and falls back to its 2000 bytes. NUM_COL reports its precision
    // 12 here, and FLT_COL its 63.
    int32_t size;
    // For dtNumeric this is the scale and for timestamps and day intervals the fractional digits,
    // so TS6 gives 6. A negative scale is reported as 0, as N_NEG with -2 shows.
    int32_t scale;
  } cases[] = {
      // The dialect's own column types.
      {{"INT_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_INT64, 0, 0, 10, 0}, DataType::dtInteger, 0, 0},
      {{"BIG_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_BYTES, 0, 0, 19, 0}, DataType::dtLargeint, 0, 0},
      {{"NUM_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE, 0, 0, 12, 2}, DataType::dtNumeric, 12, 2},
      {{"CUR_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_BYTES, 0, 0, 38, 4}, DataType::dtNumeric, 38, 4},
      {{"DBL_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE, 0, 0, 126, -127}, DataType::dtDouble, 0, 0},
      {{"FLT_COL", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE, 0, 0, 63, -127}, DataType::dtFloat, 63, 0},
      {{"DATE_COL", DPI_ORACLE_TYPE_DATE, DPI_NATIVE_TYPE_TIMESTAMP}, DataType::dtDateTime, 0, 0},
      {{"BOOL_COL", DPI_ORACLE_TYPE_CHAR, DPI_NATIVE_TYPE_BYTES, 1, 1}, DataType::dtFixString, 1, 0},
      {{"TEXT_COL", DPI_ORACLE_TYPE_VARCHAR, DPI_NATIVE_TYPE_BYTES, 40, 160}, DataType::dtVarString, 40, 0},
      {{"CLOB_COL", DPI_ORACLE_TYPE_CLOB, DPI_NATIVE_TYPE_LOB}, DataType::dtMemo, 0, 0},
      {{"BLOB_COL", DPI_ORACLE_TYPE_BLOB, DPI_NATIVE_TYPE_LOB}, DataType::dtBlob, 0, 0},
      // Other NUMBER shapes.
      {{"N38", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_BYTES, 0, 0, 38, 0}, DataType::dtInteger, 0, 0},
      {{"N15", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_INT64, 0, 0, 15, 0}, DataType::dtLargeint, 0, 0},
      {{"N_UINT", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_UINT64, 0, 0, 18, 0}, DataType::dtLargeint, 0, 0},
      {{"N_BARE", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE, 0, 0, 0, -127}, DataType::dtFloat, 0, 0},
      {{"N_NEG", DPI_ORACLE_TYPE_NUMBER, DPI_NATIVE_TYPE_DOUBLE, 0, 0, 7, -2}, DataType::dtNumeric, 7, 0},
      // The other Oracle types.
      {{"NVC", DPI_ORACLE_TYPE_NVARCHAR, DPI_NATIVE_TYPE_BYTES, 20, 80}, DataType::dtVarString, 20, 0},
      {{"LONG_COL", DPI_ORACLE_TYPE_LONG_VARCHAR, DPI_NATIVE_TYPE_BYTES, 0, 0}, DataType::dtVarString, 0, 0},
      {{"NCH", DPI_ORACLE_TYPE_NCHAR, DPI_NATIVE_TYPE_BYTES, 3, 12}, DataType::dtFixString, 3, 0},
      {{"BFLOAT", DPI_ORACLE_TYPE_NATIVE_FLOAT, DPI_NATIVE_TYPE_FLOAT}, DataType::dtFloat, 0, 0},
      {{"BDOUBLE", DPI_ORACLE_TYPE_NATIVE_DOUBLE, DPI_NATIVE_TYPE_DOUBLE}, DataType::dtDouble, 0, 0},
      {{"NINT", DPI_ORACLE_TYPE_NATIVE_INT, DPI_NATIVE_TYPE_INT64}, DataType::dtInteger, 0, 0},
      {{"NUINT", DPI_ORACLE_TYPE_NATIVE_UINT, DPI_NATIVE_TYPE_UINT64}, DataType::dtLargeint, 0, 0},
      {{"TS6", DPI_ORACLE_TYPE_TIMESTAMP, DPI_NATIVE_TYPE_TIMESTAMP, 0, 0, 0, 0, 6}, DataType::dtDateTime, 0, 6},
      {{"TSTZ", DPI_ORACLE_TYPE_TIMESTAMP_TZ, DPI_NATIVE_TYPE_TIMESTAMP, 0, 0, 0, 0, 3}, DataType::dtDateTime, 0, 3},
      {{"TSLTZ", DPI_ORACLE_TYPE_TIMESTAMP_LTZ, DPI_NATIVE_TYPE_TIMESTAMP}, DataType::dtDateTime, 0, 0},
      {{"IDS", DPI_ORACLE_TYPE_INTERVAL_DS, DPI_NATIVE_TYPE_INTERVAL_DS, 0, 0, 2, 0, 6}, DataType::dtDateTime, 0, 6},
      {{"IYM", DPI_ORACLE_TYPE_INTERVAL_YM, DPI_NATIVE_TYPE_INTERVAL_YM}, DataType::dtDateTime, 0, 0},
      {{"NCLOB_COL", DPI_ORACLE_TYPE_NCLOB, DPI_NATIVE_TYPE_LOB}, DataType::dtMemo, 0, 0},
      {{"BFILE_COL", DPI_ORACLE_TYPE_BFILE, DPI_NATIVE_TYPE_LOB}, DataType::dtBlob, 0, 0},
      {{"FLAG", DPI_ORACLE_TYPE_BOOLEAN, DPI_NATIVE_TYPE_BOOLEAN}, DataType::dtBoolean, 0, 0},
      {{"LRAW", DPI_ORACLE_TYPE_LONG_RAW, DPI_NATIVE_TYPE_BYTES, 0, 2000}, DataType::dtVarString, 2000, 0},
      {{"RAW_COL", DPI_ORACLE_TYPE_RAW, DPI_NATIVE_TYPE_BYTES, 16, 16}, DataType::dtSpec, 0, 0},
      {{"RID", DPI_ORACLE_TYPE_ROWID, DPI_NATIVE_TYPE_ROWID}, DataType::dtSpec, 0, 0},
      {{"OBJ", DPI_ORACLE_TYPE_OBJECT, DPI_NATIVE_TYPE_OBJECT}, DataType::dtSpec, 0, 0},
  };
  // All cases become the columns of a single table, so case i is found again as field i.
  std::vector<fake::TFakeColumn> columns;
  for (const auto& c : cases) columns.push_back(c.column);
  // Just the first column is made mandatory, so the expectation "i != 0" further down sees both
  // answers of Nullable.
  columns.front().NullOk = false;
  fake::Script(DescribeText("KINDS"), Describe(columns));

  const auto read = Read("KINDS");
  ASSERT_NE(read->Handle, nullptr);
  // This must be an ASSERT: with fewer fields than cases the loop would read past the end of the
  // array.
  ASSERT_EQ(read->FieldsCount, static_cast<int32_t>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TDriverTableField& field = read->Fields[i];
    const std::string& name = cases[i].column.Name;
    EXPECT_EQ(KZ_FIXED(field.Name), name);
    // The members are copied into locals first, because the comparison macros take references and
    // a reference must not be bound to a member of a packed record.
    const int type = field.Type, size = field.Size, scale = field.Scale;
    const bool nullable = field.Nullable;
    // No default value is reported for a column, so the type of its variant stays 0.
    const uint16_t defaultType = field.DefaultValue.VType;
    EXPECT_EQ(type, static_cast<int>(cases[i].type)) << name;
    EXPECT_EQ(size, cases[i].size) << name;
    EXPECT_EQ(scale, cases[i].scale) << name;
    EXPECT_EQ(nullable, i != 0) << name;
    EXPECT_EQ(defaultType, 0) << name;
    EXPECT_EQ(KZ_FIXED(field.Description), "") << name;
  }
  // The describe is the first statement executed, so the front of the list is its line. Mode 16 is
  // the describe-only mode of ODPI-C.
  EXPECT_EQ(JournalLines("dpiStmt_execute").front(), "dpiStmt_execute mode=16") << "the describe fetches nothing";
}

// An index that has the name of a constraint is dropped from the index list. Of the eight index
// rows scripted here five belong to PK_ORDERS, UK_CODE and UK_XY, and the other three make up the
// two indexes that remain.
TEST_F(OracleSchema, KeysAreConstraintsAndTheirIndexesAreNotIndices) {
  fake::Script(DescribeText("ORDERS"), Describe({{"ID"}, {"NO"}, {"CODE"}, {"X"}, {"Y"}, {"NAME"}}));
  fake::Script(PrimaryKeyText("ORDERS"), TextRows(2, {{"PK_ORDERS", "ID"}, {"PK_ORDERS", "NO"}}));
  // Three rows give two keys: the name changes after the first row, which starts a new constraint,
  // and the two UK_XY rows are joined to "X,Y".
  fake::Script(UniqueKeyText("ORDERS"), TextRows(2, {{"UK_CODE", "CODE"}, {"UK_XY", "X"}, {"UK_XY", "Y"}}));
  fake::Script(IndexText("ORDERS"), TextRows(3, {{"IX_NAME", "NAME", "NONUNIQUE"},
                                                 {"IX_PAIR", "NAME", "UNIQUE"},
                                                 {"IX_PAIR", "CODE", "UNIQUE"},
                                                 {"PK_ORDERS", "ID", "UNIQUE"},
                                                 {"PK_ORDERS", "NO", "UNIQUE"},
                                                 {"UK_CODE", "CODE", "UNIQUE"},
                                                 {"UK_XY", "X", "UNIQUE"},
                                                 {"UK_XY", "Y", "UNIQUE"}}));

  const auto read = Read("ORDERS");
  ASSERT_NE(read->Handle, nullptr);
  // One primary and two unique keys. The foreign key query has no script here and adds nothing.
  ASSERT_EQ(read->ConstraintsCount, 3);
  const struct {
    const char* name;
    const char* fields;
    bool primary;
  } keys[] = {{"PK_ORDERS", "ID,NO", true}, {"UK_CODE", "CODE", false}, {"UK_XY", "X,Y", false}};
  // The constraints stand in the order of the steps that found them, so the primary key comes
  // before the unique keys.
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const TDriverTableConstraint& key = read->Constraints[i];
    EXPECT_EQ(KZ_FIXED(key.Name), keys[i].name);
    EXPECT_EQ(KZ_FIXED(key.TableName), "ORDERS") << keys[i].name;
    EXPECT_EQ(KZ_FIXED(key.FieldName), keys[i].fields) << keys[i].name;
    EXPECT_EQ(key.IsPrimaryKey, keys[i].primary) << keys[i].name;
    EXPECT_EQ(key.IsUniqueKey, !keys[i].primary) << keys[i].name;
    EXPECT_FALSE(key.IsForeignKey) << keys[i].name;
    EXPECT_EQ(KZ_FIXED(key.RefTableName), "") << keys[i].name;
    // Adding the two rules yields a plain value, so no reference to a packed member is formed.
    // Both rules belong to foreign keys and stay 0 here.
    EXPECT_EQ(key.UpdateRule + key.DeleteRule, 0) << keys[i].name;
  }
  ASSERT_EQ(read->IndicesCount, 2);
  EXPECT_EQ(KZ_FIXED(read->Indices[0].Name), "IX_NAME");
  EXPECT_EQ(KZ_FIXED(read->Indices[0].Fields), "NAME");
  EXPECT_FALSE(read->Indices[0].IsUnique);
  EXPECT_EQ(KZ_FIXED(read->Indices[1].Name), "IX_PAIR");
  EXPECT_EQ(KZ_FIXED(read->Indices[1].Fields), "NAME,CODE");
  EXPECT_TRUE(read->Indices[1].IsUnique);
}

// The column lists keep the order in which the rows arrive; the reader does not sort. The rows of
// FK_0 give A2 before A1, and the result must be "A2,A1" with "R2,R1" matching it column for
// column.
TEST_F(OracleSchema, ForeignKeysListTheirColumnsInRowOrderAndMapTheDeleteRule) {
  fake::Script(DescribeText("CHILD"), Describe({{"A1"}, {"A2"}}));
  // The comparison of the rule text is case-sensitive: "CASCADE" gives 1, while "cascade" is not
  // recognised and falls back to 0, the code of NO ACTION.
  const struct {
    const char* rule;
    int code;
  } rules[] = {{"NO ACTION", 0}, {"CASCADE", 1}, {"SET NULL", 2}, {"SET DEFAULT", 3},
               {"RESTRICT", 4},  {"cascade", 0}, {"", 0}};
  // FK_0 spans two columns; each further key exercises one rule text.
  std::vector<std::vector<std::string>> rows = {{"FK_0", "CHILD", "A2", "PARENT", "R2", rules[0].rule},
                                                {"FK_0", "CHILD", "A1", "PARENT", "R1", rules[0].rule}};
  // The loop starts at 1 because rule 0 is already used by the two rows of FK_0. That makes eight
  // rows in all, and seven constraints.
  for (std::size_t i = 1; i < std::size(rules); ++i)
    rows.push_back({"FK_" + std::to_string(i), "CHILD", "A1", "OTHER", "ID", rules[i].rule});
  fake::Script(ForeignKeyText("CHILD"), TextRows(6, rows));

  const auto read = Read("CHILD");
  ASSERT_NE(read->Handle, nullptr);
  ASSERT_EQ(read->ConstraintsCount, static_cast<int32_t>(std::size(rules)));
  const TDriverTableConstraint& pair = read->Constraints[0];
  EXPECT_EQ(KZ_FIXED(pair.Name), "FK_0");
  EXPECT_EQ(KZ_FIXED(pair.TableName), "CHILD");
  EXPECT_EQ(KZ_FIXED(pair.FieldName), "A2,A1");
  EXPECT_EQ(KZ_FIXED(pair.RefTableName), "PARENT");
  EXPECT_EQ(KZ_FIXED(pair.RefFieldName), "R2,R1");
  // The keys were added in the order of the rules, so constraint i carries rule i.
  for (std::size_t i = 0; i < std::size(rules); ++i) {
    const TDriverTableConstraint& key = read->Constraints[i];
    EXPECT_TRUE(key.IsForeignKey) << rules[i].rule;
    EXPECT_FALSE(key.IsPrimaryKey || key.IsUniqueKey) << rules[i].rule;
    // The query has no column for an update rule, so the member stays 0 whatever the delete rule
    // says.
    EXPECT_EQ(key.UpdateRule, 0) << rules[i].rule;
    EXPECT_EQ(key.DeleteRule, rules[i].code) << "\"" << rules[i].rule << "\"";
  }
  // The second key must start with a fresh list; columns left over from FK_0 would show here as a
  // longer text.
  EXPECT_EQ(KZ_FIXED(read->Constraints[1].FieldName), "A1");
  EXPECT_EQ(KZ_FIXED(read->Constraints[1].RefTableName), "OTHER");
}

// Since the outputs of a read start at 1 and -1, these nil pointers and zeros were written by the
// call. Only the describe is scripted, so each dictionary query comes back without rows.
TEST_F(OracleSchema, EmptyArraysArePublishedAsNilWithCountZero) {
  fake::Script(DescribeText("PLAIN"), Describe({{"ID"}}));
  const auto read = Read("PLAIN");
  ASSERT_NE(read->Handle, nullptr) << "the table exists";
  EXPECT_EQ(read->FieldsCount, 1);
  EXPECT_NE(read->Fields, nullptr);
  EXPECT_EQ(read->IndicesCount, 0);
  EXPECT_EQ(read->Indices, nullptr);
  EXPECT_EQ(read->ConstraintsCount, 0);
  EXPECT_EQ(read->Constraints, nullptr);
  EXPECT_EQ(fTransaction->Error(), "");
}

// Column names are cut to 127 units, constraint names to 29 and column lists to 255. The three
// inputs are longer than that: 128, 40 and 329 units.
TEST_F(OracleSchema, NamesAreCutToTheirFields) {
  const std::string column(128, 'C');
  const std::string key(40, 'K');
  std::vector<std::vector<std::string>> rows;
  // Counting from 100 keeps every name ten characters long, COLUMN_100 to COLUMN_129. Thirty names
  // and 29 commas make 329 characters.
  for (int i = 0; i < 30; ++i) rows.push_back({key, "COLUMN_" + std::to_string(100 + i)});
  fake::Script(DescribeText("WIDE"), Describe({{column}}));
  fake::Script(UniqueKeyText("WIDE"), TextRows(2, rows));

  const auto read = Read("WIDE");
  ASSERT_NE(read->Handle, nullptr);
  ASSERT_EQ(read->FieldsCount, 1);
  EXPECT_EQ(KZ_FIXED(read->Fields[0].Name), column.substr(0, 127));
  // Rows must be grouped by the full name. Comparing the 40 characters of a row with the 29 that
  // were stored would never match and would give thirty constraints.
  ASSERT_EQ(read->ConstraintsCount, 1) << "the cut name does not split the group";
  EXPECT_EQ(KZ_FIXED(read->Constraints[0].Name), key.substr(0, 29));
  std::string list;
  for (const auto& row : rows) list += (list.empty() ? "" : ",") + row[1];
  // The cut goes by length and not by name: 23 names with their commas take 253 characters, and
  // the list ends with "CO" from the next one.
  EXPECT_EQ(KZ_FIXED(read->Constraints[0].FieldName), list.substr(0, 255));
}

// A describe that fails when executed means there is no such table: the handle is nil, the counts
// are 0 and the transaction's error text is left as it was.
TEST_F(OracleSchema, TableThatCannotBeDescribedGivesNilAndKeepsTheEarlierError) {
  // The failing start of the transaction serves only to put a known error text in place before the
  // read.
  fake::FailNext("dpiConn_tpcBegin", Failure("ORA-02089: earlier failure"));
  EXPECT_EQ(Exports().StartTransaction(fTransaction->Handle()), 0);
  const std::string earlier = fTransaction->Error();
  // Without this check an empty earlier text would make the comparison after the read pass without
  // proving anything.
  ASSERT_NE(earlier.find("ORA-02089"), std::string::npos) << earlier;

  fake::TFakeStatement missing;
  missing.ExecuteError = Failure("ORA-00942: table or view does not exist");
  fake::Script(DescribeText("MISSING"), missing);
  const auto read = Read("MISSING");
  EXPECT_EQ(read->Handle, nullptr);
  EXPECT_EQ(read->FieldsCount, 0);
  EXPECT_EQ(read->Fields, nullptr);
  EXPECT_EQ(fTransaction->Error(), earlier);
  EXPECT_EQ(PreparedTexts(), std::vector<std::string>{DescribeText("MISSING")}) << "no dictionary query follows";
}

// As the cases show, a name starts with an ASCII letter, goes on with letters, digits, "_", "$" or
// "#", and has at most 128 characters. A schema prefix such as SCOTT.T is refused as well. The
// rule matters because the describe text takes the name without quotes.
TEST_F(OracleSchema, TableNameOutsideTheIdentifierRuleIsRefusedBeforeAnyText) {
  const std::string refused[] = {
      "T; DROP TABLE X", "T' OR '1'='1", "T--",  "T\"X", "1T",          "_T",
      "$T",              "SCOTT.T",      "T X",  "",     "T\xC3\x84XT", std::string(129, 'A'),
  };
  for (const std::string& name : refused) {
    // Cleared for each name, so the check that no text was prepared speaks of this name alone.
    fake::ClearJournal();
    const auto read = Read(name);
    EXPECT_EQ(read->Handle, nullptr) << name;
    EXPECT_EQ(fTransaction->Error(), "Invalid table name \"" + name + "\"") << name;
    EXPECT_TRUE(PreparedTexts().empty()) << name;
  }
  fake::ClearJournal();
  // A nil table pointer is refused like a bad name and must not be dereferenced.
  EXPECT_EQ(Read(std::nullopt)->Handle, nullptr);
  EXPECT_EQ(fTransaction->Error(), "Invalid table name \"\"");
  EXPECT_TRUE(PreparedTexts().empty());

  // The accepted side of the rule: all three special characters after the first letter, and the
  // longest name allowed, one character shorter than the one refused above.
  for (const std::string& name : {std::string("A$#_9"), std::string(128, 'A')}) {
    fake::ClearJournal();
    EXPECT_NE(Read(name)->Handle, nullptr) << name;
    const std::vector<std::string> texts = PreparedTexts();
    ASSERT_FALSE(texts.empty()) << name;
    EXPECT_EQ(texts.front(), DescribeText(name));
  }
}

// The describe must come first, as its failure ends the read, and the keys must come before the
// indexes, as their names decide which indexes are left out.
TEST_F(OracleSchema, DictionaryQueriesAreTheOrderedTextsInStepOrder) {
  fake::Script(DescribeText("PERSON"), Describe({{"ID"}}));
  ASSERT_NE(Read("PERSON")->Handle, nullptr);
  EXPECT_EQ(PreparedTexts(), (std::vector<std::string>{DescribeText("PERSON"), PrimaryKeyText("PERSON"),
                                                       UniqueKeyText("PERSON"), IndexText("PERSON"),
                                                       ForeignKeyText("PERSON")}));
  EXPECT_EQ(JournalLines("dpiStmt_execute"),
            (std::vector<std::string>{"dpiStmt_execute mode=16", "dpiStmt_execute mode=0", "dpiStmt_execute mode=0",
                                      "dpiStmt_execute mode=0", "dpiStmt_execute mode=0"}));
}

// Two steps that succeed stand among three that fail, to show that the reader goes on after a
// failure and keeps what the other steps found.
TEST_F(OracleSchema, DictionaryFailuresLeaveTheirTextAndOnlyShortenTheResult) {
  fake::TFakeStatement describe;
  // This describe fails when it is prepared, not when it is executed as for the missing table. The
  // read then goes on with no fields and still returns a handle.
  describe.PrepareError = Failure("ORA-00903: describe refused");
  fake::Script(DescribeText("T"), describe);
  fake::Script(PrimaryKeyText("T"), TextRows(2, {{"PK_T", "ID"}}));
  // The statement has a row as well as an error, so UK_T would appear in the result if the reader
  // ignored the failed execute.
  fake::TFakeStatement unique = TextRows(2, {{"UK_T", "CODE"}});
  unique.ExecuteError = Failure("ORA-01031: unique keys refused");
  fake::Script(UniqueKeyText("T"), unique);
  fake::TFakeStatement indices;
  indices.PrepareError = Failure("ORA-00942: indices refused");
  fake::Script(IndexText("T"), indices);
  fake::Script(ForeignKeyText("T"), TextRows(6, {{"FK_T", "T", "P_ID", "P", "ID", "CASCADE"}}));

  const auto read = Read("T");
  ASSERT_NE(read->Handle, nullptr);
  EXPECT_EQ(read->FieldsCount, 0);
  EXPECT_EQ(read->IndicesCount, 0);
  EXPECT_EQ(read->ConstraintNames(), (std::vector<std::string>{"PK_T", "FK_T"}));
  // The index step is the last to fail, so its text is the one that stays. The foreign key step
  // that succeeds after it does not clear it.
  EXPECT_NE(fTransaction->Error().find("ORA-00942: indices refused"), std::string::npos) << fTransaction->Error();
}

// A step that breaks off while fetching must add nothing, since a key with part of its columns
// would look like a valid but different key.
TEST_F(OracleSchema, FailedFetchLeavesTheWholeStepOut) {
  fake::Script(DescribeText("T"), Describe({{"ID"}}));
  fake::Script(PrimaryKeyText("T"), TextRows(2, {{"PK_T", "ID"}, {"PK_T", "NO"}}));
  fake::Script(UniqueKeyText("T"), TextRows(2, {{"UK_T", "CODE"}}));
  // The failure hits the first fetch of the read. The describe fetches nothing, so that is the
  // primary key step, and the unique key step after it runs normally.
  fake::FailNext("dpiStmt_fetch", Failure("ORA-03113: end-of-file on communication channel"));

  const auto read = Read("T");
  ASSERT_NE(read->Handle, nullptr);
  EXPECT_EQ(read->ConstraintNames(), std::vector<std::string>{"UK_T"});
  EXPECT_NE(fTransaction->Error().find("ORA-03113"), std::string::npos) << fTransaction->Error();
}

}  // namespace
}  // namespace kz::oracle_test
