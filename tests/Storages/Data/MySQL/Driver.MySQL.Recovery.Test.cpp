// XA branches named after the coordinator's global identifiers: left
// prepared by a crash, listed and resolved by another driver as the
// coordinator's recovery does; and a driver whose connection was killed or
// whose server crashed and came back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Common.Exception.h"
#include "MySQLTestSupport.h"
#include "Support/PrivateTestRoots.h"

namespace kz::mysql_test {
namespace {

class MySQLRecovery : public TMySQLTest {
 protected:
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    Ddl("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
    // XA RECOVER lists the branches of the whole shared server.
    static int serial = 0;
    char node[17];
    std::snprintf(node, sizeof node, "%08x%08x", static_cast<unsigned>(::getpid()), static_cast<unsigned>(++serial));
    fPrefix = "kz-" + std::string(node) + "-";
  }

  std::string GlobalID(const std::string& run) const { return fPrefix + "00000000000000c3-" + run; }

  // A transaction named `globalID` that inserted `id`, prepared when asked.
  static Ref<IDataDriverTransaction> Branch(const Ref<TDataDriver>& driver, const std::string& globalID, int32_t id,
                                            bool prepare) {
    Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
    transaction->SetGlobalID(globalID);
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", id}}));
    if (prepare) transaction->TryCommit();
    return transaction;
  }

  // The XA RECOVER rows whose gtrid starts with the test's prefix, each as
  // "<gtrid>|<bqual>".
  std::vector<std::string> Recovered(TDirectConnection& direct) const {
    std::vector<std::string> xids;
    for (const std::string& row : direct.Rows("XA RECOVER")) {
      // formatID|gtrid_length|bqual_length|data
      const std::size_t first = row.find('|'), second = row.find('|', first + 1), third = row.find('|', second + 1);
      const std::size_t length = std::stoul(row.substr(first + 1, second - first - 1));
      const std::string data = row.substr(third + 1);
      if (data.starts_with(fPrefix)) xids.push_back(data.substr(0, length) + "|" + data.substr(length));
    }
    return xids;
  }

  std::string CountOf(TDirectConnection& direct, int32_t id) {
    const std::vector<std::string> rows = direct.Rows("SELECT COUNT(*) FROM T WHERE ID = " + std::to_string(id));
    return rows.empty() ? "" : rows[0];
  }

  std::string fPrefix;
};

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (const char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

TEST_F(MySQLRecovery, ABranchLeftPreparedByACrashIsListedUnderItsGlobalIDAndResolved) {
  const struct {
    const char* name;  // ends the global identifier: any printable ASCII but quotes
    bool commit;
    int32_t id;
    const char* count;
  } cases[] = {{"commit", true, 1, "1"}, {"roll\\back `%_;--", false, 2, "0"}};
  TDirectConnection direct(fServer, fDatabase);
  for (const auto& c : cases) {
    const std::string globalID = GlobalID(c.name);
    // As a crash leaves it: prepared, then both handles gone, nothing ended.
    Branch(NewDriver(fDatabase), globalID, c.id, true);
    const std::vector<std::string> xids = Recovered(direct);
    ASSERT_EQ(xids.size(), 1u) << c.name;
    ASSERT_TRUE(xids[0].starts_with(globalID + "|b")) << xids[0];

    const Ref<TDataDriver> driver = NewDriver(fDatabase);
    const std::vector<TInDoubtBranch> branches = driver->InDoubtTransactions(fPrefix);
    ASSERT_EQ(branches.size(), 1u) << c.name;
    EXPECT_EQ(branches[0].GlobalID, globalID);
    EXPECT_EQ(branches[0].Branch, "1." + Hex(globalID) + "." + Hex(xids[0].substr(globalID.size() + 1)));
    EXPECT_TRUE(driver->InDoubtTransactions("kz-ffffffffffffffff-").empty());

    driver->ResolveInDoubtTransaction(branches[0].Branch, c.commit);
    EXPECT_EQ(CountOf(direct, c.id), c.count) << c.name;
    EXPECT_TRUE(driver->InDoubtTransactions(fPrefix).empty()) << c.name;
    EXPECT_TRUE(Recovered(direct).empty()) << c.name;
  }
}

TEST_F(MySQLRecovery, AFreedBranchStaysInDoubtOnlyOnceItIsPrepared) {
  const struct {
    bool prepare;
    int32_t id;
    const char* count;  // after every listed branch is committed
  } cases[] = {{true, 1, "1"}, {false, 2, "0"}};
  TDirectConnection direct(fServer, fDatabase);
  for (const auto& c : cases) {
    Branch(Driver(), GlobalID(c.prepare ? "prepared" : "started"), c.id, c.prepare);  // the driver lives on
    const Ref<TDataDriver> recovering = NewDriver(fDatabase);
    const std::vector<TInDoubtBranch> branches = recovering->InDoubtTransactions(fPrefix);
    EXPECT_EQ(branches.size(), c.prepare ? 1u : 0u);
    for (const TInDoubtBranch& branch : branches) recovering->ResolveInDoubtTransaction(branch.Branch, true);
    EXPECT_EQ(CountOf(direct, c.id), c.count) << c.prepare;
    // The driver let go of the branch's session and goes on working.
    Sql("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", c.id + 10}}));
    EXPECT_EQ(CountOf(direct, c.id + 10), "1") << c.prepare;
  }
}

