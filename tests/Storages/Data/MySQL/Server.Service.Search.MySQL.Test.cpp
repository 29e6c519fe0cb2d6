// The saved-search service on MariaDB databases, one database per storage,
// dropped at the end of each test.
#include <gtest/gtest.h>

#include "MySQLTestSupport.h"
#include "Support/SearchServiceTests.h"

namespace kz::mysql_test {
namespace {

class SearchOnMySQLTest : public TServiceOnMySQLTest<testing::TSearchServiceTests> {
 protected:
  SearchOnMySQLTest() : TServiceOnMySQLTest("search") {}
};

KZ_SEARCH_SERVICE_TESTS(SearchOnMySQLTest)

}  // namespace
}  // namespace kz::mysql_test
