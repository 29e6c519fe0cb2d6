/*
 * Checks how the driver describes a table: its columns, constraints and indices. The fixture
 * builds a database with a parent and a child table, then Read opens a raw connection to the same
 * file, calls GetSchema, copies the arrays it returns and frees them. The tests therefore compare
 * plain vectors and hold no driver memory. Default values take another path: they are written and
 * read back through the server's driver object by a shared helper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BackslashTexts.h"
#include "FirebirdTestSupport.h"

namespace kz::firebird_test {
namespace {

// The text of a fixed WideChar field, which may sit at any address.
std::string Fixed(const void* field, std::size_t bytes) {
  // Copying the bytes avoids reading char16_t values through a pointer that may not be aligned for
  // them. The text ends at the first zero unit: a 64-byte field holding "ID" gives 32 units, of
  // which two are kept. A completely filled field ends at the string's own terminator.
  std::u16string units(bytes / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), field, units.size() * sizeof(char16_t));
  return Utf16ToUtf8(std::u16string_view(units.c_str()));
}

// What GetSchema read, copied out of the driver's arrays.
struct TReadSchema {
  bool Found = false;
  std::vector<TDriverTableField> Fields;
  std::vector<TDriverTableIndex> Indices;
  std::vector<TDriverTableConstraint> Constraints;
};

class FirebirdSchema : public TEmbeddedTest {
 protected:
  void SetUp() override {
    TEmbeddedTest::SetUp();
    fPath = PathOf("schema.fdb");
    // This driver lives only as long as SetUp; the tests open connections of their own.
    Ref<TDataDriver> driver = ServerDriver(fPath);
    // PARENT has to exist first, because the foreign key of CHILD refers to it.
    Ddl(driver, "CREATE TABLE PARENT (ID INTEGER NOT NULL PRIMARY KEY)");
    // The column order here is the order the column test expects. The two unique keys span two
    // columns each, which shows how a list of columns is reported.
    Ddl(driver,
        "CREATE TABLE CHILD (ID INTEGER NOT NULL, A INTEGER, B BIGINT, C VARCHAR(50), D NUMERIC(18,2), E CHAR(3), "
        "PARENT_ID INTEGER, NOTE BLOB SUB_TYPE 1, STAMP TIMESTAMP, "
        "CONSTRAINT PK_CHILD PRIMARY KEY (ID), CONSTRAINT UQ_CHILD_AB UNIQUE (A, B), "
        "CONSTRAINT UQ_CHILD_CE UNIQUE (C, E), "
        "CONSTRAINT FK_CHILD_PARENT FOREIGN KEY (PARENT_ID) REFERENCES PARENT (ID) ON DELETE CASCADE)");
    // The only index that is not created by a constraint, and the only one besides the foreign
    // key's that is not unique.
    Ddl(driver, "CREATE INDEX IX_CHILD_D ON CHILD (D)");
  }

  TReadSchema Read(const char16_t* table) {
    TRawDriver driver(fPath);
    TRawTransaction transaction(driver);
    TDriverTableField* fields = nullptr;
    TDriverTableIndex* indices = nullptr;
    TDriverTableConstraint* constraints = nullptr;
    // Starting at -1 shows whether the driver writes the counts for an unknown table: untouched
    // they would add up to -3 and fail the check for 0 below.
    int32_t fieldCount = -1, indexCount = -1, constraintCount = -1;
    void* schema = Raw().GetSchema(transaction.Handle(), table, &fields, &fieldCount, &indices, &indexCount,
                                   &constraints, &constraintCount);
    TReadSchema read;
    read.Found = schema != nullptr;
    EXPECT_EQ(transaction.Error(), "");
    if (!schema) {
      EXPECT_EQ(fieldCount + indexCount + constraintCount, 0);
      return read;
    }
    // The arrays belong to the schema handle, so they are copied before FreeSchema releases it.
    read.Fields.assign(fields, fields + fieldCount);
    read.Indices.assign(indices, indices + indexCount);
    read.Constraints.assign(constraints, constraints + constraintCount);
    Raw().FreeSchema(schema);
    return read;
  }

  std::string fPath;
};

TEST_F(FirebirdSchema, ListsColumnsInPositionOrderWithTypesSizesAndNullability) {
  const TReadSchema schema = Read(u"CHILD");
  ASSERT_TRUE(schema.Found);
  // Sizes and scales follow the declaration: VARCHAR(50) gives 50 and 0, NUMERIC(18,2) gives 18
  // and 2, and INTEGER, BLOB and TIMESTAMP give 0 and 0. Only ID is declared NOT NULL.
  const struct {
    const char* name;
    uint8_t type;
    int32_t size, scale;
    bool nullable;
  } want[] = {
      {"ID", 2, 0, 0, false},       {"A", 2, 0, 0, true},     {"B", 3, 0, 0, true},
      {"C", 13, 50, 0, true},       {"D", 4, 18, 2, true},    {"E", 12, 3, 0, true},
      {"PARENT_ID", 2, 0, 0, true}, {"NOTE", 16, 0, 0, true}, {"STAMP", 11, 0, 0, true},
  };
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(schema.Fields.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const TDriverTableField& field = schema.Fields[i];
    EXPECT_EQ(Fixed(&field.Name, sizeof field.Name), want[i].name) << i;
    EXPECT_EQ(field.Type, want[i].type) << want[i].name;
    // The unary plus passes a copy of the number, so EXPECT_EQ binds no reference to a field that
    // may be unaligned.
    EXPECT_EQ(+field.Size, want[i].size) << want[i].name;
    EXPECT_EQ(+field.Scale, want[i].scale) << want[i].name;
    EXPECT_EQ(field.Nullable, want[i].nullable) << want[i].name;
    // No column of CHILD declares a default, so each variant must be empty.
    EXPECT_EQ(+field.DefaultValue.VType, 0) << want[i].name;
  }
}

TEST_F(FirebirdSchema, ListsThePrimaryKeyThenUniqueKeysThenForeignKeysAndEveryIndex) {
  const TReadSchema schema = Read(u"CHILD");
  ASSERT_TRUE(schema.Found);
  // One primary key, two unique keys and one foreign key; the fixed positions 0 to 3 used below
  // depend on this count.
  ASSERT_EQ(schema.Constraints.size(), 4u);
  const TDriverTableConstraint& pk = schema.Constraints[0];
  EXPECT_EQ(Fixed(&pk.Name, sizeof pk.Name), "PK_CHILD");
  EXPECT_EQ(Fixed(&pk.TableName, sizeof pk.TableName), "CHILD");
  EXPECT_EQ(Fixed(&pk.FieldName, sizeof pk.FieldName), "ID");
  // The kind of a constraint is told by exactly one of three flags.
  EXPECT_TRUE(pk.IsPrimaryKey && !pk.IsUniqueKey && !pk.IsForeignKey);

  std::vector<std::string> uniques;
  // The order of the two unique keys among themselves is not part of the promise, so they are
  // collected and sorted before the comparison.
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(schema.Constraints[i].IsUniqueKey && !schema.Constraints[i].IsPrimaryKey);
    uniques.push_back(Fixed(&schema.Constraints[i].Name, sizeof schema.Constraints[i].Name) + "=" +
                      Fixed(&schema.Constraints[i].FieldName, sizeof schema.Constraints[i].FieldName));
  }
  std::sort(uniques.begin(), uniques.end());
  EXPECT_EQ(uniques, (std::vector<std::string>{"UQ_CHILD_AB=A,B", "UQ_CHILD_CE=C,E"}));

  const TDriverTableConstraint& fk = schema.Constraints[3];
  EXPECT_EQ(Fixed(&fk.Name, sizeof fk.Name), "FK_CHILD_PARENT");
  EXPECT_TRUE(fk.IsForeignKey && !fk.IsPrimaryKey && !fk.IsUniqueKey);
  EXPECT_EQ(Fixed(&fk.FieldName, sizeof fk.FieldName), "PARENT_ID");
  EXPECT_EQ(Fixed(&fk.RefTableName, sizeof fk.RefTableName), "PARENT");
  EXPECT_EQ(Fixed(&fk.RefFieldName, sizeof fk.RefFieldName), "ID");
  EXPECT_EQ(fk.DeleteRule, 1);  // cascade
  EXPECT_EQ(fk.UpdateRule, 4);  // the database records no action as RESTRICT

  // Not sorted here, so the driver itself must list the indices by name. Firebird makes an index
  // for each primary, unique and foreign key, named after the constraint, which is why five appear
  // although only IX_CHILD_D was created by hand.
  std::vector<std::string> indices;
  for (const TDriverTableIndex& index : schema.Indices)
    indices.push_back(Fixed(&index.Name, sizeof index.Name) + "(" + Fixed(&index.Fields, sizeof index.Fields) + ")" +
                      (index.IsUnique ? " unique" : ""));
  EXPECT_EQ(indices, (std::vector<std::string>{"FK_CHILD_PARENT(PARENT_ID)", "IX_CHILD_D(D)", "PK_CHILD(ID) unique",
                                               "UQ_CHILD_AB(A,B) unique", "UQ_CHILD_CE(C,E) unique"}));
}

TEST_F(FirebirdSchema, DefaultsWithBackslashesAndQuotesRoundTripThroughCreateAndAlter) {
  const Ref<TDataDriver> driver = ServerDriver(fPath);
  // The helper gets a function, not a transaction, so it can ask for a new one on the same driver
  // whenever it needs it.
  kz::testing::ExpectDefaultsRoundTrip([&] { return Transaction(driver); });
}

// Firebird stores unquoted names in upper case and the lookup does not fold case, so "child"
// misses the table CHILD. Finding PARENT shows that the misses come from the names and not from a
// failing call.
TEST_F(FirebirdSchema, AMissingTableOrALowerCaseNameOfAnUnquotedTableIsNotFound) {
  EXPECT_FALSE(Read(u"NO_SUCH_TABLE").Found);
  EXPECT_FALSE(Read(u"child").Found);
  EXPECT_TRUE(Read(u"PARENT").Found);
}

}  // namespace
}  // namespace kz::firebird_test
