/*
 * Checks what the MySQL driver reports about a table's columns, indices and constraints, and that
 * schema changes sent through it reach the server as meant. Tables are created by DDL text or by a
 * schema object, then read back by a driver handle opened just for that read. The records the
 * driver returns are copied into a TReadSchema before the handle's schema is freed, so the tests
 * compare plain vectors. The expectations rest on names, on numeric type and rule codes, and on
 * column order, which follows the CREATE TABLE.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "BackslashTexts.h"
#include "Common.DateUtils.h"
#include "MySQLTestSupport.h"

namespace kz::mysql_test {
namespace {

// The name fields are fixed-size UTF-16 buffers padded with NULs, so the text ends at the first
// NUL, or at the full width when the buffer is filled to its last unit. With {'I', 'D', 0, 0} and
// units = 4, find gives 2 and the result is "ID".
std::string Fixed(const char16_t* field, std::size_t units) {
  std::u16string text(field, units);
  text.resize(text.find(u'\0') == std::u16string::npos ? units : text.find(u'\0'));
  return Utf16ToUtf8(text);
}
// Works on array members only: sizeof on a char16_t[4] gives 8 bytes, hence 4 units, while on a
// pointer it would measure the pointer.
#define KZ_FIXED(field) Fixed(field, sizeof(field) / sizeof(char16_t))

// One table's schema read through the raw GetSchema export.
struct TReadSchema {
  // Tells a missing table from an existing one, since in both cases vectors may be empty.
  bool Found = false;
  std::vector<TDriverTableField> Fields;
  std::vector<TDriverTableIndex> Indices;
  std::vector<TDriverTableConstraint> Constraints;
};

class MySQLSchema : public TMySQLTest {
 protected:
  // Reads over a connection of its own, so the table must already be committed; MySQL commits DDL
  // implicitly, which makes the CREATE TABLE of a test visible here.
  TReadSchema Read(const std::string& table) {
    const TRawDriver raw(fServer, fDatabase, fServer.Password);
    EXPECT_TRUE(raw.info.Valid) << Text(raw.info.Error);
    void* transaction = raw.createTransaction(raw.handle);
    // Null pointers and zero counts are the starting state, so when nothing is filled in, each
    // assign below copies an empty range.
    TDriverTableField* fields = nullptr;
    TDriverTableIndex* indices = nullptr;
    TDriverTableConstraint* constraints = nullptr;
    int32_t fieldCount = 0, indexCount = 0, constraintCount = 0;
    const std::u16string name = Utf8ToUtf16(table);
    void* schema = raw.getSchema(transaction, name.c_str(), &fields, &fieldCount, &indices, &indexCount, &constraints,
                                 &constraintCount);
    TReadSchema read;
    read.Found = schema != nullptr;
    read.Fields.assign(fields, fields + fieldCount);
    read.Indices.assign(indices, indices + indexCount);
    read.Constraints.assign(constraints, constraints + constraintCount);
    // The vectors are filled before this release, so the returned TReadSchema does not point into
    // the driver's arrays. The schema goes before the transaction it was read through.
    raw.freeSchema(schema);
    raw.freeTransaction(transaction);
    return read;
  }
};

TEST_F(MySQLSchema, ColumnsReadBackWithTheirDataTypes) {
  Ddl("CREATE TABLE C (ID INTEGER NOT NULL COMMENT 'the key', FLAG CHAR(1), NAME VARCHAR(40), MEMO LONGTEXT, "
      "RATIO DOUBLE, BIG BIGINT, MONEY NUMERIC(38,4), STAMP DATETIME(3), DAY DATE, CLOCK TIME, BIN BLOB, "
      "SMALL FLOAT, KIND ENUM('a','b'), SHAPE GEOMETRY) ENGINE=InnoDB");
  const TReadSchema schema = Read("C");
  ASSERT_TRUE(schema.Found);
  // The type column holds TDataClassField::DataType values as integers. Size is set for CHAR,
  // VARCHAR and NUMERIC, whose length or precision is declared; LONGTEXT, BLOB and ENUM report 0.
  // ENUM shares its code 13 with VARCHAR, and GEOMETRY is still listed, with type 0.
  const struct {
    const char* name;
    int type;
    int size;
    int scale;
    bool nullable;
  } want[] = {
      {"ID", 2, 0, 0, false},    {"FLAG", 12, 1, 0, true}, {"NAME", 13, 40, 0, true}, {"MEMO", 16, 0, 0, true},
      {"RATIO", 7, 0, 0, true},  {"BIG", 3, 0, 0, true},   {"MONEY", 4, 38, 4, true}, {"STAMP", 11, 0, 0, true},
      {"DAY", 9, 0, 0, true},    {"CLOCK", 10, 0, 0, true}, {"BIN", 18, 0, 0, true},  {"SMALL", 6, 0, 0, true},
      {"KIND", 13, 0, 0, true},  {"SHAPE", 0, 0, 0, true},
  };
  // The loop indexes both lists by the same i, so a differing count must stop the test here.
  ASSERT_EQ(schema.Fields.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const TDriverTableField& f = schema.Fields[i];
    EXPECT_EQ(KZ_FIXED(f.Name), want[i].name);
    // Packed fields are copied out before gtest takes references to them.
    const int type = f.Type, size = f.Size, scale = f.Scale;
    const bool nullable = f.Nullable;
    EXPECT_EQ(type, want[i].type) << want[i].name;
    EXPECT_EQ(size, want[i].size) << want[i].name;
    // The FLOAT and DOUBLE rows carry types 6 and 7; their scale of 0 in the table is a filler and
    // is not compared.
    if (want[i].type != 6 && want[i].type != 7) {
      EXPECT_EQ(scale, want[i].scale) << want[i].name;
    }
    EXPECT_EQ(nullable, want[i].nullable) << want[i].name;
  }
  EXPECT_EQ(KZ_FIXED(schema.Fields[0].Description), "the key");
  EXPECT_TRUE(schema.Constraints.empty()) << "no primary key, no PK entry";
}

TEST_F(MySQLSchema, KeysAndIndicesAreGroupedByName) {
  // P and Q come first because the foreign keys of D refer to them. PA and PB are nullable, as
  // InnoDB refuses ON DELETE SET NULL on a NOT NULL column.
  Ddl("CREATE TABLE P (A INTEGER NOT NULL, B INTEGER NOT NULL, PRIMARY KEY (A, B)) ENGINE=InnoDB");
  Ddl("CREATE TABLE Q (ID INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  Ddl("CREATE TABLE D (ID INTEGER NOT NULL, PA INTEGER, PB INTEGER, QID INTEGER, CODE VARCHAR(10), "
      "NOTE VARCHAR(10), PRIMARY KEY (ID), "
      "CONSTRAINT FK_D_P FOREIGN KEY (PA, PB) REFERENCES P (A, B) ON UPDATE CASCADE ON DELETE SET NULL, "
      "CONSTRAINT FK_D_Q FOREIGN KEY (QID) REFERENCES Q (ID) ON DELETE RESTRICT, "
      "CONSTRAINT UQ_D_CODE UNIQUE (CODE, NOTE)) ENGINE=InnoDB");
  Ddl("CREATE INDEX IX_D_NOTE ON D (NOTE)");
  const TReadSchema schema = Read("D");
  ASSERT_TRUE(schema.Found);

  // The map points into schema.Constraints, so schema must outlive it. Entries of the same name
  // collapse into one, so it is the joined field list, such as "PA,PB", that proves a two-column
  // key came back whole.
  std::map<std::string, const TDriverTableConstraint*> constraints;
  for (const TDriverTableConstraint& c : schema.Constraints) constraints[KZ_FIXED(c.Name)] = &c;
  ASSERT_EQ(constraints.size(), 4u);
  // MySQL calls each primary key PRIMARY, so the name PK_D is built by the driver from the table
  // name. The rules read CASCADE as 1, SET NULL as 2 and RESTRICT as 4; FK_D_Q states no update
  // rule and reads 4 as well. Constraints other than foreign keys have 0 for both.
  const struct {
    const char* name;
    const char* fields;
    bool primary, foreign, unique;
    const char* refTable;
    const char* refFields;
    int updateRule, deleteRule;
  } want[] = {
      {"PK_D", "ID", true, false, false, "", "", 0, 0},
      {"FK_D_P", "PA,PB", false, true, false, "P", "A,B", 1, 2},
      {"FK_D_Q", "QID", false, true, false, "Q", "ID", 4, 4},
      {"UQ_D_CODE", "CODE,NOTE", false, false, true, "", "", 0, 0},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(constraints.count(w.name)) << w.name;
    const TDriverTableConstraint& c = *constraints[w.name];
    EXPECT_EQ(KZ_FIXED(c.TableName), "D") << w.name;
    EXPECT_EQ(KZ_FIXED(c.FieldName), w.fields) << w.name;
    EXPECT_EQ(std::vector<bool>({c.IsPrimaryKey, c.IsForeignKey, c.IsUniqueKey}),
              std::vector<bool>({w.primary, w.foreign, w.unique}))
        << w.name;
    EXPECT_EQ(KZ_FIXED(c.RefTableName), w.refTable) << w.name;
    EXPECT_EQ(KZ_FIXED(c.RefFieldName), w.refFields) << w.name;
    const int updateRule = c.UpdateRule, deleteRule = c.DeleteRule;
    EXPECT_EQ(updateRule, w.updateRule) << w.name;
    EXPECT_EQ(deleteRule, w.deleteRule) << w.name;
  }

  // Every index but the primary key's: the foreign keys' own, the unique
  // constraint's (as unique) and the plain one.
  std::map<std::string, std::pair<std::string, bool>> indices;
  for (const TDriverTableIndex& i : schema.Indices) indices[KZ_FIXED(i.Name)] = {KZ_FIXED(i.Fields), i.IsUnique};
  // Looking up a missing name inserts an empty pair, which fails the comparison instead of
  // crashing. The check for PRIMARY uses count, since there absence is the expected result.
  EXPECT_EQ(indices["UQ_D_CODE"], std::make_pair(std::string("CODE,NOTE"), true));
  EXPECT_EQ(indices["IX_D_NOTE"], std::make_pair(std::string("NOTE"), false));
  EXPECT_EQ(indices["FK_D_P"], std::make_pair(std::string("PA,PB"), false));
  EXPECT_EQ(indices.count("PRIMARY"), 0u);

  const TReadSchema p = Read("P");
  // Counts the raw entries, without a map that could merge them: the two-column key must be one
  // constraint, with its fields in key order.
  ASSERT_EQ(p.Constraints.size(), 1u);
  EXPECT_EQ(KZ_FIXED(p.Constraints[0].Name), "PK_P");
  EXPECT_EQ(KZ_FIXED(p.Constraints[0].FieldName), "A,B");
}

TEST_F(MySQLSchema, DefaultsWithBackslashesAndQuotesRoundTripThroughCreateAndAlter) {
  // The helper takes a callable rather than a transaction, so it decides itself when to ask the
  // fixture for one.
  kz::testing::ExpectDefaultsRoundTrip([this] { return Transaction(); });
}

TEST_F(MySQLSchema, DateTimesKeepMillisecondsAndDoublesReadBackAsDouble) {
  using enum TDataClassField::DataType;
  const Ref<TSchema> create = New<TSchema>(Ref<IDataClass>());
  const Ref<ISchemaTable> table = create->AddCreateTable("M");
  table->AddField("ID", dtInteger, 0, 0, true, Variant());
  table->AddField("STAMP", dtDateTime, 0, 0, false, Variant());
  table->AddField("RATIO", dtDouble, 0, 0, false, Variant());
  Transaction()->SchemaCreate(create);

  TDirectConnection direct(fServer, fDatabase);
  // Asks the server first, which shows what SchemaCreate really declared; the driver's own reading
  // of the same columns follows and must lead back to the types it started from.
  EXPECT_EQ(direct.Rows("SELECT COLUMN_NAME, COLUMN_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = '" +
                        fDatabase + "' AND TABLE_NAME = 'M' ORDER BY ORDINAL_POSITION"),
            (std::vector<std::string>{"ID|int(11)", "STAMP|datetime(3)", "RATIO|double"}));
  const TReadSchema schema = Read("M");
  ASSERT_EQ(schema.Fields.size(), 3u);
  const int stampType = schema.Fields[1].Type, ratioType = schema.Fields[2].Type;
  EXPECT_EQ(stampType, static_cast<int>(dtDateTime));
  EXPECT_EQ(ratioType, static_cast<int>(dtDouble));

  // A plain DATETIME keeps whole seconds, so the 987 milliseconds survive only if the column was
  // created as DATETIME(3).
  const TDateTime stamp = EncodeDateTime(TDateTimeParts{2024, 2, 29, 23, 59, 58, 987});
  Sql("INSERT INTO M (ID, STAMP, RATIO) VALUES (1, :STAMP, :RATIO)",
      Parameters({{"STAMP", Variant::FromDateTime(stamp)}, {"RATIO", Variant(1.0 / 3)}}));
  const Ref<IData> back = Sql("SELECT STAMP, RATIO FROM M");
  ASSERT_EQ(back->GetRecordsCount(), 1);
  const TDateTimeParts got = DecodeDateTime(back->GetValue(0, 0).AsDateTime());
  EXPECT_EQ(std::vector<int>({got.Day, got.Hour, got.Minute, got.Second, got.Millisecond}),
            std::vector<int>({29, 23, 59, 58, 987}));
  EXPECT_EQ(back->GetValue(0, 1).VarType(), varDouble);
  // Compared exactly on purpose: 1.0 / 3 has no finite decimal form, so a shortened number text on
  // the way in or out would change the last bits.
  EXPECT_EQ(back->GetValue(0, 1).AsDouble(), 1.0 / 3);
}

TEST_F(MySQLSchema, AMissingTableHasNoSchema) {
  // Gives the database a table, so the false below comes from the name asked for and not from an
  // empty database.
  Ddl("CREATE TABLE OTHER (ID INTEGER) ENGINE=InnoDB");
  EXPECT_FALSE(Read("NO_SUCH_TABLE").Found);
}

}  // namespace
}  // namespace kz::mysql_test
