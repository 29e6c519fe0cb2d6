// The storage service on embedded Firebird databases, one file per storage.
#include <gtest/gtest.h>

#include <string>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/StorageServiceTests.h"

namespace kz {
namespace {

class StorageServiceOnFirebirdTest : public testing::TEmbeddedFirebirdTest, public testing::TStorageServiceTests {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    Open([this](const std::string& name) { return testing::NewEmbeddedFirebirdStorage(name, PathOf(name + ".fdb")); });
  }
  void TearDown() override {
    Close();
    TTempFolderTest::TearDown();
  }
};

KZ_STORAGE_SERVICE_TESTS(StorageServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
