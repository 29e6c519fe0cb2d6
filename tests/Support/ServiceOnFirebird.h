// A service's shared test bodies (`TTests`, with its Open and Close) on
// embedded Firebird: one database file per storage in the test's folder.
// Test-only.
#pragma once

#include <string>

#include "EmbeddedFirebird.h"
#include "FirebirdStorage.h"
#include "ServiceTestServer.h"

namespace kz::testing {

// The storage factory of the harness: `name`.fdb in `folder` (ending with
// "/").
inline TServiceTestServer::StorageFactory EmbeddedFirebirdStorages(std::string folder) {
  return [folder](const std::string& name) { return NewEmbeddedFirebirdStorage(name, folder + name + ".fdb"); };
}

template <class TTests>
class TServiceOnFirebirdTest : public TEmbeddedFirebirdTest, public TTests {
 protected:
  void SetUp() override {
    TEmbeddedFirebirdTest::SetUp();
    if (this->HasFatalFailure()) return;
    this->Open(EmbeddedFirebirdStorages(this->PathOf("")));
  }
  void TearDown() override {
    this->Close();
    TTempFolderTest::TearDown();
  }
};

}  // namespace kz::testing
