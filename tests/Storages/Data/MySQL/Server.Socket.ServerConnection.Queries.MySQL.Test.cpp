// The free-query requests of the record family on MariaDB databases, one
// database per storage, dropped at the end of each test.
#include <gtest/gtest.h>

#include "Communication/QueryRequestTests.h"
#include "MySQLTestSupport.h"

namespace kz::mysql_test {
namespace {

class QueryRequestsOnMySQLTest : public TServiceOnMySQLTest<testing::TQueryRequestTests> {
 protected:
  QueryRequestsOnMySQLTest() : TServiceOnMySQLTest("query") {}
};

TEST_F(QueryRequestsOnMySQLTest, SystemAndUnregisteredTablesAreRefusedToPlainUsersBeforeAnyStatement) {
  SystemAndUnregisteredTablesAreRefused();
}
TEST_F(QueryRequestsOnMySQLTest, SecurityOffInTheTextCountsOnlyForAdministrators) {
  SecurityOffCountsOnlyForAdministrators();
}
TEST_F(QueryRequestsOnMySQLTest, AWriteReachingARecordThatDeniesTheRightChangesNothing) {
  ADeniedRecordStopsTheWrite();
}

}  // namespace
}  // namespace kz::mysql_test
