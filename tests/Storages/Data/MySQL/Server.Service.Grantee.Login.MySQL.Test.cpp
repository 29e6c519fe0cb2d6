// The grantee login on MariaDB databases, with AUTHENTICATE_GRANTEE from
// the MariaDB installation script.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/GranteeLoginTests.h"

namespace kz::mysql_test {
namespace {

class GranteeLoginOnMySQLTest : public TServiceOnMySQLTest<testing::TGranteeLoginTests> {
 protected:
  GranteeLoginOnMySQLTest() : TServiceOnMySQLTest("login") {}
};

KZ_GRANTEE_LOGIN_TESTS(GranteeLoginOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
