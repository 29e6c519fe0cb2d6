// Points the process environment of this test program at a private temporary
// root before anything asks for it, so tests never write to the system's
// log, run-time data or temporary folders. The root is removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common.Environment.h"

namespace {

std::string gRoot;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(gRoot, ignored);
}

const bool gRootsSet = [] {
  std::string dir = (std::filesystem::temp_directory_path() / "kz-test-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  gRoot = dir + "/";
  kz::TEnvironmentRoots roots = kz::TEnvironmentRoots::FromProcess();
  roots.SystemTempDir = gRoot + "tmp/";
  roots.RunDataRoot = gRoot + "run/";
  roots.LogDir = gRoot + "log/";
  roots.HomeDir = gRoot + "home/";
  kz::SetEnvironmentRoots(roots);
  std::atexit(RemoveRoot);
  return true;
}();

}  // namespace
