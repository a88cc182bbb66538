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
print_phases() {
  local status=$?
  printf '\n%-18s %8s\n' phase seconds
  printf '%s\n' "${phases[@]}"
  return $status
}
trap print_phases EXIT

phase() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  phases+=("$(printf '%-18s %8d' "$name" $((SECONDS - start)))")
}

suite() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" "$@")
}

phase "dependencies" scripts/install-deps.sh
phase "plain build" build_plain
phase "plain suite" suite build
phase "sanitizer build" build_sanitize
phase "sanitizer suite" suite build-sanitize -LE fuzz
phase "fuzz replay" suite build-sanitize -L fuzz
