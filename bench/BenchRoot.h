// The private temporary root of a benchmark program that runs the server's
// code on both databases: the root of PrivateTestRoots.h, the embedded
// Firebird engine's lock files kept in it, and the Firebird and MySQL driver
// libraries copied into its drivers folder. Benchmark-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Common.Environment.h"
#include "PrivateTestRoots.h"

namespace kz::bench_support {

// Made on the first call; before anything asks for the environment or
// calls the Firebird client library.
inline void PrepareDriversRoot(const std::string& program, const char* firebirdDriver, const char* mysqlDriver) {
  static const bool prepared = [&] {
    namespace fs = std::filesystem;
    testing::SetPrivateTestRoots(program);
    const std::string& root = testing::PrivateTestRoot();
    fs::create_directories(root + "lock");
    ::setenv("FIREBIRD_LOCK", (root + "lock").c_str(), 1);
    fs::create_directories(Environment().StorageDriverDir());
    fs::copy_file(firebirdDriver, Environment().StorageDriverDir() + "korvella.firebird.so");
    fs::copy_file(mysqlDriver, Environment().StorageDriverDir() + "korvella.mysql.so");
    return true;
  }();
  (void)prepared;
}

}  // namespace kz::bench_support
