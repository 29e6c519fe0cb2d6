// Tests on embedded Firebird databases: a temporary folder per test for the
// database files, the Firebird driver of this build installed in the test
// program's drivers folder (where the server's classes look for it), and the
// engine's lock files kept in a folder of this process. The program must be
// built with KZ_FIREBIRD_DRIVER_LIBRARY, the path of korvella.firebird.so.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common.Environment.h"
#include "PrivateTestRoots.h"
#include "TestFolder.h"

namespace kz::testing {

// The embedded engine stops its threads only while the process exits, and
// the leak checker's scan of the threads at exit now and then crashes on one
// still stopping. A process that ran the engine therefore skips the leak
// check at exit: each test program answers the checker's
// __lsan_is_turned_off with this flag (see its TestRoots.cpp).
inline bool& EmbeddedFirebirdStarted() {
  static bool started = false;
  return started;
}

class TEmbeddedFirebirdTest : public testing_support::TTempFolderTest {
 protected:
  static constexpr const char* kFirebirdDriverName = "korvella.firebird";

  void SetUp() override {
    TTempFolderTest::SetUp();
    EmbeddedFirebirdStarted() = true;
    namespace fs = std::filesystem;
    std::error_code ignored;
    ASSERT_TRUE(fs::exists(KZ_FIREBIRD_DRIVER_LIBRARY, ignored)) << "missing " << KZ_FIREBIRD_DRIVER_LIBRARY;
    // Read by the embedded engine when it first starts in this process; one
    // already set for the whole run wins.
    const std::string lock = PrivateTestRoot() + "firebird-lock";
    fs::create_directories(lock, ignored);
    ::setenv("FIREBIRD_LOCK", lock.c_str(), 0);
    const std::string folder = Environment().StorageDriverDir();
    fs::create_directories(folder, ignored);
    const fs::path installed = folder + kFirebirdDriverName + ".so";
    if (!fs::exists(installed, ignored)) fs::create_symlink(KZ_FIREBIRD_DRIVER_LIBRARY, installed);
  }
};

// The embedded engine's setup and folder, for a fixture of another kind
// that holds Firebird databases beside its own: the owner calls SetUp and
// TearDown from its own.
struct TEmbeddedFirebirdSide : TEmbeddedFirebirdTest {
  void TestBody() override {}
  using TEmbeddedFirebirdTest::SetUp;
  using TEmbeddedFirebirdTest::TearDown;
  std::string Path(const std::string& name) const { return PathOf(name); }
};

}  // namespace kz::testing
