// The statements a Firebird driver keeps prepared on its attachment: seen
// from a second attachment through MON$STATEMENTS, which lists every
// statement an attachment holds prepared.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Exception.h"
#include "FirebirdTestSupport.h"
#include "Support/OpenResultsCheck.h"

namespace kz::firebird_test {
namespace {

// The driver replaces :ID by a marker before preparing, so the database lists this statement with
// "ID = ?" at its end. Counts must use that text.
constexpr const char* kPointSelect = "SELECT NAME FROM T WHERE ID = :ID";

// fDriver runs the statements under test, while fObserver is a second attachment to the same file
// that counts them and interferes from outside.
class FirebirdStatementCache : public TEmbeddedTest {
 protected:
  void SetUp() override {
    TEmbeddedTest::SetUp();
    fPath = PathOf("cache.fdb");
    fDriver = ServerDriver(fPath);
    Ddl(fDriver, "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20))");
    Sql(fDriver, "INSERT INTO T (ID, NAME) VALUES (1, 'one')");
    Sql(fDriver, "INSERT INTO T (ID, NAME) VALUES (2, 'two')");
    fObserver = ServerDriver(fPath);
  }

  // How many statements of that text other attachments hold prepared.
  int64_t Prepared(const std::string& text) {
    // The observer's own attachment is left out, so only what fDriver holds is counted. The text
    // must match exactly, including spaces.
    return Sql(fObserver,
               "SELECT COUNT(*) FROM MON$STATEMENTS S JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = "
               "S.MON$ATTACHMENT_ID WHERE A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND S.MON$SQL_TEXT = :TEXT",
               Parameters({{"TEXT", text}}))
        ->GetValue(0, 0)
        .AsInteger();
  }
  // Runs the point select through the cache; the ID must exist, as the first row is read without a
  // check.
  std::string NameOf(int32_t id) {
    return Sql(fDriver, kPointSelect, Parameters({{"ID", id}}))->GetValue(0, 0).AsString();
  }

