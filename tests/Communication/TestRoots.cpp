// This test program's environment (temporary files of received payloads
// among them) lives in a private temporary root.
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Communication.Tests");

}  // namespace
