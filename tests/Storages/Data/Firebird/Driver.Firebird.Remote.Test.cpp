// The driver against a real Firebird server on 127.0.0.1: the throwaway
// server that scripts/firebird-test-server.sh starts for the CTest fixture
// firebird_server, in the folder KZ_FIREBIRD_SERVER_DIR.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FirebirdTestSupport.h"

namespace kz::firebird_test {
namespace {

namespace fs = std::filesystem;

// ReadServer fills all three members from the files of the running server; Host is derived from
// Port and not stored in a file of its own.
struct TServer {
  std::string Host;  // "127.0.0.1:<port>", as a storage names it
  std::string Port;
  std::string Password;
};

// Fails the current test when the server's files are missing.
bool ReadServer(TServer& server) {
  const std::string dir = KZ_FIREBIRD_SERVER_DIR;
  // Reads the first word of a file, so a newline after the port or password does not end up in the
  // value. An empty file fails like a missing one.
  const auto read = [&dir](const char* name, std::string& value) {
    std::ifstream in(dir + "/" + name);
    if (in >> value) return true;
    // ADD_FAILURE marks the test failed but lets the function go on and return false; a fatal
    // assertion could not be used here, since the function returns a value.
    ADD_FAILURE() << "No Firebird test server: " << dir << "/" << name
                  << " is missing. Start one with: scripts/firebird-test-server.sh start " << dir;
    return false;
  };
  // The reads stop at the first missing file, so one stopped server gives one message and not two.
  if (!read("port", server.Port) || !read("password", server.Password)) return false;
  server.Host = "127.0.0.1:" + server.Port;
  return true;
}

constexpr const char* kTable = "create table T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));";

// Creates a database holding the table T through the server's own client
// tool. The SQL, password included, goes through a pipe, never onto a
// command line.
::testing::AssertionResult CreateDatabase(const TServer& server, const std::string& path) {
  // With -b the tool stops at the first failing statement and shows the failure in its exit
  // status. Only its standard output is dropped; error messages still reach the test log.
  FILE* isql = ::popen("isql-fb -q -b > /dev/null", "w");
  if (!isql) return ::testing::AssertionFailure() << "cannot run isql-fb";
  // The tool wants host/port:path, unlike the host:port form the driver gets. Path and password
  // stand inside SQL literals, so neither may hold a single quote.
  const std::string script = "create database '127.0.0.1/" + server.Port + ":" + path + "' user 'SYSDBA' password '" +
                             server.Password + "' default character set UTF8;\n" + kTable + "\ncommit;\n";
  std::fputs(script.c_str(), isql);
  // pclose waits until the tool has ended, so the check for the file below sees the finished work.
  const int status = ::pclose(isql);
  // The server runs on this machine, so the file it creates can be looked up locally under the
  // same path.
  if (status != 0 || !fs::exists(path))
    return ::testing::AssertionFailure() << "isql-fb could not create " << path << " (status " << status << ")";
  return ::testing::AssertionSuccess();
}

// Equality and the stream operator let EXPECT_EQ compare whole row lists and print a mismatch as
// "7/Grüße" instead of raw bytes.
struct TRow {
  int32_t ID = 0;
  std::string Name;
  bool operator==(const TRow&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const TRow& row) { return out << row.ID << "/" << row.Name; }
};

class FirebirdRemote : public TEmbeddedTest {
 protected:
  // A fatal failure here keeps the test body from running, so no test starts with an empty host or
  // password.
  void SetUp() override {
    TEmbeddedTest::SetUp();
    ASSERT_TRUE(ReadServer(fServer));
  }

  // Host and password can be replaced one at a time, which the tests of refused connections need;
  // the user stays SYSDBA.
  Ref<TDataDriver> RemoteDriver(const std::string& database, const std::string& host, const std::string& password) {
    return New<TDataDriver>(kDriverName, database, host, "SYSDBA", password, "UTF8", true, 1, "", nullptr);
  }
  Ref<TDataDriver> RemoteDriver(const std::string& database) {
    return RemoteDriver(database, fServer.Host, fServer.Password);
  }

