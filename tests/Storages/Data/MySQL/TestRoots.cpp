// This test program's environment lives in a private temporary root (its
// drivers folder is <root>/bin/drivers/). Started as the child of the
// branch-identifier test or of a recovery test, the program does that
// child's part and exits.
#include "Support/EmbeddedFirebird.h"
#include "Support/PrivateTestRoots.h"

namespace kz::mysql_test {
bool RunBranchChildWhenAsked();
bool RunRecoveryChildWhenAsked();
}

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots("MySQL.Tests") && kz::mysql_test::RunBranchChildWhenAsked() &&
                      kz::mysql_test::RunRecoveryChildWhenAsked();

}  // namespace

// The leak checker asks this at exit; see EmbeddedFirebirdStarted.
extern "C" int __lsan_is_turned_off() { return kz::testing::EmbeddedFirebirdStarted() ? 1 : 0; }
