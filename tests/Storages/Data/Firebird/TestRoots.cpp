// This test program's environment lives in a private temporary root (its
// drivers folder is <root>/bin/drivers/), and the embedded engine keeps its
// lock files in a folder of this process, before any client call reads it.
#include "Support/EmbeddedFirebird.h"
#include <sys/stat.h>

#include <cstdlib>

#include "Support/PrivateTestRoots.h"

namespace {

bool SetFirebirdLock() {
  const std::string folder = kz::testing::PrivateTestRoot() + "firebird-lock";
  ::mkdir(folder.c_str(), 0700);
  return ::setenv("FIREBIRD_LOCK", folder.c_str(), 1) == 0;
}

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Firebird.Tests") && SetFirebirdLock();

}  // namespace

// The leak checker asks this at exit; see EmbeddedFirebirdStarted.
extern "C" int __lsan_is_turned_off() { return kz::testing::EmbeddedFirebirdStarted() ? 1 : 0; }
