// The record service's reading tests on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/DataServiceTests.h"

namespace kz::mysql_test {
namespace {

class DataServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TDataServiceTests> {
 protected:
  DataServiceOnMySQLTest() : TServiceOnMySQLTest("svc") {}
};

KZ_DATA_SERVICE_TESTS(DataServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
