// Points the process environment of this test program at a private temporary
// root before anything asks for it: the program seems to live in
// <root>/bin/, so its drivers folder is <root>/bin/drivers/, which the driver
// tests fill. The root is removed at exit.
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
  roots.ProgramPath = gRoot + "bin/ApplicationServer.Tests";
  roots.SystemTempDir = gRoot + "tmp/";
  roots.RunDataRoot = gRoot + "run/";
  roots.LogDir = gRoot + "log/";
  roots.HomeDir = gRoot + "home/";
  kz::SetEnvironmentRoots(roots);
  std::atexit(RemoveRoot);
  return true;
}();

}  // namespace
