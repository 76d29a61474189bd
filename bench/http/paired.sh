#!/usr/bin/env bash
# Paired HTTP load runs: nginx's static reply and qorm-server's heartbeat, getInfo and spin routes
# take turns, run by run, with the same wrk settings, ROUNDS times; the medians of each and their
# ratios to nginx's are printed. With QORM_BASE_BIN (another build, e.g. the previous commit's) its
# routes take their turns too, and the ratios of this build to that one are printed as well.
#
#   bench/http/paired.sh                                   # 5 rounds of 10 s runs
#   ROUNDS=3 DURATION=5s bench/http/paired.sh
#   QORM_BASE_BIN=/tmp/base/build/bin/qorm-server bench/http/paired.sh
#   SCENARIOS="heart" ROUNDS=11 bench/http/paired.sh         # some of heart, getInfo, spin
#
# Needs wrk, nginx (nginx-light), protoc and curl: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
base_bin=${QORM_BASE_BIN:-}
rounds=${ROUNDS:-5}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
workers=${WORKERS:-$(nproc)}
read -r -a scenarios <<<"${SCENARIOS:-heart getInfo spin}"
declare -A script_of=([heart]=heart.lua [getInfo]=get_info.lua [spin]=spin.lua)
for s in "${scenarios[@]}"; do
  [[ -n ${script_of[$s]:-} ]] || { echo "unknown scenario $s (heart, getInfo, spin)" >&2; exit 1; }
done

for tool in wrk nginx protoc curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run QORM_LOAD_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done
for b in "$bin" ${base_bin:+"$base_bin"}; do
  [[ -x $b ]] || { echo "no server binary at $b" >&2; exit 1; }
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

tmp=$(mktemp -d /tmp/qorm-paired-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

nginx_port=$(free_port)
nginx_pid=$(start_nginx "$nginx_port"); pids+=("$nginx_pid")
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

# A server, logged in for the load scripts; sets <name>_port, <name>_pid, <name>_uid/token/players.
prepare() {  # name, binary
  local name=$1 port pid
  port=$(free_port)
  while [[ $port == "$nginx_port" ]]; do port=$(free_port); done
  pid=$(start_server "$name" "$2" "$port"); pids+=("$pid")
  printf -v "${name}_port" '%s' "$port"
  printf -v "${name}_pid" '%s' "$pid"
  local who; who=$(login "$port")
  printf -v "${name}_who" '%s' "$who"
  printf -v "${name}_players" '%s' "$(login_players "$port" "${PLAYERS:-64}")"
}

# One run of a scenario on a server; appends "rate cpu" to $tmp/runs/<label>.
turn() {  # label, name (qorm|base|nginx), script
  local label=$1 name=$2 script=$3 r
  if [[ $name == nginx ]]; then
    # shellcheck disable=SC2086
    r=$(run_wrk "$label" "$nginx_port" "$here/$script" $nginx_pids)
  else
    local port_var=${name}_port pid_var=${name}_pid who_var=${name}_who players_var=${name}_players
    IFS=: read -r QORM_UID QORM_TOKEN <<<"${!who_var}"
    QORM_PLAYERS=${!players_var}
    export QORM_UID QORM_TOKEN QORM_GT=QORM QORM_PLAYERS
    r=$(run_wrk "$label" "${!port_var}" "$here/$script" "${!pid_var}")
  fi
  echo "$r" >>"$tmp/runs/$label"
}

mkdir -p "$tmp/runs"
prepare qorm "$bin"
[[ -n $base_bin ]] && prepare base "$base_bin"

echo "wrk -t$threads -c$connections -d$duration, $rounds rounds; server threads and nginx workers: $workers" >&2
names=(qorm); [[ -n $base_bin ]] && names+=(base)
for round in $(seq 1 "$rounds"); do
  echo "round $round" >&2
  turn nginx nginx heart.lua
  # The two builds swap places every round, so that neither always meets the machine just
  # after the same run.
  order=("${names[@]}")
  if (( round % 2 == 0 && ${#names[@]} == 2 )); then order=("${names[1]}" "${names[0]}"); fi
  for scenario in "${scenarios[@]}"; do
    for name in "${order[@]}"; do
      turn "$name-$scenario" "$name" "${script_of[$scenario]}"
    done
  done
done

median() {  # file, column
  sort -g -k"$2","$2" "$1" | awk -v c="$2" '{v[NR] = $c} END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

n=$(median "$tmp/runs/nginx" 1)
printf '%-16s %12s %10s %14s %18s\n' "" "median req/s" "to nginx" "to base build" "server CPU us/req"
printf '%-16s %12.0f %10s %14s %18.2f\n' "nginx" "$n" "" "" "$(median "$tmp/runs/nginx" 2)"
for scenario in "${scenarios[@]}"; do
  for name in "${names[@]}"; do
    r=$(median "$tmp/runs/$name-$scenario" 1)
    c=$(median "$tmp/runs/$name-$scenario" 2)
    vs_base=""
    if [[ $name == qorm && -n $base_bin ]]; then
      vs_base=$(awk -v a="$r" -v b="$(median "$tmp/runs/base-$scenario" 1)" 'BEGIN { printf "%.3f", a / b }')
    fi
    awk -v l="$name $scenario" -v r="$r" -v n="$n" -v vb="$vs_base" -v c="$c" \
      'BEGIN { printf "%-16s %12.0f %10.3f %14s %18.2f\n", l, r, r / n, vb, c }'
  done
done
