// The storage rows and class attachments on MariaDB: the system storage and
// every added storage a database of its own on the same throwaway server,
// dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/StorageAdminTests.h"

namespace kz::mysql_test {
namespace {

class StorageAdminOnMySQLTest : public TServiceOnMySQLTest<testing::TStorageAdminTests> {
 protected:
  StorageAdminOnMySQLTest() : TServiceOnMySQLTest("stad") {}
};

KZ_STORAGE_ADMIN_TESTS(StorageAdminOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
