// The schema statements the server writes, run on an embedded database
// through the server's driver transaction: what reaches the database is
// what the schema and the storage's settings say, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Query.Schema.h"
#include "FirebirdTestSupport.h"
#include "QueryTestSupport.h"

namespace kz::firebird_test {
namespace {

using enum TDataClassField::DataType;

class GeneratedDdlTest : public TEmbeddedTest {
 protected:
  Ref<TDataDriver> Driver(const std::string& user = "SYSDBA") {
    return New<TDataDriver>(kDriverName, PathOf("ddl.fdb"), "", user, "masterkey", "UTF8", true, 1, "", nullptr);
  }

  // The first column of every row, NULL as "<null>".
  std::vector<std::string> Column(const Ref<TDataDriver>& driver, const std::string& sql) {
    std::vector<std::string> values;
    const Ref<IData> data = Sql(driver, sql);
    for (int32_t r = 0; data && r < data->GetRecordsCount(); ++r)
      values.push_back(data->GetValue(r, 0).IsNull() ? "<null>" : VarToStr(data->GetValue(r, 0)));
    return values;
  }

  static Ref<TSchema> NewSchema() { return New<TSchema>(Ref<IDataClass>()); }
  static Ref<ISchemaReader> Reader(const Ref<TSchema>& schema) { return Ref<ISchemaReader>(schema.get()); }
};

// Were the literal filled in again, the column's default would become
// 'VARCHAR(40)' while the NULLs got the text itself.
TEST_F(GeneratedDdlTest, ATextDefaultHoldingAPlaceholderIsTheDefaultAndTheFill) {
  const Ref<TDataDriver> driver = Driver();
  Ddl(driver, "create table T (ID integer not null primary key, CODE varchar(40))");
  Sql(driver, "insert into T (ID) values (1)");

  Ref<TSchema> schema = NewSchema();
  schema->AddAlterTable("T")->AddField("CODE", dtVarString, 40, 0, true, Variant("${COLUMN_DEFINITION}"));
  Transaction(driver)->SchemaAlter(Reader(schema));

  Sql(driver, "insert into T (ID) values (2)");
  EXPECT_EQ(Column(driver, "select CODE from T order by ID"),
            (std::vector<std::string>{"${COLUMN_DEFINITION}", "${COLUMN_DEFINITION}"}));
}

// Written into the grant as it stands, a storage user that is no plain
// name would here give every right to everyone.
TEST_F(GeneratedDdlTest, AStorageUserThatIsNoPlainNameNeverReachesTheGrant) {
  const Ref<TDataDriver> driver = Driver("PUBLIC WITH GRANT OPTION");
  ASSERT_TRUE(driver->Valid()) << driver->Error();
  Ref<TSchema> schema = NewSchema();
  schema->AddCreateTable("T")->AddField("ID", dtInteger, 0, 0, true, Variant());
  Transaction(driver)->SchemaCreate(Reader(schema));  // the refused grant is a warning, as a failed one is

  EXPECT_EQ(Column(driver, "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'T'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Column(driver,
                   "select count(*) from RDB$USER_PRIVILEGES where RDB$RELATION_NAME = 'T' and "
                   "RDB$USER = 'PUBLIC'"),
            std::vector<std::string>{"0"});
  try {
    Transaction(driver)->SchemaDDL(Reader(schema));
    ADD_FAILURE() << "the script was written";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Schema change refused: invalid storage user name \"PUBLIC WITH GRANT OPTION\"");
  }
}

// Firebird 3 takes names of up to 31 bytes. A longer index name is refused
// before the table is created, not by the database after it.
TEST_F(GeneratedDdlTest, ANameLongerThanFirebirdTakesRefusesTheSchemaBeforeAnyStatementRuns) {
  const Ref<TDataDriver> driver = Driver();
  for (const std::size_t length : {std::size_t{32}, std::size_t{31}}) {
    Ref<TSchema> schema = NewSchema();
    Ref<ISchemaTable> table = schema->AddCreateTable("T");
    table->AddField("ID", dtInteger, 0, 0, true, Variant());
    table->AddIndex(std::string(length, 'X'), false, {"ID"});
    const std::string message = kz::testing::Message([&] { Transaction(driver)->SchemaCreate(Reader(schema)); });
    const std::string tables = Column(driver, "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'T'")[0];
    if (length == 32) {
      EXPECT_EQ(message, "Schema change refused: index name \"" + std::string(32, 'X') +
                             "\" is longer than the 31 bytes the database takes");
      EXPECT_EQ(tables, "0");
    } else {
      EXPECT_EQ(message, "(nothing raised)");
      EXPECT_EQ(tables, "1");
      EXPECT_EQ(
          Column(driver, "select count(*) from RDB$INDICES where RDB$INDEX_NAME = '" + std::string(31, 'X') + "'"),
          std::vector<std::string>{"1"});
    }
  }
}

}  // namespace
}  // namespace kz::firebird_test
