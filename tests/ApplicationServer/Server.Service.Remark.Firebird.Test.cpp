// The remark service on embedded Firebird databases, one file per storage.
#include "../Support/RemarkServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class RemarkOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TRemarkServiceTests> {};

KZ_REMARK_SERVICE_TESTS(RemarkOnFirebirdTest)

}  // namespace
}  // namespace kz
