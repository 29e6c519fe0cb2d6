// The change log on MariaDB databases, one database per storage, dropped at
// the end of each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/LogServiceTests.h"

namespace kz::mysql_test {
namespace {

class LogServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TLogServiceTests> {
 protected:
  LogServiceOnMySQLTest() : TServiceOnMySQLTest("log") {}
};

KZ_LOG_SERVICE_TESTS(LogServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
