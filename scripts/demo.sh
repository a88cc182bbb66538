#!/usr/bin/env bash
# Builds the updater and kavosim (nothing else: no tests, no benchmarks) and
# runs a full update of the sample package on a freshly built simulated
# appliance, showing the progress records and the outcome. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_BUILD_TESTS=OFF \
  -DKAVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target kavosim updater >/dev/null
exec build-demo/sim/kavosim demo
