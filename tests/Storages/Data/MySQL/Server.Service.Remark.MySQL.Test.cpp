// The remark service on MariaDB databases, one database per storage,
// dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/RemarkServiceTests.h"

namespace kz::mysql_test {
namespace {

class RemarkOnMySQLTest : public TServiceOnMySQLTest<testing::TRemarkServiceTests> {
 protected:
  RemarkOnMySQLTest() : TServiceOnMySQLTest("remark") {}
};

KZ_REMARK_SERVICE_TESTS(RemarkOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
