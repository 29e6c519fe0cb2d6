// Points the process environment of a test program at a private temporary
// root, so tests never write to the system's log, run-time data or temporary
// folders. The root is removed at exit. Call once, from a static initializer,
// before anything asks for the environment.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common.Environment.h"

namespace kz::testing {

// The root, ending "/"; empty before SetPrivateTestRoots.
inline std::string& PrivateTestRoot() {
  static std::string root;
  return root;
}

// The process's roots moved below `root` (ending "/"); with a program name,
// the program seems to live in <root>/bin/ (so its drivers folder is
// <root>/bin/drivers/). A test's child program takes its parent's.
inline TEnvironmentRoots TestRootsUnder(const std::string& root, const std::string& programName = {}) {
  TEnvironmentRoots roots = TEnvironmentRoots::FromProcess();
  roots.SystemTempDir = root + "tmp/";
  roots.RunDataRoot = root + "run/";
  roots.LogDir = root + "log/";
  roots.HomeDir = root + "home/";
  if (!programName.empty()) roots.ProgramPath = root + "bin/" + programName;
  return roots;
}

// A test program that spawns itself (crash tests kill such children) names
// its root to them in this variable; a child's root lies below it, so the
// parent's removal takes what a killed child left behind.
inline constexpr const char* kParentTestRootVariable = "KZ_TEST_PARENT_ROOT";

inline bool SetPrivateTestRoots(const std::string& programName = {}) {
  const char* parent = std::getenv(kParentTestRootVariable);
  const std::filesystem::path under =
      parent && *parent && std::filesystem::is_directory(parent) ? std::filesystem::path(parent)
                                                                 : std::filesystem::temp_directory_path();
  std::string dir = (under / "kz-test-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  const std::string root = PrivateTestRoot() = dir + "/";
  ::setenv(kParentTestRootVariable, root.c_str(), 1);
  SetEnvironmentRoots(TestRootsUnder(root, programName));
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(PrivateTestRoot(), ignored);
  });
  return true;
}

}  // namespace kz::testing
