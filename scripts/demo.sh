#!/usr/bin/env bash
# Builds the updater and kavosim (nothing else: no tests, no benchmarks) and
# runs a full update of the sample package on a freshly built simulated
# appliance, showing the progress records and the outcome. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== installing what the build needs (apt-get, when something is missing)"
scripts/install-deps.sh demo
echo "== configuring build-demo"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_BUILD_TESTS=OFF \
  -DKAVO_BUILD_BENCHMARKS=OFF >/dev/null
echo "== building kavosim and the updater (a few minutes on two cores; each step is shown)"
cmake --build build-demo -j "$(nproc)" --target kavosim updater
echo "== running the sample package on a simulated appliance"
exec build-demo/sim/kavosim demo
