// The change log on embedded Firebird databases, one file per storage.
#include "../Support/LogServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class LogServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TLogServiceTests> {};

KZ_LOG_SERVICE_TESTS(LogServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
