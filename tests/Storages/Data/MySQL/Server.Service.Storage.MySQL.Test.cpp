// The storage service's tests on MariaDB databases, one database per
// storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MySQLTestSupport.h"
#include "Support/StorageServiceTests.h"

namespace kz::mysql_test {
namespace {

class StorageServiceOnMySQLTest : public TServiceOnMySQLTest<testing::TStorageServiceTests> {
 protected:
  StorageServiceOnMySQLTest() : TServiceOnMySQLTest("stor") {}
};

KZ_STORAGE_SERVICE_TESTS(StorageServiceOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
