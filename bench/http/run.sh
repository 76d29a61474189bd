#!/usr/bin/env bash
# HTTP load comparison: the heartbeat, getInfo and spin routes of qorm-server against a
# static-reply nginx, with the same wrk settings, on loopback. Prints the request rates, their
# ratios to nginx, and the CPU time each server spent per request.
#
#   bench/http/run.sh                      # 10 s per run, 2 wrk threads, 64 connections
#   DURATION=5s CONNECTIONS=32 THREADS=1 bench/http/run.sh
#   QORM_BIN=build-http/bin/qorm-server bench/http/run.sh
#
# Needs wrk, nginx (nginx-light) and protoc: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
workers=${WORKERS:-$(nproc)}   # server threads and nginx worker processes alike

for tool in wrk nginx protoc curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run QORM_LOAD_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "no server binary at $bin (build first, or set QORM_BIN)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

tmp=$(mktemp -d /tmp/qorm-load-XXXXXX)
server_pid= nginx_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

qorm_port=$(free_port)
nginx_port=$(free_port)
while [[ $nginx_port == "$qorm_port" ]]; do nginx_port=$(free_port); done

server_pid=$(start_server qorm "$bin" "$qorm_port")

nginx_pid=$(start_nginx "$nginx_port")

# Log in once.
IFS=: read -r QORM_UID QORM_TOKEN <<<"$(login "$qorm_port")"
export QORM_UID QORM_TOKEN QORM_GT=QORM

# The heartbeat must pass the token check: its reply is then exactly 0x12 0x00, and no
# "token error" warning is logged.
reply=$(curl -sf -X POST --data-binary '' -H "uid: $QORM_UID" -H 'gt: QORM' -H "token: $QORM_TOKEN" \
          "http://127.0.0.1:$qorm_port/qorm/slot/heart" | od -An -tx1 | tr -d ' \n')
[[ $reply == 1200 ]] || { echo "unexpected heartbeat reply: $reply" >&2; exit 1; }

# Players for the spin scenario, each logged in once.
QORM_PLAYERS=$(login_players "$qorm_port" "${PLAYERS:-64}")
export QORM_PLAYERS

echo "wrk -t$threads -c$connections -d$duration; server threads and nginx workers: $workers" >&2
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
# shellcheck disable=SC2086
r=$(run_wrk nginx "$nginx_port" "$here/heart.lua" $nginx_pids); read -r nginx_rate nginx_cpu <<<"$r"
r=$(run_wrk heart "$qorm_port" "$here/heart.lua" "$server_pid"); read -r heart_rate heart_cpu <<<"$r"
r=$(run_wrk getInfo "$qorm_port" "$here/get_info.lua" "$server_pid"); read -r info_rate info_cpu <<<"$r"
r=$(run_wrk spin "$qorm_port" "$here/spin.lua" "$server_pid"); read -r spin_rate spin_cpu <<<"$r"

if grep -q 'token error' "$tmp/qorm/logs/server.out" "$tmp/qorm/logs/qorm.log" 2>/dev/null; then
  echo "the server refused the load's token" >&2; exit 1
fi

awk -v n="$nginx_rate" -v h="$heart_rate" -v g="$info_rate" -v s="$spin_rate" \
    -v nc="$nginx_cpu" -v hc="$heart_cpu" -v gc="$info_cpu" -v sc="$spin_cpu" 'BEGIN {
  printf "%-20s %12s %16s %18s\n", "", "req/s", "ratio to nginx", "server CPU us/req"
  printf "%-20s %12.0f %16s %18.2f\n", "nginx static reply", n, "", nc
  printf "%-20s %12.0f %16.2f %18.2f\n", "qorm heartbeat", h, h / n, hc
  printf "%-20s %12.0f %16.2f %18.2f\n", "qorm getInfo", g, g / n, gc
  printf "%-20s %12.0f %16.2f %18.2f\n", "qorm spin", s, s / n, sc
}'
