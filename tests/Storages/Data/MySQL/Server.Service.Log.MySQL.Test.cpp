// The change log on MariaDB databases, one database per storage, dropped at
// the end of each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/LogServiceTests.h"

namespace kz::mysql_test {
namespace {

class LogServiceOnMySQLTest : public ::testing::Test, public testing::TLogServiceTests {
 protected:
  void SetUp() override {
    UseFixtureServer(fServer);
    ASSERT_NO_FATAL_FAILURE();
    Open([this](const std::string& name) {
      fDatabases.push_back(UniqueDatabase("log"));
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

KZ_LOG_SERVICE_TESTS(LogServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
