// The grantee service on embedded Firebird: the system storage and two
// more replicating grantees, one database file each.
#include "../Support/GranteeServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class GranteeServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TGranteeServiceTests> {};

KZ_GRANTEE_SERVICE_TESTS(GranteeServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