TEST_F(MySQLRecovery, ABranchTextInDoubtTransactionsCannotHaveNamedIsRefusedBeforeTheDatabase) {
  // The driver never connected: only the check can answer.
  TRawDriver invalid(fServer, fDatabase, fServer.Password + "wrong");
  ASSERT_FALSE(invalid.info.Valid);
  const auto resolve = reinterpret_cast<TResolveInDoubtTransactionFunc>(
      ::dlsym(invalid.library, "ResolveInDoubtTransaction"));
  ASSERT_NE(resolve, nullptr);
  const std::string longPart(130, 'a');
  for (const std::string& branch :
       {std::string(""), std::string("1"), std::string("1."), std::string("1.6b7a"), std::string("1.6b7a.62.63"),
        std::string("x.6b7a.62"), std::string("-1.6b7a.62"), std::string("+1.6b7a.62"), std::string(" 1.6b7a.62"),
        std::string("1.6g7a.62"), std::string("1.6b7.62"), std::string("1..62"), std::string("2147483648.6b.62"),
        std::string("1.6b'; DROP TABLE T; --.62"), std::string("1.6b7a.62' OR '1"), "1." + longPart + ".62",
        "1.6b." + longPart}) {
    PWideChar text = nullptr;
    const std::u16string wide = Utf8ToUtf16(branch);
    EXPECT_FALSE(resolve(invalid.handle, wide.c_str(), true, &text)) << branch;
    EXPECT_EQ(Text(text), "\"" + branch + "\" names no XA branch of a MySQL database");
  }
  // A well-formed branch the server does not know is the server's to refuse.
  try {
    Driver()->ResolveInDoubtTransaction("1." + Hex(GlobalID("unknown")) + ".62", true);
    ADD_FAILURE() << "resolved an unknown branch";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("XAER_NOTA"), std::string::npos) << e.what();
  }
}

TEST_F(MySQLRecovery, AKilledConnectionIsMadeAgainAndNeverReportsAnUnfinishedCommit) {
  TDirectConnection direct(fServer, fDatabase);
  // The driver's connection, seen through `transaction`.
  const auto kill = [&direct](const Ref<IDataDriverTransaction>& transaction) {
    direct.Execute("KILL CONNECTION " +
                   transaction->ExecuteSQL("SELECT CONNECTION_ID()", nullptr)->GetValue(0, 0).AsString());
  };
  kill(Transaction());
  {
    const Ref<IDataDriverTransaction> transaction = Transaction();
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (1)", nullptr);
    transaction->Commit();
  }
  EXPECT_EQ(CountOf(direct, 1), "1");
  EXPECT_FALSE(Driver()->ConnectionLost());

  // Killed in the middle of a transaction: its commit fails.
  {
    const Ref<IDataDriverTransaction> transaction = Transaction();
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (2)", nullptr);
    kill(transaction);
    EXPECT_THROW(transaction->Commit(), EServerError);
  }
  EXPECT_TRUE(Driver()->ConnectionLost());
  EXPECT_EQ(CountOf(direct, 2), "0");
  Sql("INSERT INTO T (ID) VALUES (3)");
  EXPECT_EQ(CountOf(direct, 3), "1");
  EXPECT_FALSE(Driver()->ConnectionLost());
}

// A select outside a started transaction runs in the connection's own
// auto-commit, with no start that would notice a lost connection first: a
// connection killed since its last use is made again and the select runs
// once more on it.
TEST_F(MySQLRecovery, AReadOnItsOwnRunsAgainOnANewConnectionAfterAKill) {
  TDirectConnection direct(fServer, fDatabase);
  Sql("INSERT INTO T (ID) VALUES (7)");
  const Ref<IDataDriverTransaction> reader = Transaction();
  const auto read = [&reader] {
    return reader->ExecuteRead("SELECT COUNT(*) FROM T WHERE ID = 7", nullptr, nullptr)->GetValue(0, 0).AsString();
  };
  EXPECT_EQ(read(), "1");
  direct.Execute("KILL CONNECTION " +
                 reader->ExecuteRead("SELECT CONNECTION_ID()", nullptr, nullptr)->GetValue(0, 0).AsString());
  EXPECT_EQ(read(), "1");
  EXPECT_FALSE(Driver()->ConnectionLost());
  EXPECT_FALSE(reader->InTransaction());
}

TEST_F(MySQLRecovery, AfterACrashStartFailsUntilTheServerIsBackAndThePreparedBranchSurvives) {
  TPrivateMariaDB server(kz::testing::PrivateTestRoot() + "crashing-mariadb");
  const TServer& target = server.Server();
  ASSERT_FALSE(target.Host.empty()) << "the private MariaDB server did not start:\n" << server.Log();
  const std::string database = UniqueDatabase("crash");
  const Ref<TDataDriver> driver =
      New<TDataDriver>(kDriverName, database, target.Host, target.User, target.Password, "UTF8", true, 1, "", nullptr);
  driver->AcquireTransaction(nullptr)->ExecuteDDL("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB",
                                                  nullptr);
  const auto insert = [&driver](int32_t id) {
    const Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
    transaction->Start();
    transaction->ExecuteSQL("INSERT INTO T (ID) VALUES (:ID)", Parameters({{"ID", id}}));
    transaction->Commit();
  };
  Branch(driver, GlobalID("crash"), 1, true);

  ASSERT_TRUE(server.Crash());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      insert(2);
      ADD_FAILURE() << "started on a crashed server";
    } catch (const EServerError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("The connection to the MySQL database " + database + " is lost"), std::string::npos)
          << text;
    }
    EXPECT_TRUE(driver->ConnectionLost()) << attempt;
  }

  ASSERT_TRUE(server.Restart());
  insert(3);
  EXPECT_FALSE(driver->ConnectionLost());
  const std::vector<TInDoubtBranch> branches = driver->InDoubtTransactions(fPrefix);
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].GlobalID, GlobalID("crash"));
  driver->ResolveInDoubtTransaction(branches[0].Branch, true);
  TDirectConnection direct(target, database);
  EXPECT_EQ(direct.Rows("SELECT ID FROM T ORDER BY ID"), (std::vector<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace kz::mysql_test
