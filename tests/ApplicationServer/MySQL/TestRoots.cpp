// This test program's environment lives in a private temporary root (its
// drivers folder is <root>/bin/drivers/).
#include "Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("ApplicationServer.MySQL.Tests");

}  // namespace
