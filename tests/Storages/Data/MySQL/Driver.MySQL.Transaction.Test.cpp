// Transactions as XA branches, seen from the database: the statements the
// server's general log records for the driver's connection, the branches
// XA RECOVER lists on a second connection, and branches of two library
// loads in two processes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Common.DateUtils.h"
#include "MySQLTestSupport.h"
#include "Support/PrivateTestRoots.h"

// Runs transactions through the driver on a small table and checks them mostly from outside, by
// reading the server's log, its list of prepared branches and the table over a direct connection.
// The identifier test starts this same executable again with an environment variable set. In such
// a process RunBranchChildWhenAsked prepares one branch and exits, so it has to be called before
// the tests run; otherwise the child would run the tests itself. The parent then finds the
// branches left behind by process id and rolls them back.
extern char** environ;

namespace kz::mysql_test {

namespace {

// Its presence marks a process as a child; its value is the database to connect to.
constexpr const char* kChildVariable = "KZ_MYSQL_BRANCH_CHILD";

// The child's part: one library load, one branch left prepared on the
// database named by the variable, and no cleanup that would end it.
int RunBranchChild(const std::string& database) {
  // Each failure has its own exit code: 2 for no library or server, 3 for no valid driver, 4 for a
  // failed start, 5 for a failed prepare.
  const TServer server = ReadServer();
  void* library = ::dlopen(KZ_MYSQL_DRIVER_LIBRARY, RTLD_NOW);
  if (!library || server.Host.empty()) return 2;
  const auto create = reinterpret_cast<TCreateDriverFunc>(::dlsym(library, "CreateDriver"));
  const auto transaction = reinterpret_cast<TCreateTransactionFunc>(::dlsym(library, "CreateTransaction"));
  const auto start = reinterpret_cast<TStartTransactionFunc>(::dlsym(library, "StartTransaction"));
  const auto prepare = reinterpret_cast<TCommitTransactionPhase1Func>(::dlsym(library, "CommitTransactionPhase1"));
  // The parameters below hold bare pointers into these strings, so the strings must be locals that
  // outlive the create call.
  const std::u16string name = Utf8ToUtf16(database), host = Utf8ToUtf16(server.Host),
                       user = Utf8ToUtf16(server.User), password = Utf8ToUtf16(server.Password);
  TDriverCreateParameters parameters{};
  parameters.Name = name.c_str();
  parameters.Host = host.c_str();
  parameters.User = user.c_str();
  parameters.Password = password.c_str();
  parameters.Charset = u"UTF8";
  parameters.PoolSize = 1;
  TDriverInfo info{};
  void* driver = create(name.c_str(), &parameters, &info);
  if (!driver || !info.Valid) return 3;
  void* branch = transaction(driver);
  if (start(branch) != 1) return 4;
  return prepare(branch) ? 0 : 5;
}

}  // namespace

// Returns true in an ordinary run. In a child it does not return: the process ends with the code
// of RunBranchChild.
bool RunBranchChildWhenAsked() {
  const char* database = std::getenv(kChildVariable);
  if (!database) return true;
  const int code = RunBranchChild(database);
  std::error_code ignored;
  // _exit skips static destructors and atexit handlers, so the child's private folder is removed
  // by hand first. The error code overload keeps a failed removal from throwing and so from
  // replacing the exit code.
  std::filesystem::remove_all(kz::testing::PrivateTestRoot(), ignored);
  ::_exit(code);
}

namespace {

class MySQLTransactions : public TMySQLTest {
 protected:
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    // InnoDB, because the branches need an engine that supports XA.
    Ddl("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  }

  // The XA statements of the driver's connection since the log was cleared,
  // each cut to its first two words and a closing "ONE PHASE".
  std::vector<std::string> XaStatements(TDirectConnection& direct, const std::string& connection) {
    std::vector<std::string> verbs;
    for (const std::string& argument :
         direct.Rows("SELECT argument FROM mysql.general_log WHERE thread_id = " + connection +
                     " AND command_type = 'Query' AND argument LIKE 'XA %'")) {
      // The search starts behind "XA ", so it finds the space after the verb: "XA START 'vl1',..."
      // is cut at 8 to "XA START". Without a second space the whole statement is kept.
      const std::size_t second = argument.find(' ', 3);
      verbs.push_back(argument.substr(0, second) + (argument.ends_with(" ONE PHASE") ? " ONE PHASE" : ""));
    }
    return verbs;
  }
};

TEST_F(MySQLTransactions, EachWayToEndABranchSendsItsXAStatements) {
  enum TStep { Phase1, Commit, Rollback };
  const struct {
    const char* name;
    std::vector<TStep> steps;
    std::vector<std::string> want;
    // Counts add up, as T is not emptied between cases: the first two commit ids 1 and 2, while
    // ids 3 and 4 are rolled back.
    int rows;  // rows of T afterwards
  } cases[] = {
      // Alone, never prepared: no window in which a crash leaves it in doubt.
      {"commit alone", {Commit}, {"XA START", "XA END", "XA COMMIT ONE PHASE"}, 1},
      {"phase one, then commit", {Phase1, Commit}, {"XA START", "XA END", "XA PREPARE", "XA COMMIT"}, 2},
      {"rollback right after start", {Rollback}, {"XA START", "XA END", "XA ROLLBACK"}, 2},
      {"phase one, then rollback", {Phase1, Rollback}, {"XA START", "XA END", "XA PREPARE", "XA ROLLBACK"}, 2},
  };
  // The log is filtered by this id, so the test relies on the driver running the later
  // transactions on the same connection.
  const std::string connection = Sql("SELECT CONNECTION_ID()")->GetValue(0, 0).AsString();
  TDirectConnection direct(fServer, fDatabase);
  // Sends the log to mysql.general_log, where a query can read it. Both settings apply to the
  // whole server, hence the filter by connection.
  direct.Execute("SET GLOBAL log_output = 'TABLE'");
  direct.Execute("SET GLOBAL general_log = 1");
  int id = 0;
  for (const auto& c : cases) {
    direct.Execute("TRUNCATE TABLE mysql.general_log");
    const Ref<IDataDriverTransaction> transaction = Transaction();
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", ++id}}));
    for (const TStep step : c.steps) {
      if (step == Phase1) transaction->TryCommit();
      if (step == Commit) transaction->Commit();
      if (step == Rollback) transaction->Rollback();
    }
    EXPECT_EQ(XaStatements(direct, connection), c.want) << c.name;
    EXPECT_EQ(direct.Rows("SELECT COUNT(*) FROM T"), std::vector<std::string>{std::to_string(c.rows)}) << c.name;
  }
  // The comparisons above are EXPECTs, so a mismatch does not leave the test before the log is
  // switched off.
  direct.Execute("SET GLOBAL general_log = 0");
}

TEST_F(MySQLTransactions, APreparedBranchIsListedByXARecoverOnAnotherConnection) {
  const Ref<IDataDriverTransaction> transaction = Transaction();
  transaction->Start();
  const std::string gtrid = "vl" + std::to_string(transaction->ID());
  transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (1)", nullptr);
  transaction->TryCommit();

  // XA RECOVER lists the prepared branches of the whole server. The bar before the gtrid ties the
  // match to the start of the data column, and the process id leaves out other programs.
  TDirectConnection direct(fServer, fDatabase);
  std::vector<std::string> listed;
  for (const std::string& row : direct.Rows("XA RECOVER"))
    if (row.find("|" + gtrid) != std::string::npos && row.find("." + std::to_string(::getpid())) != std::string::npos)
      listed.push_back(row);
  EXPECT_EQ(listed.size(), 1u) << "branch " << gtrid << " not listed once";

  transaction->Commit();
  EXPECT_EQ(direct.Rows("SELECT COUNT(*) FROM T"), std::vector<std::string>{"1"});
}

// Sql never calls Start, so no branch is open and the second connection must see the row without
// any commit.
TEST_F(MySQLTransactions, StatementsOutsideABranchCommitByThemselves) {
  Sql("INSERT INTO T (ID) VALUES (5)");
  TDirectConnection direct(fServer, fDatabase);
  EXPECT_EQ(direct.Rows("SELECT ID FROM T"), std::vector<std::string>{"5"});
}

TEST_F(MySQLTransactions, AnUnfinishedBranchIsRolledBackWhenItsTransactionIsFreed) {
  {
    const Ref<IDataDriverTransaction> transaction = Transaction();
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (1)", nullptr);
  }
  // The connection carries no branch any more: the next statement runs.
  Sql("INSERT INTO T (ID) VALUES (2)");
  // Had the first insert survived, the count would be 2.
  EXPECT_EQ(Sql("SELECT ID FROM T")->GetValue(0, 0).AsInt64(), 2);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM T")->GetValue(0, 0).AsInt64(), 1);
}

TEST_F(MySQLTransactions, AProcedureTakesItsInputParametersByName) {
  Ddl("CREATE PROCEDURE ADD_ROW(IN FIRST_ID INTEGER, IN SECOND_ID INTEGER) "
      "BEGIN INSERT INTO T (ID) VALUES (FIRST_ID), (SECOND_ID); END");
  Transaction()->ExecuteProcedure("ADD_ROW", Parameters({{"SECOND_ID", 20}, {"FIRST_ID", 10}}));
  const Ref<IData> rows = Sql("SELECT ID FROM T ORDER BY ID");
  ASSERT_EQ(rows->GetRecordsCount(), 2);
  EXPECT_EQ(rows->GetValue(0, 0).AsInt64(), 10);
  EXPECT_EQ(rows->GetValue(1, 0).AsInt64(), 20);
}

TEST_F(MySQLTransactions, AProcedureHandsBackItsInOutAndOutParametersByName) {
  // The procedure's own result set comes before the output values.
  Ddl("CREATE PROCEDURE MIX(IN AMOUNT INTEGER, INOUT TOTAL NUMERIC(38,4), OUT LABEL VARCHAR(40), "
      "INOUT STAMP DATETIME(3), OUT RATIO DOUBLE, OUT TWICE BIGINT) BEGIN SELECT AMOUNT AS ECHO; "
      "SET TOTAL = TOTAL + AMOUNT; SET LABEL = CONCAT('n=', AMOUNT, ' \xC3\xA4'); "
      "SET STAMP = STAMP + INTERVAL 1 MINUTE; SET RATIO = 1e0 / 3; SET TWICE = AMOUNT * 2; END");
  // Not in declared order, and each way of writing a kind.
  const Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("TWICE", Variant(), "out");
  // One minute past 23:59:30.250 on a leap day carries into the next month, giving March 1st,
  // 00:00:30.250.
  parameters->Add("STAMP", Variant::FromDateTime(EncodeDateTime(TDateTimeParts{2024, 2, 29, 23, 59, 30, 250})),
                  "in_out");
  // LABEL is a pure OUT parameter, so this text must be replaced by the procedure's value.
  parameters->Add("LABEL", Variant("not sent"), "out");
  parameters->Add("RATIO", Variant(), "out");
  // Scaled by 10000, this is 12.3456; adding AMOUNT 5 gives 17.3456, read back as 173456.
  parameters->Add("TOTAL", Variant(TCurrency{123456}), "inout");
  parameters->Add("AMOUNT", Variant(int32_t(5)), "");
  EXPECT_FALSE(Transaction()->ExecuteProcedure("MIX", parameters)) << "output values are no rows";

  // Reads from the object passed to the call, since the outputs are written back into it.
  const auto value = [&](const char* name) { return *parameters->Get(name)->GetPValue(); };
  EXPECT_EQ(value("AMOUNT").AsInt64(), 5);
  EXPECT_EQ(value("TOTAL").VarType(), varCurrency);
  EXPECT_EQ(value("TOTAL").AsCurrency().Scaled, 173456);
  EXPECT_EQ(VarToStr(value("LABEL")), "n=5 \xC3\xA4");
  const TDateTimeParts stamp = DecodeDateTime(value("STAMP").AsDateTime());
  EXPECT_EQ(
      std::vector<int>({stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second, stamp.Millisecond}),
      std::vector<int>({2024, 3, 1, 0, 0, 30, 250}));
  EXPECT_EQ(value("RATIO").VarType(), varDouble);
  // Exact equality holds because 1e0 makes the server divide in DOUBLE, not DECIMAL.
  EXPECT_EQ(value("RATIO").AsDouble(), 1.0 / 3);
  EXPECT_EQ(value("TWICE").AsInt64(), 10);
  // Every result of the call was read: the connection takes the next statement.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM T")->GetValue(0, 0).AsInt64(), 0);
}

TEST_F(MySQLTransactions, TwoLibraryLoadsInTwoProcessesNeverShareABranchIdentifier) {
  char program[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  ASSERT_GT(::readlink("/proc/self/exe", program, sizeof program - 1), 0);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  environment.push_back(std::string(kChildVariable) + "=" + fDatabase);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since growing the vector could move the
  // strings.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The message prints the raw wait status, which holds the exit code times 256: code 3 shows as
    // 768.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
    children.push_back(pid);
  }

  // Both children numbered their only branch 1; each is a branch of its own.
  TDirectConnection direct(fServer, fDatabase);
  std::vector<std::string> xids;
  for (const std::string& row : direct.Rows("XA RECOVER")) {
    // formatID|gtrid_length|bqual_length|data
    std::vector<std::string> parts;
    // The end of the row counts as a last bar, so the final field is kept and the next start, size
    // + 1, ends the loop.
    for (std::size_t at = 0, bar; at <= row.size(); at = bar + 1) {
      bar = std::min(row.find('|', at), row.size());
      parts.push_back(row.substr(at, bar - at));
    }
    ASSERT_EQ(parts.size(), 4u) << row;
    // The data column joins gtrid and bqual without a separator, so the length has to split them:
    // "1|3|5|vl1ab.42" gives "vl1" and "ab.42".
    const std::size_t length = std::stoul(parts[1]);
    const std::string gtrid = parts[3].substr(0, length), bqual = parts[3].substr(length);
    for (const pid_t child : children) {
      // The gtrid is the same for both children, so the process id at the end of bqual tells them
      // apart. The dot keeps 23 from matching ".123".
      if (gtrid != "vl1" || !bqual.ends_with("." + std::to_string(child))) continue;
      xids.push_back(parts[3]);
      // An empty branch answers XA_RBROLLBACK; it is gone either way.
      const std::string rollback = "XA ROLLBACK '" + gtrid + "','" + bqual + "'";
      // Sent raw because Execute would turn an error answer into a test failure. Rows has already
      // fetched the whole list, so the connection is free for this statement.
      mysql_query(direct.Get(), rollback.c_str());
    }
  }
  // Fatal, because the next line indexes both entries.
  ASSERT_EQ(xids.size(), 2u);
  EXPECT_NE(xids[0], xids[1]);
}

}  // namespace
}  // namespace kz::mysql_test
