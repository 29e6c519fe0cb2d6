// Tests on embedded Firebird databases: a temporary folder per test for the
// database files, the Firebird driver of this build installed in the test
// program's drivers folder (where the server's classes look for it), and the
// engine's lock files kept in a folder of this process. The program must be
// built with KZ_FIREBIRD_DRIVER_LIBRARY, the path of korvella.firebird.so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Common.Environment.h"
#include "PrivateTestRoots.h"
#include "TestFolder.h"

namespace kz::testing {

// The embedded engine stops its threads only while the process exits, and
// the leak checker's scan of the threads at exit crashes on a thread that is
// still running there. So the first test registers, before the engine is
// loaded, a handler that runs after the engine's own exit code and before the
// leak check: it waits, bounded, until the threads the engine started are gone.
inline std::ptrdiff_t ThreadCount() {
  std::error_code ignored;
  return std::distance(std::filesystem::directory_iterator("/proc/self/task", ignored),
                       std::filesystem::directory_iterator());
}

inline std::ptrdiff_t& FirebirdThreadBaseline() {
  static std::ptrdiff_t baseline = -1;
  return baseline;
}

inline void WaitForFirebirdThreadsAtExit() {
  if (FirebirdThreadBaseline() >= 0) return;
  FirebirdThreadBaseline() = ThreadCount();
  std::atexit([] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ThreadCount() > FirebirdThreadBaseline() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

class TEmbeddedFirebirdTest : public testing_support::TTempFolderTest {
 protected:
  static constexpr const char* kFirebirdDriverName = "korvella.firebird";

  void SetUp() override {
    TTempFolderTest::SetUp();
    WaitForFirebirdThreadsAtExit();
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

}  // namespace kz::testing
