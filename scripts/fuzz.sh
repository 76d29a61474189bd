#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/bin for FUZZ_SECONDS (default 60) each, on a scratch copy of
# its seed corpus (fuzz/corpus/<target>); prints the executions per target. A crash stops with the
# input in build-fuzz/artifacts/: copy it into fuzz/corpus/<target>/ so it replays as a test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out/artifacts"
failed=0
for bin in "$out"/bin/fuzz_*; do
  name=$(basename "$bin")
  work="$out/corpus/$name"
  mkdir -p "$work"
  log="$out/$name.log"
  echo "== $name: ${seconds}s"
  extra=()
  # The router's heap (game data, coroutine frames) makes every leak scan slow; the sanitizer
  # builds' tests check the request path for leaks.
  [[ $name == fuzz_http ]] && extra=(-detect_leaks=0)
  if "$bin" "${extra[@]}" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$out/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    echo "   $execs executions, no crash"
  else
    failed=1
    echo "   FAILED: see $log and $out/artifacts/" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $failed
