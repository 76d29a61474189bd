#!/usr/bin/env bash
# What a client's mistake costs the server: getInfo requests without a uid (client_fault.lua)
# against valid getInfo requests (get_info.lua), run after run in turn against one server that
# logs to a file at warn level, as in production. Prints the medians of the request rate and of the
# server's CPU per request, and their ratios (mistake / valid).
#
#   ROUNDS=5 DURATION=5s bench/http/client_faults.sh
#
# Needs wrk, protoc and curl: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
duration=${DURATION:-5s}
rounds=${ROUNDS:-5}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

run_dir faults

port=$(free_port)
pid=$(start_server faults "$bin" "$port")
pids+=("$pid")
QORM_PLAYERS=$(login_players "$port" "${PLAYERS:-64}")
export QORM_PLAYERS

declare -A rates cpus
for round in $(seq 1 "$rounds"); do
  for scenario in get_info client_fault; do
    read -r rate cpu <<<"$(run_wrk "$scenario #$round" "$port" "$here/$scenario.lua" "$pid")"
    rates[$scenario]="${rates[$scenario]:-} $rate"
    cpus[$scenario]="${cpus[$scenario]:-} $cpu"
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
rv=$(median <<<"${rates[get_info]}"); cv=$(median <<<"${cpus[get_info]}")
rf=$(median <<<"${rates[client_fault]}"); cf=$(median <<<"${cpus[client_fault]}")
printf '%-14s %10s %14s\n' "" "req/s" "CPU us/req"
printf '%-14s %10.0f %14.2f\n' "valid getInfo" "$rv" "$cv" "no uid" "$rf" "$cf"
awk -v rv="$rv" -v rf="$rf" -v cv="$cv" -v cf="$cf" \
  'BEGIN { printf "mistake / valid: CPU per request %.2f, rate %.2f\n", cf / cv, rf / rv }'
