// The grantee service's tests over storages of both kinds in one server:
// the system storage and a second replica are embedded Firebird files, the
// third replica is a MariaDB database, so every grantee write ends in both
// engines in one two-phase transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/EmbeddedFirebird.h"
#include "Support/FirebirdStorage.h"
#include "Support/GranteeServiceTests.h"

namespace kz::mysql_test {
namespace {

class GranteeServiceOnFirebirdAndMySQLTest : public ::testing::Test, public testing::TGranteeServiceTests {
 protected:
  void SetUp() override {
    UseFixtureServer(fServer);
    ASSERT_NO_FATAL_FAILURE();
    fFirebird.SetUp();
    ASSERT_NO_FATAL_FAILURE();
    Open([this](const std::string& name) {
      if (name != "THIRD") return testing::NewEmbeddedFirebirdStorage(name, fFirebird.Path(name + ".fdb"));
      fDatabases.push_back(UniqueDatabase("granmix"));
      return NewStorage(name, kDriverName, fDatabases.back(), fServer.Host, fServer.User, fServer.Password);
    });
  }
  void TearDown() override {
    Close();
    fFirebird.TearDown();
    if (fServer.Host.empty()) return;
    TDirectConnection connection(fServer, "");
    for (const std::string& database : fDatabases) connection.Execute("DROP DATABASE IF EXISTS `" + database + "`");
  }

  testing::TEmbeddedFirebirdSide fFirebird;
  TServer fServer;
  std::vector<std::string> fDatabases;
};

KZ_GRANTEE_SERVICE_TESTS(GranteeServiceOnFirebirdAndMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