  // Does not commit: the row's fate is left to the transaction the caller passed in.
  static void Insert(const Ref<IDataDriverTransaction>& transaction, const TRow& row) {
    transaction->ExecuteSQL("insert into T (ID, NAME) values (:ID, :NAME)",
                            Parameters({{"ID", row.ID}, {"NAME", Variant(row.Name)}}));
  }
  // Reads inside the given transaction, so its own uncommitted rows are included. The sort by ID
  // gives the lists a fixed order to compare with.
  static std::vector<TRow> Rows(const Ref<IDataDriverTransaction>& transaction) {
    const Ref<IData> data = transaction->ExecuteSQL("select ID, NAME from T order by ID", nullptr);
    std::vector<TRow> rows;
    for (int32_t r = 0; r < data->GetRecordsCount(); ++r)
      rows.push_back({data->GetValue(r, 0).AsInteger(), VarToStr(data->GetValue(r, 1))});
    return rows;
  }
  // What a connection of its own sees.
  std::vector<TRow> CommittedRows(const std::string& database) { return Rows(Transaction(RemoteDriver(database))); }

  TServer fServer;
};

TEST_F(FirebirdRemote, HostWithPortReachesAnExistingDatabase) {
  const std::string database = PathOf("remote.fdb");
  ASSERT_TRUE(CreateDatabase(fServer, database));

  const Ref<TDataDriver> driver = RemoteDriver(database);
  ASSERT_TRUE(driver->Valid()) << driver->Error();
  EXPECT_EQ(driver->Error(), "");
  // The row is read twice: by the writer before its commit, then over a new connection after it.
  // Only the second read shows that the commit reached the database.
  const Ref<IDataDriverTransaction> writer = Transaction(driver);
  writer->Start();
  // Two of the five letters take two bytes in UTF-8, seven bytes in all, so a wrong character set
  // on the way would change the text.
  Insert(writer, {7, "Grüße"});
  EXPECT_EQ(Rows(writer), (std::vector<TRow>{{7, "Grüße"}}));
  writer->Commit();
  EXPECT_EQ(CommittedRows(database), (std::vector<TRow>{{7, "Grüße"}}));
}

TEST_F(FirebirdRemote, UnusableConnectionsLeaveTheDriverInvalid) {
  const std::string database = PathOf("remote.fdb");
  ASSERT_TRUE(CreateDatabase(fServer, database));
  // Each case differs from a working connection in one value only, so a refusal can be put down to
  // that value.
  const struct {
    const char* what;
    std::string path, host, password;
  } cases[] = {
      {"wrong password", database, fServer.Host, fServer.Password + "x"},
      // On a server a missing file is a typo, never a database to create.
      {"mistyped path", PathOf("remote.fbd"), fServer.Host, fServer.Password},
      {"port without a server", database, "127.0.0.1:1", fServer.Password},
  };
  for (const auto& c : cases) {
    const Ref<TDataDriver> driver = RemoteDriver(c.path, c.host, c.password);
    EXPECT_FALSE(driver->Valid()) << c.what;
    EXPECT_NE(driver->Error(), "") << c.what;
  }
  // Covers the mistyped path: being invalid is not enough, the driver must not have left a new
  // file there either.
  EXPECT_FALSE(fs::exists(PathOf("remote.fbd")));
}

// Both branches are prepared before either is finished, as the server does
// for a transaction over two storages.
TEST_F(FirebirdRemote, TwoPhaseCommitOverTwoDatabases) {
  const struct {
    const char* what;
    bool commit;
    std::vector<TRow> wantFirst, wantSecond;
  } cases[] = {
      {"commit", true, {{1, "first"}}, {{2, "second"}}},
      {"rollback", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case name is part of the file name, as in commit-1.fdb and rollback-1.fdb, so the
    // rollback case does not find rows of the commit case.
    const std::string first = PathOf(std::string(c.what) + "-1.fdb");
    const std::string second = PathOf(std::string(c.what) + "-2.fdb");
    ASSERT_TRUE(CreateDatabase(fServer, first));
    ASSERT_TRUE(CreateDatabase(fServer, second));
    {
      // The inner block ends both references before the rows are counted over new connections.
      const Ref<IDataDriverTransaction> one = Transaction(RemoteDriver(first));
      const Ref<IDataDriverTransaction> two = Transaction(RemoteDriver(second));
      one->Start();
      two->Start();
      Insert(one, {1, "first"});
      Insert(two, {2, "second"});
      // From here both branches have voted and only the second phase is open. The rollback case
      // shows that a prepared branch can still be undone, leaving both tables empty.
      one->TryCommit();
      two->TryCommit();
      if (c.commit) {
        one->Commit();
        two->Commit();
      } else {
        one->Rollback();
        two->Rollback();
      }
    }
    EXPECT_EQ(CommittedRows(first), c.wantFirst);
    EXPECT_EQ(CommittedRows(second), c.wantSecond);
  }
}

}  // namespace
}  // namespace kz::firebird_test
