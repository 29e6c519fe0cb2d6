#!/usr/bin/env bash
# The test command: installs what is missing, builds three times with
# warnings as errors (RelWithDebInfo; Debug with AddressSanitizer +
# UndefinedBehaviorSanitizer; RelWithDebInfo with ThreadSanitizer) and runs
# every test of the first two builds, and every test but those on the
# embedded Firebird engine under ThreadSanitizer. Fails when any build step
# or test fails; a race report fails its test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKZ_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build/asan -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=ON
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKZ_SANITIZE_THREAD=ON -DKZ_BUILD_BENCH=OFF

status=0
(cd build/release && ctest --output-on-failure -j "$jobs") || status=1
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs") || status=1
# The embedded Firebird engine is not instrumented and reports races of its
# own threads: its tests (label firebird, and every test named after
# Firebird) stay out of this pass.
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest --output-on-failure -j "$jobs" -LE firebird -E Firebird) || status=1
exit $status
