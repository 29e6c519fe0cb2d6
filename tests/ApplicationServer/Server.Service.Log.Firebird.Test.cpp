// The change log on embedded Firebird databases, one file per storage.
#include "Server.Service.Log.h"

#include <gtest/gtest.h>

#include <string>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/LogServiceTests.h"
#include "../Support/ServiceTestServer.h"

namespace kz {
namespace {

class LogServiceOnFirebirdTest : public testing::TEmbeddedFirebirdTest, public testing::TLogServiceTests {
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

KZ_LOG_SERVICE_TESTS(LogServiceOnFirebirdTest)

}  // namespace
}  // namespace kz
