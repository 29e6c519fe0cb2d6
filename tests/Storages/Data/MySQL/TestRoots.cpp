// This test program's environment lives in a private temporary root (its
// drivers folder is <root>/bin/drivers/). Started as the child of the
// branch-identifier test, the program does that child's part and exits.
#include "Support/PrivateTestRoots.h"

namespace kz::mysql_test {
bool RunBranchChildWhenAsked();
}

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("MySQL.Tests") && kz::mysql_test::RunBranchChildWhenAsked();

}  // namespace
