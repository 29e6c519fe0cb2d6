// This test program's environment lives in a private temporary root; the
// programs it starts get roots of their own.
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Daemon.Tests");

}  // namespace
