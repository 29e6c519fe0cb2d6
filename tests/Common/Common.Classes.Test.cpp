#include "Common.Classes.h"

#include <gtest/gtest.h>

namespace kz {
namespace {
TEST(Smoke, Builds) { EXPECT_EQ(1, 1); }
}
}  // namespace kz
