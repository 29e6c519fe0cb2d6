// The schema requests on MariaDB databases, one database per storage,
// dropped at the end of each test.
#include <gtest/gtest.h>

#include "Communication/SchemaRequestTests.h"
#include "MySQLTestSupport.h"

namespace kz::mysql_test {
namespace {

class SchemaRequestsOnMySQLTest : public TServiceOnMySQLTest<testing::TSchemaRequestTests> {
 protected:
  SchemaRequestsOnMySQLTest() : TServiceOnMySQLTest("schreq") {}
};

TEST_F(SchemaRequestsOnMySQLTest, ReadAnswersTheStoredSchemaOfAnAttachedStorageOnly) { ReadAnswersTheStoredSchema(); }
TEST_F(SchemaRequestsOnMySQLTest, ADeveloperWritesTheSchemaAndTheWriteIsLogged) { ADeveloperWritesTheSchema(); }
TEST_F(SchemaRequestsOnMySQLTest, PlainUsersAreRefusedAllThreeBeforeAnyKeyIsRead) {
  PlainUsersAreRefusedBeforeAnyKey();
}
TEST_F(SchemaRequestsOnMySQLTest, DDLForARegisteredStorageOnlyAnswersText) { DDLOfARegisteredStorageChangesNothing(); }
TEST_F(SchemaRequestsOnMySQLTest, AColumnNameThatIsNoIdentifierIsRefusedBeforeAnyDDL) {
  AnIdentifierThatIsNoNameIsRefused();
}

}  // namespace
}  // namespace kz::mysql_test
