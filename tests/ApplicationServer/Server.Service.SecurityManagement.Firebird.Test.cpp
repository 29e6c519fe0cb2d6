// The security management service and the session's rights facade on
// embedded Firebird: a class on two database files, writes to both, reads
// from the primary.
#include "../Support/SecurityManagementTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class SecurityManagementOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TSecurityManagementTests> {};

KZ_SECURITY_MANAGEMENT_TESTS(SecurityManagementOnFirebirdTest)

}  // namespace
}  // namespace kz
