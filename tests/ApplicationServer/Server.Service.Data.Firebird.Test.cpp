// The record service on embedded Firebird databases, one file per storage.
#include "../Support/DataServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class DataServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TDataServiceTests> {};

KZ_DATA_SERVICE_TESTS(DataServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
