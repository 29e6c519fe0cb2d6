// The statements a MySQL driver keeps prepared on its connection, counted
// by the server: Com_stmt_prepare of the driver's own session.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "MySQLTestSupport.h"
#include "Support/OpenResultsCheck.h"
#include "Support/PrivateTestRoots.h"

namespace kz::mysql_test {
namespace {

constexpr const char* kPointSelect = "SELECT NAME FROM T WHERE ID = :ID";

class MySQLStatementCache : public TMySQLTest {
 protected:
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    Ddl("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20)) ENGINE=InnoDB");
    Sql("INSERT INTO T (ID, NAME) VALUES (1, 'one'), (2, 'two')");
  }

  // The statements the driver's session has prepared so far; the first call
  // on a connection prepares its own statement too.
  int64_t Prepares() {
    return std::stoll(Sql("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'")->GetValue(0, 1).AsString());
  }
  std::string NameOf(int32_t id) { return Sql(kPointSelect, Parameters({{"ID", id}}))->GetValue(0, 0).AsString(); }
};

TEST_F(MySQLStatementCache, ReusesOneStatementUntilDdlOrALostConnection) {
  int64_t before = Prepares();
  EXPECT_EQ(NameOf(1), "one");
  {
    // A started transaction takes the statement the one before left.
    const Ref<IDataDriverTransaction> transaction = Transaction();
    transaction->Start();
    EXPECT_EQ(transaction->ExecuteSQL(kPointSelect, Parameters({{"ID", 2}}))->GetValue(0, 0).AsString(), "two");
    transaction->Commit();
  }
  EXPECT_EQ(NameOf(1), "one");
  EXPECT_EQ(Prepares() - before, 1);

  TDirectConnection direct(fServer, fDatabase);
  const struct {
    const char* what;
    std::function<void()> forget;
    bool newSession;   // whose counter starts again from 0
    int64_t prepares;  // counted after NameOf and Prepares once more
  } cases[] = {
      // the DDL itself, then the select and the status query again
      {"DDL", [this] { Ddl("CREATE TABLE U (ID INTEGER)"); }, false, 3},
      {"killed connection",
       [this, &direct] {
         direct.Execute("KILL CONNECTION " + Sql("SELECT CONNECTION_ID()")->GetValue(0, 0).AsString());
       },
       true, 2},
  };
  for (const auto& c : cases) {
    before = c.newSession ? 0 : Prepares();
    c.forget();
    EXPECT_EQ(NameOf(2), "two") << c.what;
    EXPECT_EQ(Prepares() - before, c.prepares) << c.what;
    // Kept again from here on.
    before = Prepares();
    EXPECT_EQ(NameOf(1), "one") << c.what;
    EXPECT_EQ(Prepares(), before) << c.what;
  }
}

TEST_F(MySQLStatementCache, ASizeOfZeroInTheConfigurationKeepsNothing) {
  const std::string config = testing::PrivateTestRoot() + "korvella.mysql.ini";
  std::ofstream(config) << "[Driver]\nStatementCacheSize=0\n";
  fDriver = New<TDataDriver>(kDriverName, fDatabase, fServer.Host, fServer.User, fServer.Password, "UTF8", true, 1,
                             config, nullptr);
  const int64_t before = Prepares();
  EXPECT_EQ(NameOf(1), "one");
  EXPECT_EQ(NameOf(2), "two");
  EXPECT_EQ(Prepares() - before, 3);
}

TEST_F(MySQLStatementCache, AStatementOnATableChangedUnderneathIsPreparedAgain) {
  TDirectConnection direct(fServer, fDatabase);
  const struct {
    std::vector<const char*> changes;  // on another connection
    const char* query;
    int32_t columns;
    const char* value;  // of the last column of the row of ID 1
  } cases[] = {
      {{"ALTER TABLE T ADD EXTRA INTEGER NOT NULL DEFAULT 7"}, "SELECT * FROM T WHERE ID = 1", 3, "7"},
      {{"ALTER TABLE T MODIFY EXTRA VARCHAR(10)", "UPDATE T SET EXTRA = 'seven'"},
       "SELECT EXTRA FROM T WHERE ID = 1",
       1,
       "seven"},
      {{"UPDATE T SET EXTRA = '7.5'", "ALTER TABLE T MODIFY EXTRA DOUBLE"},
       "SELECT EXTRA FROM T WHERE ID = 1",
       1,
       "7.5"},
      {{"ALTER TABLE T DROP EXTRA"}, "SELECT * FROM T WHERE ID = 1", 2, "one"},
  };
  for (const auto& c : cases) {
    Sql(c.query);  // prepared and kept before the change
    for (const char* change : c.changes) direct.Execute(change);
    const Ref<IData> rows = Sql(c.query);
    ASSERT_EQ(rows->GetFieldsCount(), c.columns) << c.query;
    EXPECT_EQ(rows->GetValue(0, c.columns - 1).AsString(), c.value) << c.query;
  }
  // A table dropped underneath fails as an uncached statement would.
  direct.Execute("DROP TABLE T");
  EXPECT_THROW(NameOf(1), EServerError);
  direct.Execute("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20)) ENGINE=InnoDB");
  direct.Execute("INSERT INTO T (ID, NAME) VALUES (1, 'again')");
  EXPECT_EQ(NameOf(1), "again");
}

TEST_F(MySQLStatementCache, TwoOpenResultsOfOneStatementKeepTheirOwnRows) {
  testing::ExpectOpenResultsKeepTheirOwnRows(Transaction(), kPointSelect, [](int32_t id) {
    return Parameters({{"ID", id}});
  });
}

}  // namespace
}  // namespace kz::mysql_test
