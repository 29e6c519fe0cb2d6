// The verification and rebuild of class tables and the class dependencies
// on embedded Firebird databases, one file per storage.
#include "../Support/SchemaRebuildTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class SchemaRebuildOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TSchemaRebuildTests> {};

KZ_SCHEMA_REBUILD_TESTS(SchemaRebuildOnFirebirdTest)

}  // namespace
}  // namespace kz
