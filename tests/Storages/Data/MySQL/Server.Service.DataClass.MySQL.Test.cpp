// The data-class service's tests on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/DataClassServiceTests.h"

namespace kz::mysql_test {
namespace {

class DataClassServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TDataClassServiceTests> {
 protected:
  DataClassServiceOnMySQLTest() : TServiceOnMySQLTest("dcls") {}
};

KZ_DATA_CLASS_SERVICE_TESTS(DataClassServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
