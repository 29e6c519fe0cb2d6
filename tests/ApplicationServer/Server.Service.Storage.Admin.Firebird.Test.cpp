// The storage rows and class attachments on embedded Firebird: the system
// storage and every added storage a database file of its own.
#include "../Support/ServiceOnFirebird.h"
#include "../Support/StorageAdminTests.h"

namespace kz {
namespace {

class StorageAdminOnFirebirdTest : public testing::TServiceOnFirebirdTest<testing::TStorageAdminTests> {};

KZ_STORAGE_ADMIN_TESTS(StorageAdminOnFirebirdTest)

}  // namespace
}  // namespace kz
