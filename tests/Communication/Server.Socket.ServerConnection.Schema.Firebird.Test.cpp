// The schema requests on embedded Firebird.
#include <gtest/gtest.h>

#include "../Support/ServiceOnFirebird.h"
#include "SchemaRequestTests.h"

namespace kz {
namespace {

// Runs the shared schema request checks on embedded Firebird. Each test is one call of a check
// inherited from TSchemaRequestTests, which holds the steps and expectations, so a check added
// there runs on this database once a test here calls it.
class SchemaRequestsOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TSchemaRequestTests> {};

TEST_F(SchemaRequestsOnFirebirdTest, ReadAnswersTheStoredSchemaOfAnAttachedStorageOnly) { ReadAnswersTheStoredSchema(); }
TEST_F(SchemaRequestsOnFirebirdTest, ADeveloperWritesTheSchemaAndTheWriteIsLogged) { ADeveloperWritesTheSchema(); }
TEST_F(SchemaRequestsOnFirebirdTest, PlainUsersAreRefusedAllThreeBeforeAnyKeyIsRead) {
  PlainUsersAreRefusedBeforeAnyKey();
}
TEST_F(SchemaRequestsOnFirebirdTest, DDLForARegisteredStorageOnlyAnswersText) {
  DDLOfARegisteredStorageChangesNothing();
}
TEST_F(SchemaRequestsOnFirebirdTest, AColumnNameThatIsNoIdentifierIsRefusedBeforeAnyDDL) {
  AnIdentifierThatIsNoNameIsRefused();
}

}  // namespace
}  // namespace kz
