// The message of what a call raises, for tests that compare it. Test-only.
#pragma once

#include <exception>
#include <string>

namespace kz::testing {

// The message of what `run` raises; empty when it raises nothing.
template <class F>
std::string ErrorOf(F&& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace kz::testing
