// One server transaction over an embedded Firebird database and a MariaDB
// database: both storages end together, in two phases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Server.Transaction.h"
#include "Support/EmbeddedFirebird.h"
#include "Support/FakeServer.h"

namespace kz::mysql_test {
namespace {

// Runs one session transaction over an embedded Firebird file and a MariaDB database and checks
// that both end the same way. The setup opens one storage per engine and creates the same table T
// in each. The test then inserts a row into both through the shared transaction, ends it, and
// reads each table back through a newly acquired one.
class ServerTransactionOnFirebirdAndMySQL : public TMySQLTest {
 protected:
  void SetUp() override {
    TMySQLTest::SetUp();
    ASSERT_NO_FATAL_FAILURE();
    fFirebird.SetUp();
    ASSERT_NO_FATAL_FAILURE();
    fFirebirdStorage = NewStorage("FB", "korvella.firebird", fFirebird.Path("one.fdb"), "", "SYSDBA", "masterkey");
    fMySQLStorage = NewStorage("MY", kDriverName, fDatabase, fServer.Host, fServer.User, fServer.Password);
    for (const Ref<IStorage>& storage : {fFirebirdStorage, fMySQLStorage})
      Supports<IServerDataStorage>(storage->GetDataStorage())
          ->AcquireTransaction(nullptr)
          ->ExecuteDDL("create table T (ID integer not null primary key, V varchar(20))", nullptr);
  }
  void TearDown() override {
    // Both storages are released before the Firebird file and the MariaDB database under them are
    // removed.
    fFirebirdStorage = nullptr;
    fMySQLStorage = nullptr;
    fFirebird.TearDown();
    TMySQLTest::TearDown();
  }

  std::string Count(const Ref<IStorage>& storage) {
    const Ref<IData> count = fServerObject->fSession->AcquireTransaction()->ExecuteSQL(
        {storage}, "select count(*) as N from T", std::vector<TParameterRec>{});
    // A missing result becomes "none", which can match neither "0" nor "1".
    return count ? VarToStr(count->GetValue(0, 0)) : "none";
  }

  testing::TEmbeddedFirebirdSide fFirebird;
  Ref<testing::FakeServer> fServerObject = New<testing::FakeServer>();
  Ref<IStorage> fFirebirdStorage;
  Ref<IStorage> fMySQLStorage;
};

TEST_F(ServerTransactionOnFirebirdAndMySQL, CommitWritesBothAndRollbackNeither) {
  // The rollback round has to come first: both rounds insert ID 1, so a row committed earlier
  // would violate the primary key in the next round.
  for (const bool commit : {false, true}) {
    const Ref<ITransaction> transaction = fServerObject->fSession->AcquireTransaction();
    transaction->Start();
    for (const Ref<IStorage>& storage : {fFirebirdStorage, fMySQLStorage})
      transaction->ExecuteSQL({storage}, "insert into T (ID, V) values (:ID, :V)",
                              std::vector<TParameterRec>{{"ID", Variant(int32_t(1))}, {"V", Variant("both")}});
    if (commit)
      transaction->Commit();
    else
      transaction->Rollback();
    const std::string want = commit ? "1" : "0";
    EXPECT_EQ(Count(fFirebirdStorage), want) << "Firebird, commit " << commit;
    EXPECT_EQ(Count(fMySQLStorage), want) << "MariaDB, commit " << commit;
  }
  // fServerObject outlives TearDown, so its session's transactions are dropped here, while the
  // storages they ran on still exist.
  fServerObject->fSession->fTransactions->Clear();
}

}  // namespace
}  // namespace kz::mysql_test
