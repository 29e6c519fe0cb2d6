// This test program's environment lives in a private temporary root, and the
// program seems to live in <root>/bin/, so its drivers folder is
// <root>/bin/drivers/, which the driver tests fill.
#include "../Support/EmbeddedFirebird.h"
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("ApplicationServer.Tests");

}  // namespace

// The leak checker asks this at exit; see EmbeddedFirebirdStarted.
extern "C" int __lsan_is_turned_off() { return kz::testing::EmbeddedFirebirdStarted() ? 1 : 0; }
