#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for the given
# number of seconds (default 30) on a copy of its seed corpus in
# tests/fuzz/corpus/<target>/: new inputs never land in the repository. Prints
# per target the executions, the corpus size and the findings; fails when any
# target finds something (the reproducer is kept in build-fuzz/findings/).
# The targets use private mount namespaces, so this needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
scripts/install-deps.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_FUZZ=ON \
  -DKAVO_BUILD_TESTS=OFF -DKAVO_BUILD_BENCHMARKS=OFF -DKAVO_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets

work=build-fuzz/fuzz-run
findings=build-fuzz/findings
rm -rf "$work"
mkdir -p "$work" "$findings"
failed=()
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  corpus="$work/$target"
  mkdir -p "$corpus" "$findings/$target"
  cp "$seeds"* "$corpus/"
  log="$work/$target.log"
  status=0
  # One process, one core: -jobs/-workers stay at their default.
  "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  found=$(find "$findings/$target" -type f | wc -l)
  files=$(find "$corpus" -type f | wc -l)
  printf '%-22s %10s runs  corpus %5d  findings %d\n' "$target" "${runs:-?}" "$files" "$found"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed+=("$target")
    grep -E 'FUZZ CHECK FAILED|ERROR: |SUMMARY' -A1 "$log" | head -20 || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (reproducers in $findings/)" >&2
  exit 1
fi
