// The grantee service's tests on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/GranteeServiceTests.h"

namespace kz::mysql_test {
namespace {

class GranteeServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TGranteeServiceTests> {
 protected:
  GranteeServiceOnMySQLTest() : TServiceOnMySQLTest("gran") {}
};

KZ_GRANTEE_SERVICE_TESTS(GranteeServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
