// The security management service and the session's rights facade on
// embedded Firebird: a class on two database files, writes to both, reads
// from the primary.
#include <gtest/gtest.h>

#include <string>

#include "../Support/EmbeddedFirebird.h"
#include "../Support/FirebirdStorage.h"
#include "../Support/SecurityManagementTests.h"

namespace kz {
namespace {

class SecurityManagementOnFirebirdTest : public testing::TEmbeddedFirebirdTest,
                                         public testing::TSecurityManagementTests {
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

KZ_SECURITY_MANAGEMENT_TESTS(SecurityManagementOnFirebirdTest)

}  // namespace
}  // namespace kz
