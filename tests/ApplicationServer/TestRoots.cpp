// This test program's environment lives in a private temporary root, and the
// program seems to live in <root>/bin/, so its drivers folder is
// <root>/bin/drivers/, which the driver tests fill.
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("ApplicationServer.Tests");

}  // namespace
