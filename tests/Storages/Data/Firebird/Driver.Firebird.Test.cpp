/*
 * Tests connecting, transactions, results and parameters of the driver, mostly on local database
 * files. Some tests call the exported functions on raw handles and read the records they fill; the
 * others use the server's driver object, where a failure arrives as an EServerError. On the raw
 * level a driver handle comes first, then a transaction made from it, then results that the caller
 * frees. Checks on what was stored, or on a lost connection, open another driver on the same file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Common.Exception.h"
#include "FirebirdTestSupport.h"

namespace kz::firebird_test {
namespace {

namespace fs = std::filesystem;

using FirebirdConnection = TEmbeddedTest;

TEST_F(FirebirdConnection, CreatesAMissingLocalDatabaseAndDescribesTheDialect) {
  const std::string path = PathOf("new.fdb");
  {
    // The block closes the creating driver before the file is opened a second time below.
    TRawDriver driver(path);
    ASSERT_NE(driver.Handle(), nullptr);
    EXPECT_EQ(driver.Kind(), "Firebird");
    EXPECT_EQ(+driver.Info.Flags, 12);
    EXPECT_TRUE(driver.Info.Valid);
    // The creation is reported in the error text although the driver is valid, so a text alone
    // does not mean failure; Valid decides that.
    EXPECT_EQ(driver.Error(), "Firebird database " + path + " did not exist and was created.");
    const TDriverSyntax* record = driver.Info.Syntax;
    // Checked before the reference is bound, as binding it to a null pointer would be undefined.
    ASSERT_NE(record, nullptr);
    const TDriverSyntax& syntax = *record;
    EXPECT_EQ(+syntax.QuotedChar, u'"');
    EXPECT_TRUE(syntax.MergeSupport);
    EXPECT_EQ(Text(syntax.Types.Currency), "NUMERIC(18,4)");
    // The limit goes right after SELECT, as in "select first 10", so the template for a limit in
    // the WHERE part is empty.
    EXPECT_EQ(Text(syntax.SelectLimit), "first %d");
    EXPECT_EQ(Text(syntax.WhereLimit), "");
    // Both sides are lowered, so a parameter "Ab" matches "ABC": 'abc' like 'ab%'.
    EXPECT_EQ(Text(syntax.Operators.StartsWithCaseInsensitive), "lower(${FIELD}) like lower(:${PAR} || '%')");
    EXPECT_EQ(Text(syntax.Table.CreateUniqueIndex), "ALTER TABLE ${TABLE} ADD CONSTRAINT ${INDEX} UNIQUE (${COLUMNS})");
  }
  EXPECT_TRUE(fs::exists(path));
  TRawDriver again(path);
  EXPECT_TRUE(again.Info.Valid);
  EXPECT_EQ(again.Error(), "") << "an existing database is opened, not created";
  const Ref<IData> database = Sql(ServerDriver(path),
                                  "SELECT MON$PAGE_SIZE, MON$SQL_DIALECT, RDB$CHARACTER_SET_NAME "
                                  "FROM MON$DATABASE CROSS JOIN RDB$DATABASE");
  // Page size, SQL dialect and character set are fixed when a database is created, so these values
  // show what the driver asked for.
  EXPECT_EQ(database->GetValue(0, 0).AsInteger(), 8192);
  EXPECT_EQ(database->GetValue(0, 1).AsInteger(), 3);
  EXPECT_EQ(database->GetValue(0, 2).AsString(), "UTF8");
}

TEST_F(FirebirdConnection, ReportsTheCharacterSetButStaysValid) {
  const std::string path = PathOf("charset.fdb");
  // The temporary creates the file and closes at once, so no case below gets the creation text
  // mixed into its message.
  TRawDriver(path, "UTF8");  // creates it
  // The name is compared without regard to case, and a known set other than UTF8 gets a different
  // text from an unknown one. The doubled quote in the last message shows the name escaped as in
  // an SQL literal.
  const struct {
    const char* charset;
    const char* error;
  } cases[] = {
      {"UTF8", ""},
      {"utf8", ""},
      {"WIN1252", "Firebird driver requires UTF8 character set specified."},
      {"", "Firebird driver requires character set specified."},
      {"NONE", "Firebird driver requires character set specified. 'NONE' is unknown character set"},
      {"KLINGON'8", "Firebird driver requires character set specified. 'KLINGON''8' is unknown character set"},
  };
  for (const auto& c : cases) {
    TRawDriver driver(path, c.charset);
    EXPECT_TRUE(driver.Info.Valid) << c.charset << ": " << driver.Error();
    EXPECT_EQ(driver.Error(), c.error) << c.charset;
  }
}

// Two notices can come from one connect: the warning stands first, the creation second, with a CR
// LF between them, and the driver is still valid.
TEST_F(FirebirdConnection, JoinsTheCharacterSetWarningAndTheCreation) {
  const std::string path = PathOf("win.fdb");
  TRawDriver driver(path, "WIN1252");
  EXPECT_TRUE(driver.Info.Valid);
  EXPECT_EQ(driver.Error(), "Firebird driver requires UTF8 character set specified.\r\nFirebird database " + path +
                                " did not exist and was created.");
}

TEST_F(FirebirdConnection, APathInAMissingFolderLeavesTheDriverInvalid) {
  TRawDriver driver(PathOf("no-such-folder/db.fdb"));
  // A failed connect still gives a handle, because the error text is read through the driver; the
  // caller has to look at Valid.
  ASSERT_NE(driver.Handle(), nullptr);
  EXPECT_FALSE(driver.Info.Valid);
  EXPECT_NE(driver.Error().find("I/O error"), std::string::npos) << driver.Error();
  const TDriverSyntax* syntax = driver.Info.Syntax;
  // The syntax record exists even without a connection, but its texts are empty and its quote
  // character is 0.
  ASSERT_NE(syntax, nullptr);
  EXPECT_EQ(Text(syntax->Types.Currency), "");
  EXPECT_EQ(+syntax->QuotedChar, 0);

  // The server refuses every use of it with that text.
  Ref<TDataDriver> server = ServerDriver(PathOf("no-such-folder/db.fdb"));
  EXPECT_FALSE(server->Valid());
  EXPECT_THROW(server->AcquireTransaction(nullptr), EServerError);
}

TEST_F(FirebirdConnection, NeverCreatesADatabaseOnARemoteServer) {
  // Nothing listens on port 1 of the loopback address: the attach fails and
  // no local file appears in its place.
  const std::string path = PathOf("remote.fdb");
  // The third argument is the host, which makes the path one on a server. The same path without it
  // would be created, as the first test shows.
  TRawDriver driver(path, "UTF8", "127.0.0.1:1");
  EXPECT_FALSE(driver.Info.Valid);
  EXPECT_FALSE(driver.Error().empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FirebirdConnection, ReconnectsWhenTheDatabaseDroppedTheConnection) {
  const std::string path = PathOf("reconnect.fdb");
  Ref<TDataDriver> driver = ServerDriver(path);
  Ddl(driver, "CREATE TABLE T (ID INTEGER)");
  // Another attachment shuts this driver's attachment down.
  Sql(ServerDriver(path),
      "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0");
  // The first statement after the loss must succeed without the caller noticing. COUNT gives one
  // row even for an empty table, so reading row 0 is valid.
  EXPECT_EQ(Sql(driver, "SELECT COUNT(*) FROM T")->GetValue(0, 0).AsInteger(), 0);
}

using FirebirdTransactions = TEmbeddedTest;

// Zero is what StartTransaction returns for a nil handle, so a real transaction must never get it;
// three in a row cover the first one and those after it.
TEST_F(FirebirdTransactions, StartedTransactionsHaveNonZeroIds) {
  TRawDriver driver(PathOf("ids.fdb"));
  for (int i = 0; i < 3; ++i) {
    TRawTransaction transaction(driver);
    const int32_t id = Raw().StartTransaction(transaction.Handle());
    EXPECT_NE(id, 0) << transaction.Error();
    // Phase two is called without phase one here: a transaction on a single database may commit
    // directly.
    EXPECT_TRUE(Raw().CommitTransactionPhase2(transaction.Handle())) << transaction.Error();
  }
}

TEST_F(FirebirdTransactions, TwoPhaseCommitOverTwoDatabases) {
  const std::string first = PathOf("one.fdb");
  const std::string second = PathOf("two.fdb");
  for (const std::string& path : {first, second}) Ddl(ServerDriver(path), "CREATE TABLE T (ID INTEGER)");
  // Counts over a new connection, which sees only what has been committed.
  auto count = [this](const std::string& path, int32_t id) {
    return Sql(ServerDriver(path), "SELECT COUNT(*) FROM T WHERE ID = :ID", Parameters({{"ID", id}}))
        ->GetValue(0, 0)
        .AsInteger();
  };
  for (const bool commit : {true, false}) {
    // Each round writes an ID of its own, so both can share the two databases: afterwards ID 1 is
    // found once in each and ID 2 in neither.
    const int32_t id = commit ? 1 : 2;
    // Declared before the transactions, so these references are released after them.
    Ref<TDataDriver> drivers[] = {ServerDriver(first), ServerDriver(second)};
    Ref<IDataDriverTransaction> transactions[] = {Transaction(drivers[0]), Transaction(drivers[1])};
    for (auto& t : transactions) {
      t->Start();
      t->ExecuteSQL("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", id}}));
    }
    // One loop prepares both branches and the next one finishes them. Joined into one loop, the
    // first branch would be final before the second had voted.
    for (auto& t : transactions) t->TryCommit();
    for (auto& t : transactions) commit ? t->Commit() : t->Rollback();
    for (const std::string& path : {first, second}) EXPECT_EQ(count(path, id), commit ? 1 : 0) << path;
  }
}

TEST_F(FirebirdTransactions, AFailedStatementReportsTheDatabaseMessage) {
  Ref<TDataDriver> driver = ServerDriver(PathOf("errors.fdb"));
  // EXPECT_THROW would only show the type; the catch block is needed to look into the message.
  try {
    Sql(driver, "SELECT * FROM NO_SUCH_TABLE");
    FAIL() << "no error";
  } catch (const EServerError& e) {
    const std::string text = e.what();
    // The lines of Firebird's message have to arrive together, the general text followed by the
    // line naming the table.
    EXPECT_NE(text.find("Table unknown\n-NO_SUCH_TABLE"), std::string::npos) << text;
  }
  try {
    Ddl(driver, "CREATE TABLE BROKEN (ID NO_SUCH_TYPE)");
    FAIL() << "no error";
  } catch (const EServerError& e) {
    // The failing DDL takes another helper than the query above, and its message must name the
    // culprit as well.
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TYPE"), std::string::npos) << e.what();
  }
  // The driver stays usable.
  EXPECT_EQ(Sql(driver, "SELECT 1 FROM RDB$DATABASE")->GetRecordsCount(), 1);
}

TEST_F(FirebirdTransactions, RowsAndEmptyResultsAndStatementsWithoutRows) {
  TRawDriver driver(PathOf("results.fdb"));
  TRawTransaction transaction(driver);
  // Clears the record before each run, so no count or error of the statement before can pass for a
  // new one. No parameters are bound.
  auto run = [&](const char16_t* sql, TDriverResult& info) {
    info = TDriverResult{};
    return Raw().ExecuteSQL(transaction.Handle(), sql, nullptr, 0, &info);
  };
  TDriverResult info;
  // The handle is freed without a look at it, which is allowed because FreeSQLResult accepts nil.
  Raw().FreeSQLResult(run(u"CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))", info));
  // An UPDATE gives no handle but also no error. The misspelt SELECT at the end gives no handle
  // either, so a caller has to read the error text to tell the two apart.
  void* update = run(u"UPDATE T SET ID = 1", info);
  EXPECT_EQ(update, nullptr);
  EXPECT_EQ(+info.FieldCount, 0);
  EXPECT_EQ(Text(info.Error), "");
  void* empty = run(u"SELECT ID, NAME FROM T", info);
  // A query without matches is not the same as a statement without rows: it has a handle and
  // describes its two columns, with 0 rows fetched.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(+info.FieldCount, 2);
  EXPECT_EQ(+info.Fetched, 0);
  // The column descriptions are read while the result is still held, before it is freed below.
  EXPECT_EQ(Text(info.Fields[1].Name), "NAME");
  EXPECT_EQ(+info.Fields[0].Type, dvtInt32);
  EXPECT_EQ(+info.Fields[1].Type, dvtAnsiString);
  Raw().FreeSQLResult(empty);
  EXPECT_EQ(run(u"SELEKT 1", info), nullptr);
  EXPECT_NE(Text(info.Error).find("Token unknown"), std::string::npos) << Text(info.Error);
}

// Needs no database, hence a plain TEST without the fixture. The free functions do nothing visible
// for nil, and the others answer with nil, 0 or an empty text instead of failing.
TEST(FirebirdExports, AcceptNilHandles) {
  Raw().FreeDriver(nullptr);
  Raw().FreeTransaction(nullptr);
  Raw().FreeSQLResult(nullptr);
  Raw().FreeSchema(nullptr);
  EXPECT_EQ(Raw().CreateTransaction(nullptr), nullptr);
  EXPECT_EQ(Raw().StartTransaction(nullptr), 0);
  EXPECT_EQ(Text(Raw().TransactionError(nullptr)), "");
}

using FirebirdParameters = TEmbeddedTest;

TEST_F(FirebirdParameters, BindOneNameAtEveryPlaceButNotInLiteralsOrComments) {
  Ref<TDataDriver> driver = ServerDriver(PathOf("params.fdb"));
  Ddl(driver, "CREATE TABLE T (ID INTEGER, S VARCHAR(20))");
  // The literal holds a colon followed by digits, which must be stored as text and not be taken
  // for a parameter.
  Sql(driver, "INSERT INTO T (ID, S) VALUES (:P0, '10:00')", Parameters({{"P0", 7}}));
  Sql(driver, "INSERT INTO T (ID, S) VALUES (:P0, ':X')", Parameters({{"P0", 8}}));
  // X and UNUSED are in the array; binding either would shift the markers.
  const Ref<IData> rows = Sql(driver,
                              "SELECT S FROM T /* :X */ WHERE ID = :P0 -- and :X\n"
                              "  AND ID = :p0 AND S <> ':X' AND S = '10:00'",
                              Parameters({{"X", 999}, {"P0", 7}, {"UNUSED", 1}}));
  // The name P0 stands at two places, once in lower case, and both must get 7. The row with ID 8
  // then drops out and the one with '10:00' remains.
  ASSERT_EQ(rows->GetRecordsCount(), 1);
  EXPECT_EQ(rows->GetValue(0, 0).AsString(), "10:00");
}

// Values nobody asks for are ignored, as the test above shows, but a name in the SQL without a
// value must raise an error and not be bound as NULL.
TEST_F(FirebirdParameters, AStatementParameterNobodySuppliedIsAnError) {
  Ref<TDataDriver> driver = ServerDriver(PathOf("missing.fdb"));
  EXPECT_THROW(Sql(driver, "SELECT 1 FROM RDB$DATABASE WHERE 1 = :NOBODY", Parameters({{"OTHER", 1}})), EServerError);
}

}  // namespace
}  // namespace kz::firebird_test
