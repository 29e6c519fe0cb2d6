#include "Server.Service.Data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/ServiceTestServer.h"
#include "Common.Condition.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Sorting.h"
#include "../Support/DataServiceTests.h"

namespace kz {
namespace {

// The record service on embedded Firebird databases, one file per storage.
class DataServiceOnFirebirdTest : public testing::TEmbeddedFirebirdTest, public testing::TDataServiceTests {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (HasFatalFailure()) return;
    Open([this](const std::string& name) {
      return testing::NewEmbeddedFirebirdStorage(name, PathOf(name + ".fdb"));
    });
  }
  void TearDown() override {
    Close();
    TTempFolderTest::TearDown();
  }
};

KZ_DATA_SERVICE_TESTS(DataServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
