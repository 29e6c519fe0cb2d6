// The statements the server generates, run on the fixture's MariaDB server
// through the server's driver transaction in the dialect the MySQL driver
// declares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.Query.Schema.h"
#include "FakeQueryReader.h"
#include "MySQLTestSupport.h"
#include "QueryTestSupport.h"

namespace kz::mysql_test {
namespace {

using enum TDataClassField::DataType;
using kz::testing::Cond;
using kz::testing::FakeQueryReader;
using kz::testing::From;
using kz::testing::WhereRoot;

class MySQLGeneratedStatements : public TMySQLTest {
 protected:
  std::vector<std::string> Rows(const std::string& sql) { return TDirectConnection(fServer, fDatabase).Rows(sql); }
  static Ref<TSchema> NewSchema() { return New<TSchema>(Ref<IDataClass>()); }
  static Ref<ISchemaReader> Reader(const Ref<TSchema>& schema) { return Ref<ISchemaReader>(schema.get()); }
};

// Were the literal filled in again, the default would become 'VARCHAR(40)'
// while the NULLs got the text itself. The MODIFY COLUMN that makes the
// column required restates it, and keeps the default only by naming it.
TEST_F(MySQLGeneratedStatements, ATextDefaultHoldingAPlaceholderIsTheDefaultAndTheFill) {
  Ddl("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(40)) ENGINE=InnoDB");
  Sql("INSERT INTO T (ID) VALUES (1)");

  Ref<TSchema> schema = NewSchema();
  schema->AddAlterTable("T")->AddField("CODE", dtVarString, 40, 0, true, Variant("${COLUMN_DEFINITION}"));
  Transaction()->SchemaAlter(Reader(schema));

  Sql("INSERT INTO T (ID) VALUES (2)");
  EXPECT_EQ(Rows("SELECT CODE FROM T ORDER BY ID"),
            (std::vector<std::string>{"${COLUMN_DEFINITION}", "${COLUMN_DEFINITION}"}));
}

// MariaDB takes names of up to 64 bytes; a longer one is refused while the
// statement is built, not by the database.
TEST_F(MySQLGeneratedStatements, ANameLongerThanMariaDBTakesIsRefusedBeforeAnyStatementRuns) {
  const std::string longest(64, 'N'), longer(65, 'N');
  Ref<TSchema> refused = NewSchema();
  Ref<ISchemaTable> wide = refused->AddCreateTable("WIDE");
  wide->AddField("ID", dtInteger, 0, 0, true, Variant());
  wide->AddField(longer, dtInteger, 0, 0, false, Variant());
  EXPECT_EQ(kz::testing::Message([&] { Transaction()->SchemaCreate(Reader(refused)); }),
            "Schema change refused: column name \"" + longer + "\" is longer than the 64 bytes the database takes");
  EXPECT_TRUE(Rows("SHOW TABLES LIKE 'WIDE'").empty());

  Ref<TSchema> accepted = NewSchema();
  accepted->AddCreateTable("WIDE")->AddField(longest, dtInteger, 0, 0, false, Variant());
  Transaction()->SchemaCreate(Reader(accepted));
  Ref<FakeQueryReader> select = New<FakeQueryReader>();
  select->AddFrom(From("WIDE")).AddField("", longest);
  const Ref<IDataDriverTransaction> transaction = Transaction();
  const TSQL sql = transaction->ReadDataSQL(Ref<IQueryReader>(select.get()), true);
  EXPECT_EQ(transaction->ExecuteSQL(sql.SQL, sql.Params)->GetRecordsCount(), 0);

  Ref<FakeQueryReader> tooLong = New<FakeQueryReader>();
  tooLong->AddFrom(From("WIDE")).AddField("", longer);
  EXPECT_EQ(kz::testing::Message([&] { transaction->ReadDataSQL(Ref<IQueryReader>(tooLong.get()), true); }),
            "Invalid name \"" + longer + "\" in SQL: longer than the 64 bytes the database takes.");
}

// The SET column P_ID0 is named like the parameter of "ID = ..."; were they
// one parameter, the update would go to the row of the SET value.
TEST_F(MySQLGeneratedStatements, AnUpdateWhoseSetColumnIsNamedLikeAParameterChangesTheSelectedRow) {
  Ddl("CREATE TABLE MARKS (ID INTEGER NOT NULL PRIMARY KEY, P_ID0 INTEGER) ENGINE=InnoDB");
  Sql("INSERT INTO MARKS (ID, P_ID0) VALUES (1, 0), (2, 0)");
  Ref<FakeQueryReader> update = New<FakeQueryReader>();
  update->AddFrom(From("MARKS"));
  update->fWhere = WhereRoot({Cond("", "", "ID", TConditionOperator::coEqual, Variant(int32_t(2)))});
  update->AddTable("MARKS", "", {{"P_ID0", Variant(int32_t(1))}});
  const Ref<IDataDriverTransaction> transaction = Transaction();
  for (const TSQL& sql : transaction->UpdateDataSQL(Ref<IQueryReader>(update.get()), true))
    transaction->ExecuteSQL(sql.SQL, sql.Params, sql.AdditionalParams);
  EXPECT_EQ(Rows("SELECT ID, P_ID0 FROM MARKS ORDER BY ID"), (std::vector<std::string>{"1|0", "2|1"}));
}

}  // namespace
}  // namespace kz::mysql_test
