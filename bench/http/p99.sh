#!/usr/bin/env bash
# The spin's latency on Redis under a steady load below the maximum: first the maximum rate
# (wrk as fast as it goes), then runs whose connections each pause between a reply and the next
# request, the pause set so that the rate comes near FRACTION (0.8) of that maximum; prints the
# rate and wrk's latency percentiles of each. wrk shares the machine with the server and Redis.
#
#   bench/http/p99.sh
#   FRACTION=0.8 DURATION=10s CONNECTIONS=64 bench/http/p99.sh
#
# Needs wrk, protoc, curl and redis-server: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
fraction=${FRACTION:-0.8}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
[[ -x $bin ]] || { echo "no server binary at $bin (build first, or set QORM_BIN)" >&2; exit 1; }

run_dir p99

redis_port=$(free_port)
pids+=("$(start_redis "$redis_port")")
port=$(free_port)
pid=$(start_server redis "$bin" "$port" "  Store:
    Kind: redis
    Addrs: 127.0.0.1:$redis_port
    KeyPrefix: load")
pids+=("$pid")
QORM_PLAYERS=$(login_players "$port" "${PLAYERS:-64}")
export QORM_PLAYERS

run() {  # label; prints the rate, logs wrk's output
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$here/spin.lua" "http://127.0.0.1:$port")
  printf '%s\n' "$out" | sed "s/^/  [$1] /" >&2
  printf '%s\n' "$out" | grep -q 'Non-2xx' && { echo "$1: non-2xx replies" >&2; exit 1; }
  printf '%s\n' "$out" | awk '/^Requests\/sec:/ {r = $2} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2} END {print r, p50, p99}'
}
# The maximum: the better of two runs (the machine is shared and noisy).
read -r max p50 p99 <<<"$(run max)"
read -r again p50b p99b <<<"$(run max)"
if awk -v a="$again" -v m="$max" 'BEGIN { exit !(a > m) }'; then max=$again p50=$p50b p99=$p99b; fi
printf 'maximum: %.0f spins/s (p50 %s, p99 %s)\n' "$max" "$p50" "$p99"
# A connection's cycle at the maximum is connections / max; the pause stretches it to the target.
target=$(awk -v m="$max" -v f="$fraction" 'BEGIN { print m * f }')
pace=$(awk -v m="$max" -v t="$target" -v c="$connections" 'BEGIN { printf "%.3f", c * 1000 / t - c * 1000 / m }')
for _ in 1 2 3; do
  read -r rate p50 p99 <<<"$(QORM_PACE_MS=$pace run "pace $pace ms")"
  printf 'paced %s ms: %.0f spins/s (%.2f of the maximum), p50 %s, p99 %s\n' "$pace" "$rate" \
    "$(awk -v r="$rate" -v m="$max" 'BEGIN { print r / m }')" "$p50" "$p99"
  # Closer to the target the next time: the pause scales with the cycle it has to fill.
  pace=$(awk -v p="$pace" -v r="$rate" -v t="$target" -v c="$connections" \
    'BEGIN { q = p + c * 1000 / t - c * 1000 / r; if (q < 0) q = 0; printf "%.3f", q }')
done
