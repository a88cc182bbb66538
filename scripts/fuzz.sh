#!/usr/bin/env bash
# Explores with every libFuzzer target (clang, ASan + UBSan) for the given number
# of seconds each (default 30), on a copy of its corpus in tests/fuzz/corpus/<target>/:
# new inputs never land in the repository. Run by hand, never by CI (the suite
# only replays the corpus). Prints per target the executions, the corpus size
# and the findings; fails when any target finds something. A reproducer is kept
# in build-sanitize/findings/<target>/: once the fault is mended, add it to
# tests/fuzz/corpus/<target>/ so that every later run replays it.
# The targets use private mount namespaces, so this needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
scripts/install-deps.sh
source scripts/builds.sh
build_sanitize --target fuzz_targets

work=build-sanitize/fuzz-run
findings=build-sanitize/findings
rm -rf "$work"
mkdir -p "$work" "$findings"
failed=()
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  corpus="$work/$target"
  mkdir -p "$corpus" "$findings/$target"
  cp "$seeds"* "$corpus/"
  earlier=$(find "$findings/$target" -type f | wc -l)
  log="$work/$target.log"
  status=0
  # One process, one core: -jobs/-workers stay at their default.
  "build-sanitize/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  found=$(($(find "$findings/$target" -type f | wc -l) - earlier))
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