  std::string fPath;
  Ref<TDataDriver> fDriver;
  Ref<TDataDriver> fObserver;
};

TEST_F(FirebirdStatementCache, ReusesOneStatementUntilDdlOrALostConnection) {
  const std::string prepared = "SELECT NAME FROM T WHERE ID = ?";
  EXPECT_EQ(NameOf(1), "one");
  {
    // A started transaction takes the statement the one before left.
    const Ref<IDataDriverTransaction> transaction = Transaction(fDriver);
    // The two calls of NameOf and this explicit transaction make three runs, yet the count after
    // them must be 1.
    transaction->Start();
    EXPECT_EQ(transaction->ExecuteSQL(kPointSelect, Parameters({{"ID", 2}}))->GetValue(0, 0).AsString(), "two");
    transaction->Commit();
  }
  EXPECT_EQ(NameOf(1), "one");
  EXPECT_EQ(Prepared(prepared), 1);

  // Each case starts from the one statement the step before left prepared and must make the driver
  // let go of it.
  const struct {
    const char* what;
    std::function<void()> forget;
  } cases[] = {
      {"DDL", [this] { Ddl(fDriver, "CREATE TABLE U (ID INTEGER)"); }},
      {"DDL through ExecuteSQL", [this] { Sql(fDriver, "CREATE TABLE V (ID INTEGER)"); }},
      {"lost connection",
       [this] {
         // Deleting a row of MON$ATTACHMENTS makes Firebird end that attachment. The filter spares
         // the observer itself and the system attachments.
         Sql(fObserver,
             "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
       }},
  };
  for (const auto& c : cases) {
    // The count comes before the next query, since that query prepares the statement anew. Two
    // lookups then bring it back to 1, not 2; after a lost connection the first of them also has
    // to reconnect.
    c.forget();
    EXPECT_EQ(Prepared(prepared), 0) << c.what;
    EXPECT_EQ(NameOf(2), "two") << c.what;
    EXPECT_EQ(NameOf(1), "one") << c.what;
    EXPECT_EQ(Prepared(prepared), 1) << c.what;
  }
}

TEST_F(FirebirdStatementCache, ASizeOfZeroInTheConfigurationKeepsNothing) {
  const std::string config = PathOf("korvella.firebird.ini");
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // driver below reads it.
  std::ofstream(config) << "[Driver]\nStatementCacheSize=0\n";
  // Takes the place of the driver from SetUp, which never ran the point select and so cannot add
  // to the count.
  fDriver = New<TDataDriver>(kDriverName, fPath, "", "SYSDBA", "masterkey", "UTF8", true, 1, config, nullptr);
  EXPECT_EQ(NameOf(1), "one");
  EXPECT_EQ(NameOf(2), "two");
  EXPECT_EQ(Prepared("SELECT NAME FROM T WHERE ID = ?"), 0);
}

TEST_F(FirebirdStatementCache, AStatementOnATableChangedUnderneathIsPreparedAgain) {
  // The cases build on one another and must keep their order: EXTRA is added, turned into text,
  // then dropped. The columns of SELECT * go from 2 to 3 and back to 2.
  const struct {
    std::vector<const char*> changes;  // by another attachment
    const char* query;
    int32_t columns;
    const char* value;  // of the last column of the row of ID 1
  } cases[] = {
      {{"ALTER TABLE T ADD EXTRA INTEGER DEFAULT 7 NOT NULL"}, "SELECT * FROM T WHERE ID = 1", 3, "7"},
      {{"ALTER TABLE T ALTER COLUMN EXTRA TYPE VARCHAR(11)", "UPDATE T SET EXTRA = 'seven'"},
       "SELECT EXTRA FROM T WHERE ID = 1",
       1,
       "seven"},
      {{"ALTER TABLE T DROP EXTRA"}, "SELECT * FROM T WHERE ID = 1", 2, "one"},
  };
  for (const auto& c : cases) {
    Sql(fDriver, c.query);  // prepared and kept before the change
    for (const char* change : c.changes) {
      // Schema changes and data changes go through different helpers; the UPDATE is the one change
      // here that is not DDL.
      if (std::string_view(change).starts_with("ALTER"))
        Ddl(fObserver, change);
      else
        Sql(fObserver, change);
    }
    // Same text as before the change, so a statement reused as it was would still describe the old
    // columns. In the first case it would give 2 columns instead of 3 and no "7".
    const Ref<IData> rows = Sql(fDriver, c.query);
    // Fatal, because the next line uses the expected count to pick the last column.
    ASSERT_EQ(rows->GetFieldsCount(), c.columns) << c.query;
    EXPECT_EQ(rows->GetValue(0, c.columns - 1).AsString(), c.value) << c.query;
  }
  // A table dropped underneath fails as an uncached statement would.
  Ddl(fObserver, "DROP TABLE T");
  EXPECT_THROW(NameOf(1), EServerError);
}

TEST_F(FirebirdStatementCache, StatementsTakingTurnsInOneTransactionEachGetTheirOwnFieldsAndRows) {
  // Texts that share a beginning and results that share a first field name,
  // so that anything a transaction keeps from its last statement shows.
  const struct {
    // The third and fourth texts differ only in a trailing space, and the last repeats the first,
    // so a return to an earlier statement is covered too.
    const char* sql;
    std::vector<std::string> fields;
    const char* first;  // the first field of the first row
  } cases[] = {
      {"SELECT NAME FROM T", {"NAME"}, "one"},
      {"SELECT NAME FROM T WHERE ID = 2", {"NAME"}, "two"},
      {"SELECT NAME AS NAMES, ID FROM T WHERE ID = 2", {"NAMES", "ID"}, "two"},
      {"SELECT NAME AS NAMES, ID FROM T WHERE ID = 2 ", {"NAMES", "ID"}, "two"},
      {"SELECT ID AS NAME FROM T WHERE ID = 2", {"NAME"}, "2"},
      {"SELECT NAME FROM T", {"NAME"}, "one"},
  };
  const Ref<IDataDriverTransaction> transaction = Transaction(fDriver);
  transaction->Start();
  // In the first round most texts are new; in the second all of them have run before in this same
  // transaction.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const Ref<IData> rows = transaction->ExecuteSQL(c.sql, nullptr);
      std::vector<std::string> fields;
      for (int32_t j = 0; j < rows->GetFieldsCount(); ++j) fields.push_back(rows->GetFields()[j]);
      EXPECT_EQ(fields, c.fields) << c.sql;
      // Guards the read of row 0 below.
      ASSERT_GT(rows->GetRecordsCount(), 0) << c.sql;
      EXPECT_EQ(rows->GetValue(0, 0).AsString(), c.first) << c.sql;
    }
  }
  transaction->Commit();
}

TEST_F(FirebirdStatementCache, TwoOpenResultsOfOneStatementKeepTheirOwnRows) {
  // The helper opens the results itself; the function only tells it how to name the parameter for
  // a given ID.
  testing::ExpectOpenResultsKeepTheirOwnRows(Transaction(fDriver), kPointSelect, [](int32_t id) {
    return Parameters({{"ID", id}});
  });
}

}  // namespace
}  // namespace kz::firebird_test
