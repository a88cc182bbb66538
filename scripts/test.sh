#!/usr/bin/env bash
# Builds the project twice and runs every test in both builds (scripts/builds.sh):
# the plain build's whole suite; the sanitized build's whole suite, then every
# fuzz target replaying each input of its checked-in corpus once (seeds and the
# reproducers of past findings), so every run executes the same inputs.
# Random exploration is scripts/fuzz.sh, run by hand. The end-to-end tests and
# the fuzz targets need root, loop devices and namespaces.
# Prints each phase's wall time at the end, also when a phase fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh

# The end-to-end tests spend most of their time waiting on the updater (its
# settle before each verification, answer windows): more of them run at once
# than there are cores.
test_jobs=$((jobs * 6))

phases=()
current=""
started=$SECONDS
print_phases() {
  local status=$?
  [ -n "$current" ] && phases+=("$(printf '%-18s %8d  failed' "$current" $((SECONDS - started)))")
  printf '\n%-18s %8s\n' phase seconds
  printf '%s\n' "${phases[@]}"
  printf '%-18s %8d\n' total "$SECONDS"
  return $status
}
trap print_phases EXIT

phase() {
  current=$1; shift
  started=$SECONDS
  "$@"
  phases+=("$(printf '%-18s %8d' "$current" $((SECONDS - started)))")
  current=""
}

suite() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" "$@")
}

# The plain suite's timings let ctest start the slowest tests first.
seed_test_costs() {
  mkdir -p build-sanitize/Testing/Temporary
  cp build/Testing/Temporary/CTestCostData.txt build-sanitize/Testing/Temporary/ 2>/dev/null || true
}

phase "dependencies" scripts/install-deps.sh
phase "plain build" build_plain
phase "plain suite" suite build
phase "sanitizer build" build_sanitize
seed_test_costs
phase "sanitizer suite" suite build-sanitize -LE fuzz
phase "fuzz replay" suite build-sanitize -L fuzz
