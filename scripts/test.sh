#!/usr/bin/env bash
# Builds the project twice and runs every test in both builds (scripts/builds.sh):
# the plain build's whole suite; the sanitized build's whole suite, then every
# fuzz target replaying each input of its checked-in corpus once (seeds and the
# reproducers of past findings), so every run executes the same inputs.
# Random exploration is scripts/fuzz.sh, run by hand. The end-to-end tests and
# the fuzz targets need root, loop devices and namespaces.
# Prints each phase's wall time at the end, also when a phase fails (the
# sanitizer build's is what is left of it once the plain suite is done).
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
  stop_sanitize_build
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

# The sanitized build runs beside the plain suite at the lowest priority: it
# takes the cores while the end-to-end tests wait on the updater, and yields
# them whenever a test needs them. Its output follows the suite's.
sanitize_pid=""
sanitize_log=""
start_sanitize_build() {
  sanitize_log=$(mktemp)
  setsid nice -n 19 bash -c 'source scripts/builds.sh && build_sanitize' >"$sanitize_log" 2>&1 &
  sanitize_pid=$!
}
finish_sanitize_build() {
  local status=0
  wait "$sanitize_pid" || status=$?
  sanitize_pid=""
  cat "$sanitize_log"
  rm -f "$sanitize_log"
  return $status
}
stop_sanitize_build() {
  [ -n "$sanitize_pid" ] && kill -- "-$sanitize_pid" 2>/dev/null
  [ -n "$sanitize_log" ] && rm -f "$sanitize_log"
  return 0
}

phase "dependencies" scripts/install-deps.sh
phase "plain build" build_plain
start_sanitize_build
phase "plain suite" suite build
phase "sanitizer build" finish_sanitize_build
seed_test_costs
phase "sanitizer suite" suite build-sanitize -LE fuzz
phase "fuzz replay" suite build-sanitize -L fuzz
