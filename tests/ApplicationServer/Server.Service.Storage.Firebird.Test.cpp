// The storage service on embedded Firebird databases, one file per storage.
#include "../Support/StorageServiceTests.h"
#include "../Support/ServiceOnFirebird.h"

namespace kz {
namespace {

class StorageServiceOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TStorageServiceTests> {};

KZ_STORAGE_SERVICE_TESTS(StorageServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
