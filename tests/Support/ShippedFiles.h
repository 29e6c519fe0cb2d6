// The run-time files the build copies beside korvella.server (install/ of
// the source tree), installed into a test program's application folder:
// the server finds them through ApplicationDir, which for a test program is
// <private root>/bin/ (SetPrivateTestRoots). The program must be built with
// KZ_INSTALL_DIR, the source folder of those files. Test-only.
#pragma once

#include <filesystem>
#include <string>

#include "Common.Environment.h"

namespace kz::testing {

// Copies every file directly in KZ_INSTALL_DIR (not its sub-folders) into
// ApplicationDir, replacing what a test left there.
inline void InstallShippedFiles() {
  namespace fs = std::filesystem;
  const fs::path target = Environment().ApplicationDir();
  fs::create_directories(target);
  for (const fs::directory_entry& entry : fs::directory_iterator(KZ_INSTALL_DIR))
    if (entry.is_regular_file())
      fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
}

}  // namespace kz::testing
