// The version of the system, written into the system metadata and reported
// in the server information.
#pragma once

#include <string_view>

namespace kz {

inline constexpr std::string_view cSystemVersion = "1.3.18";

}  // namespace kz
