#!/usr/bin/env bash
# Memory of an idle player slot in the memory store: the server's resident memory before and after
# a login flood, over the slots it then holds (qorm_players on its admin listener).
#
#   bench/http/idle_slots.sh                 # a 10 s flood (some hundred thousand logins)
#   DURATION=30s bench/http/idle_slots.sh
#
# Needs wrk and curl: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-64}

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run QORM_LOAD_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "no server binary at $bin (build first, or set QORM_BIN)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

tmp=$(mktemp -d /tmp/qorm-slots-XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
admin=$(free_port)
while [[ $admin == "$port" ]]; do admin=$(free_port); done
server_pid=$(start_server slots "$bin" "$port" "  Admin:
    Listen: 127.0.0.1:$admin")
wait_port "$admin" "$server_pid"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
players() { curl -sf "http://127.0.0.1:$admin/metrics" | awk '$1 == "qorm_players" {print $2}'; }

# A first login and a short warm-up, so that what every slot shares (thread stacks, buffers, the
# first error entry's debug information) is in place before the count starts.
login "$port" >/dev/null
wrk -t1 -c4 -d1s -s "$here/login.lua" "http://127.0.0.1:$port" >/dev/null
before_rss=$(rss_kib)
before_players=$(players)
wrk -t"$threads" -c"$connections" -d"$duration" -s "$here/login.lua" "http://127.0.0.1:$port" >/dev/null
after_rss=$(rss_kib)
after_players=$(players)
awk -v r0="$before_rss" -v r1="$after_rss" -v p0="$before_players" -v p1="$after_players" 'BEGIN {
  n = p1 - p0
  printf "slots held: %d -> %d (+%d)\nresident memory: %.1f MiB -> %.1f MiB\n", p0, p1, n, r0 / 1024, r1 / 1024
  printf "bytes per idle slot: %.0f\n", (r1 - r0) * 1024 / n
}'
