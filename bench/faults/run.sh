#!/usr/bin/env bash
# Fault campaign: several qorm-server processes sharing their players through Redis (one node, then
# a Redis Cluster of three primaries and three replicas), every Redis link through a fault proxy of
# ours, under a load of players whose every request goes to a server picked at random, while a
# nemesis delays, drops, blackholes, resets and half-opens links, pauses and kills servers and
# Redis nodes and restarts servers under clock offsets. Every reply's money is checked against the
# one before; at the end, with every fault undone, each player is reconciled on every server and
# against its hash in Redis. campaign.mjs does the work; this script gives it a copy of the server
# binary and a temporary tree, and ends every process it started however the run ends.
#
#   bench/faults/run.sh                          # 600 s: 300 s single node, 300 s cluster
#   FAULT_SECONDS=60 bench/faults/run.sh         # the short version CI runs
#   PHASES=cluster PLAYERS=100 SERVERS=4 bench/faults/run.sh
#
# Needs node, redis-server, redis-cli, libfaketime and the built binaries in build/bin. The summary
# is printed and written to build/faults/summary.json and summary.txt; the exit status is 0 only
# when no violation was found. FAULT_KEEP=1 keeps the temporary tree (server and Redis logs);
# FAULT_TAMPER=1 also edits balances in Redis behind the servers' backs (the checker must object);
# QORM_BIN runs another build of the server (e.g. build-asan/bin/qorm-server).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
export FAULT_SECONDS=${FAULT_SECONDS:-600} PLAYERS=${PLAYERS:-60} SERVERS=${SERVERS:-3}
export PHASES=${PHASES:-single,cluster}
((FAULT_SECONDS >= 20)) || { echo "FAULT_SECONDS must be at least 20" >&2; exit 2; }
((SERVERS >= 2)) || { echo "SERVERS must be at least 2" >&2; exit 2; }
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
for tool in node redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[[ -f $faketime_lib ]] || { echo "missing $faketime_lib (apt-get install libfaketime)" >&2; exit 2; }

# The binary may be in the middle of a rebuild: give it a while to come back.
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
for _ in $(seq 1 600); do [[ -x $bin ]] && break; sleep 1; done
[[ -x $bin ]] || { echo "$bin is missing: build first (make build)" >&2; exit 2; }
# protobufjs from the browser client's packages (installed by the build; npm ci if they are not).
if [[ ! -d $repo/web/node_modules/protobufjs ]]; then
  (cd "$repo/web" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi

tmp=$(mktemp -d /tmp/qorm-faults-XXXXXX)
out=$repo/build/faults
node_pid=""
# Every process the campaign started has its pid in $tmp/pids and its working directory in $tmp:
# those still there are resumed and killed (a pid reused since by another process is left alone).
cleanup() {
  [[ -n $node_pid ]] && kill -TERM "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null || true
  if [[ -f $tmp/pids ]]; then
    while read -r pid; do
      [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$tmp"* ]] || continue
      kill -CONT "$pid" 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
    done <"$tmp/pids"
  fi
  if [[ ${FAULT_KEEP:-} == 1 ]]; then echo "temporary tree kept in $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A copy of the binary (the build may replace it during the run) and of the game data.
mkdir -p "$tmp/bin" "$tmp/config" "$out"
cp "$bin" "$tmp/bin/qorm-server"
cp -r "$repo/config/qorm" "$tmp/config/qorm"
: >"$tmp/pids"
rm -f "$out/summary.json" "$out/summary.txt"

echo "faults: ${FAULT_SECONDS}s, $PLAYERS players, $SERVERS servers, phases $PHASES; tree $tmp" >&2
# In the background, so that a signal to this script is handled at once (the trap ends the run).
FAULT_TMP=$tmp QORM_BIN=$tmp/bin/qorm-server OUT_DIR=$out FAKETIME_LIB=$faketime_lib \
  node "$repo/bench/faults/campaign.mjs" &
node_pid=$!
status=0
wait "$node_pid" || status=$?
node_pid=""
[[ $status == 0 ]] && echo "faults: PASS" >&2 || echo "faults: FAIL (status $status; summary in $out)" >&2
exit "$status"
