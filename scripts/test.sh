#!/usr/bin/env bash
# The test command: installs what is missing, builds twice (RelWithDebInfo,
# and Debug with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every
# test of both builds. Fails when any build step or test fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build/asan -DCMAKE_BUILD_TYPE=Debug -DKZ_SANITIZE=ON

status=0
(cd build/release && ctest --output-on-failure -j "$jobs") || status=1
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs") || status=1
exit $status
