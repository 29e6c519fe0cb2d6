// This test program's environment lives in a private temporary root (its
// drivers folder is <root>/bin/drivers/). Started as the child of the
// branch-identifier test, the program does that child's part and exits.
#include "Support/PrivateTestRoots.h"

namespace kz::oracle_test {
bool RunXidChildWhenAsked();
}

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("Oracle.Tests") && kz::oracle_test::RunXidChildWhenAsked();

}  // namespace
