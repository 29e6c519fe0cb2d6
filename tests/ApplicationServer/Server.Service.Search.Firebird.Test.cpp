// The saved-search service on embedded Firebird databases, one file per storage.
#include "../Support/SearchServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class SearchOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TSearchServiceTests> {};

KZ_SEARCH_SERVICE_TESTS(SearchOnFirebirdTest)

}  // namespace
}  // namespace kz
