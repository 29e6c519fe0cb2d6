// This test program's environment (temporary files of received payloads
// among them) lives in a private temporary root.
#include "../Support/EmbeddedFirebird.h"
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Communication.Tests");

}  // namespace

// The leak checker asks this at exit; see EmbeddedFirebirdStarted.
extern "C" int __lsan_is_turned_off() { return kz::testing::EmbeddedFirebirdStarted() ? 1 : 0; }
