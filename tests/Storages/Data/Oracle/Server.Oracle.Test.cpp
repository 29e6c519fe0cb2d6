// The server's own driver classes over the Oracle driver library of this
// build (and the fake ODPI-C library under it): one pooling driver instance
// serving several transactions at once, each on a session and branch of its
// own, and rows read into the server's data sets.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "OracleTestSupport.h"
#include "Server.Storage.DataDriver.h"

namespace kz::oracle_test {
namespace {

// Puts the driver library where the server looks for drivers and works it through TDataDriver,
// with the fake ODPI-C library answering below. One test scripts a query, runs three transactions
// on threads that wait for each other, and then reads the fake's journal and counts to see which
// sessions and branches were used. The other makes context creation fail and looks at the driver
// the server gets. Scripts and modes go in after SetUp, whose reset would drop them, and before
// the driver call they are to affect.
constexpr const char* kDriverName = "korvella.oracle";

class OracleServerDriver : public TOracleTest {
 protected:
  void SetUp() override {
    TOracleTest::SetUp();
    namespace fs = std::filesystem;
    std::error_code ignored;
    // The file name is appended to this text as it is, so the folder has to end in a separator;
    // the result is <folder>korvella.oracle.so.
    const std::string folder = Environment().StorageDriverDir();
    fs::create_directories(folder, ignored);
    const fs::path installed = folder + kDriverName + ".so";
    // This overload of create_symlink throws when the path exists, and a link made for an earlier
    // test is still there, so it is made only when missing.
    if (!fs::exists(installed, ignored)) fs::create_symlink(KZ_ORACLE_DRIVER_LIBRARY, installed);
  }

  static Ref<TDataDriver> NewDriver(int32_t poolSize) {
    return New<TDataDriver>(kDriverName, "ORCLPDB1", "127.0.0.1:1521", "KZ_APP", "s3cret", "UTF8", true, poolSize,
                            "", nullptr);
  }
};

TEST_F(OracleServerDriver, OneInstanceRunsSeveralTransactionsAtOnce) {
  fake::TFakeStatement rows;
  rows.Columns = {{"ID", odpi::DPI_ORACLE_TYPE_NUMBER, odpi::DPI_NATIVE_TYPE_DOUBLE, 0, 0, 10, 0},
                  {"NAME", odpi::DPI_ORACLE_TYPE_VARCHAR, odpi::DPI_NATIVE_TYPE_BYTES, 40, 40}};
  rows.Rows = {{fake::TFakeValue::Double(1), fake::TFakeValue::Text("Ann")},
               {fake::TFakeValue::Double(2), fake::TFakeValue::Null()}};
  fake::Script("select ID, NAME from T", rows);

  // Also the pool size: all three transactions are held open together, so a smaller pool would
  // leave one waiting for a session until the others time out.
  constexpr int kTransactions = 3;
  const Ref<TDataDriver> driver = NewDriver(kTransactions);
  ASSERT_TRUE(driver->Valid()) << driver->Error();
  EXPECT_TRUE(driver->PoolConnections());
  EXPECT_EQ(driver->Kind(), "Oracle");
  fake::ClearJournal();

  // Every transaction holds its branch open until all of them have one:
  // with a driver that ran one transaction at a time this would time out.
  std::mutex lock;
  std::condition_variable changed;
  int open = 0;
  // One slot per thread, so writing needs no lock; the main thread reads them only after the
  // joins.
  std::vector<std::string> failures(kTransactions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTransactions; ++i) {
    threads.emplace_back([&, i] {
      try {
        const Ref<IDataDriverTransaction> transaction = driver->AcquireTransaction(nullptr);
        transaction->Start();
        const Ref<IData> data = transaction->ExecuteSQL("select ID, NAME from T", nullptr);
        if (data->GetRecordsCount() != 2 || VarToStr(data->GetValue(0, 1)) != "Ann" ||
            !VarToStr(data->GetValue(1, 1)).empty() || data->GetValue(1, 0).AsDouble() != 2)
          failures[i] = "rows read wrongly";
        {
          std::unique_lock<std::mutex> guard(lock);
          ++open;
          changed.notify_all();
          // The predicate is tested before waiting, so the thread that raises the count to 3
          // passes at once and an earlier notification is not lost. After a timeout the thread
          // still goes on to commit.
          if (!changed.wait_for(guard, std::chrono::seconds(5), [&] { return open == kTransactions; }))
            failures[i] = "the transactions did not run at once";
        }
        transaction->Commit();
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  std::set<std::string> sessions, branches;
  for (const std::string& line : JournalLines("dpiConn_tpcBegin ")) {
    // Cuts "dpiConn_tpcBegin session=2 format=..." down to "dpiConn_tpcBegin session=2"; the next
    // line keeps the part from " gtrid=" on. Sets drop duplicates, so three entries in each mean
    // that no session or branch was shared.
    sessions.insert(line.substr(0, line.find(" format=")));
    branches.insert(line.substr(line.find(" gtrid=")));
  }
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kTransactions));
  EXPECT_EQ(branches.size(), static_cast<std::size_t>(kTransactions));
  EXPECT_EQ(JournalLines("dpiConn_tpcCommit ").size(), static_cast<std::size_t>(kTransactions));
  EXPECT_EQ(fake::Counts().OpenBranches, 0);
  EXPECT_EQ(fake::Counts().SessionsInUse, 0);
  EXPECT_EQ(fake::Counts().Statements, 0);
}

TEST_F(OracleServerDriver, WithoutClientLibrariesTheServerReportsTheDriverInvalid) {
  fake::SetNoClient(true);
  const Ref<TDataDriver> driver = NewDriver(2);
  EXPECT_FALSE(driver->Valid());
  EXPECT_NE(driver->Error().find("DPI-1047"), std::string::npos) << driver->Error();
  // Constructing the driver over a failing library does not throw; the exception comes only from
  // this check.
  EXPECT_THROW(driver->CheckDriver(), EServerError);
}

}  // namespace
}  // namespace kz::oracle_test
