// This test program's environment lives in a private temporary root.
#include "../Support/PrivateTestRoots.h"

namespace {

const bool gRootsSet = kz::testing::SetPrivateTestRoots();

}  // namespace
