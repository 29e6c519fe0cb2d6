// The generator service on embedded Firebird databases, one file per storage.
#include "../Support/GeneratorServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class GeneratorOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TGeneratorServiceTests> {};

KZ_GENERATOR_SERVICE_TESTS(GeneratorOnFirebirdTest)

}  // namespace
}  // namespace kz
