// The generator service on MariaDB databases, one database per storage,
// dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/GeneratorServiceTests.h"

namespace kz::mysql_test {
namespace {

class GeneratorOnMySQLTest : public TServiceOnMySQLTest<testing::TGeneratorServiceTests> {
 protected:
  GeneratorOnMySQLTest() : TServiceOnMySQLTest("generator") {}
};

KZ_GENERATOR_SERVICE_TESTS(GeneratorOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
