// The record service's writes on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/DataWriteTests.h"

namespace kz::mysql_test {
namespace {

class DataWriteOnMySQLTest : public TServiceOnMySQLTest<testing::TDataWriteTests> {
 protected:
  DataWriteOnMySQLTest() : TServiceOnMySQLTest("write") {}
};

KZ_DATA_WRITE_TESTS(DataWriteOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
