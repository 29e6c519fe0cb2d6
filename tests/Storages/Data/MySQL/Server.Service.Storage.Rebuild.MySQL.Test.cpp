// The verification and rebuild of class tables and the class dependencies
// on MariaDB databases, one database per storage, dropped at the end of
// each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/SchemaRebuildTests.h"

namespace kz::mysql_test {
namespace {

class SchemaRebuildOnMySQLTest : public TServiceOnMySQLTest<testing::TSchemaRebuildTests> {
 protected:
  SchemaRebuildOnMySQLTest() : TServiceOnMySQLTest("rebuild") {}
};

KZ_SCHEMA_REBUILD_TESTS(SchemaRebuildOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
