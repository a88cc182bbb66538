#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer + UBSan) and runs
# the whole test suite in both, then fuzzes every parser of outside input for
# 30 seconds each (scripts/fuzz.sh). The end-to-end tests and the fuzz targets
# need root, loop devices and namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j 1)
}

run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DKAVO_SANITIZE=ON

scripts/fuzz.sh 30
