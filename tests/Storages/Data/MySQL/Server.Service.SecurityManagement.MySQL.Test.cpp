// The security management service and the session's rights facade on
// MariaDB databases, one database per storage, dropped at the end of each
// test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/SecurityManagementTests.h"

namespace kz::mysql_test {
namespace {

class SecurityManagementOnMySQLTest : public TServiceOnMySQLTest<testing::TSecurityManagementTests> {
 protected:
  SecurityManagementOnMySQLTest() : TServiceOnMySQLTest("sec") {}
};

KZ_SECURITY_MANAGEMENT_TESTS(SecurityManagementOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
