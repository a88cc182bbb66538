#!/usr/bin/env bash
# Builds the updater and runs a full update on a freshly built simulated
# appliance, showing the progress records and the outcome. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kavosim updater >/dev/null
exec build/sim/kavosim demo build/updater/updater
