#!/usr/bin/env bash
# A short dieharder run over a server stream: fails when any test says FAILED (p < 1e-6).
# A WEAK result (p outside [0.005, 0.995]) happens to a good generator about once in a hundred
# tests; it is printed, not failed. The full battery and its results: docs/rng.md.
set -euo pipefail
dump=$1
command -v dieharder >/dev/null || { echo "dieharder is missing: run scripts/install-deps.sh" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for test in 0 1 100 101; do  # birthdays, operm5, sts_monobit, sts_runs
  "$dump" RealAxisCol1 | dieharder -g 200 -d "$test" | tee -a "$out" | grep -E 'PASSED|WEAK|FAILED'
done
if grep -q FAILED "$out"; then
  echo "dieharder: a test FAILED" >&2
  exit 1
fi
