// This test program's environment lives in a private temporary root; the
// programs it starts get roots of their own.
#include "../Support/EmbeddedFirebird.h"
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Daemon.Tests");

}  // namespace

// The leak checker asks this at exit; see EmbeddedFirebirdStarted.
extern "C" int __lsan_is_turned_off() { return kz::testing::EmbeddedFirebirdStarted() ? 1 : 0; }
