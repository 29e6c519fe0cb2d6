// The storage service's tests on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/StorageServiceTests.h"

namespace kz::mysql_test {
namespace {

class StorageServiceOnMySQLTest : public ::testing::Test, public testing::TStorageServiceTests {
 protected:
  void SetUp() override {
    UseFixtureServer(fServer);
    ASSERT_NO_FATAL_FAILURE();
    Open([this](const std::string& name) {
      fDatabases.push_back(UniqueDatabase("stor"));
      return NewStorage(name, kDriverName, fDatabases.back(), fServer.Host, fServer.User, fServer.Password);
    });
  }
  void TearDown() override {
    Close();
    if (fServer.Host.empty()) return;
    TDirectConnection connection(fServer, "");
    for (const std::string& database : fDatabases) connection.Execute("DROP DATABASE IF EXISTS `" + database + "`");
  }

  TServer fServer;
  std::vector<std::string> fDatabases;
};

KZ_STORAGE_SERVICE_TESTS(StorageServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
