#!/usr/bin/env bash
# The players' store under load: the heartbeat and spin scenarios against a server keeping its
# players in memory and one keeping them in a local redis-server, run after run in turn, and, when
# QORM_BASE_BIN names another build (e.g. the previous commit's), that build on its memory store
# and on the same redis-server (a key prefix of its own) too, and with CLUSTER=1 one on a local three-primary Redis Cluster. Prints the medians and their
# ratios, then Redis's memory per idle player after a login flood.
#
#   bench/http/store.sh                                  # 3 rounds of 5 s runs
#   ROUNDS=5 DURATION=10s QORM_BASE_BIN=/tmp/base/bin/qorm-server bench/http/store.sh
#
# Needs wrk, protoc, curl and redis-server: QORM_LOAD_TOOLS=1 scripts/install-deps.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
base_bin=${QORM_BASE_BIN:-}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
login_duration=${LOGIN_DURATION:-10s}   # 0: no login flood
scenarios=(${SCENARIOS:-heart spin})

for tool in wrk protoc curl redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run QORM_LOAD_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "no server binary at $bin (build first, or set QORM_BIN)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

run_dir store

redis_port=$(free_port)
redis_pid=$(start_redis "$redis_port")
pids+=("$redis_pid")

store_yml="  Store:
    Kind: redis
    Addrs: 127.0.0.1:$redis_port
    KeyPrefix: load"

cluster_yml=""
if [[ ${CLUSTER:-0} == 1 ]]; then
  seeds=""
  for i in 1 2 3; do
    # The cluster bus listens 10000 above: keep both below the ephemeral range.
    p=$(free_port); while (( p > 22000 )); do p=$(free_port); done
    mkdir -p "$tmp/cluster$i"
    redis-server --port "$p" --bind 127.0.0.1 --dir "$tmp/cluster$i" --save "" --appendonly no --daemonize no \
      --loglevel warning --cluster-enabled yes --cluster-config-file nodes.conf >"$tmp/cluster$i/out" 2>&1 &
    pids+=("$!")
    wait_port "$p" "$!"
    seeds="${seeds:+$seeds,}127.0.0.1:$p"
  done
  # shellcheck disable=SC2046
  redis-cli --cluster create $(tr ',' ' ' <<<"$seeds") --cluster-yes >/dev/null
  until redis-cli -p "${seeds##*:}" cluster info | grep -q cluster_state:ok; do sleep 0.1; done
  cluster_pids="${pids[*]:1}"
  cluster_yml="  Store:
    Kind: redis
    Cluster: true
    Addrs: $seeds
    KeyPrefix: load"
fi

declare -A port pid
kinds=(memory redis)
[[ -n $cluster_yml ]] && kinds+=(cluster)
[[ -n $base_bin ]] && kinds=(base baseredis "${kinds[@]}")
for kind in "${kinds[@]}"; do
  port[$kind]=$(free_port)
  case $kind in
    base) pid[$kind]=$(start_server base "$base_bin" "${port[$kind]}") ;;
    baseredis) pid[$kind]=$(start_server baseredis "$base_bin" "${port[$kind]}" "${store_yml}base") ;;
    memory) pid[$kind]=$(start_server memory "$bin" "${port[$kind]}") ;;
    redis) pid[$kind]=$(start_server redis "$bin" "${port[$kind]}" "$store_yml") ;;
    cluster) pid[$kind]=$(start_server cluster "$bin" "${port[$kind]}" "$cluster_yml") ;;
  esac
  pids+=("${pid[$kind]}")
done

echo "wrk -t$threads -c$connections -d$duration, $rounds rounds; stores: ${kinds[*]}" >&2
declare -A rates cpus
for round in $(seq 1 "$rounds"); do
  for scenario in "${scenarios[@]}"; do
    for kind in "${kinds[@]}"; do
      p=${port[$kind]}
      IFS=: read -r QORM_UID QORM_TOKEN <<<"$(login "$p")"
      export QORM_UID QORM_TOKEN QORM_GT=QORM
      QORM_PLAYERS=$(login_players "$p" "${PLAYERS:-64}")
      export QORM_PLAYERS
      pids_measured=${pid[$kind]}
      [[ $kind == redis || $kind == baseredis ]] && pids_measured="${pid[$kind]} $redis_pid"
      [[ $kind == cluster ]] && pids_measured="${pid[$kind]} $cluster_pids"
      # shellcheck disable=SC2086
      r=$(run_wrk "$kind $scenario #$round" "$p" "$here/$scenario.lua" $pids_measured)
      read -r rate cpu <<<"$r"
      rates[$kind.$scenario]="${rates[$kind.$scenario]:-} $rate"
      cpus[$kind.$scenario]="${cpus[$kind.$scenario]:-} $cpu"
    done
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
printf '%-16s %12s %22s\n' "" "req/s" "CPU us/req (+redis)"
for scenario in "${scenarios[@]}"; do
  for kind in "${kinds[@]}"; do
    m=$(median <<<"${rates[$kind.$scenario]}")
    c=$(median <<<"${cpus[$kind.$scenario]}")
    printf '%-16s %12.0f %22.2f\n' "$kind $scenario" "$m" "$c"
    eval "med_${kind}_${scenario}=$m"
  done
done
[[ ${#scenarios[@]} -eq 2 ]] || exit 0
awk -v rh="$med_redis_heart" -v mh="$med_memory_heart" -v rs="$med_redis_spin" -v ms="$med_memory_spin" \
  'BEGIN { printf "redis / memory: heartbeat %.2f, spin %.2f\n", rh / mh, rs / ms }'
if [[ -n $cluster_yml ]]; then
  awk -v c="$med_cluster_spin" -v r="$med_redis_spin" 'BEGIN { printf "cluster / one node: spin %.2f\n", c / r }'
fi
if [[ -n $base_bin ]]; then
  awk -v bh="$med_base_heart" -v mh="$med_memory_heart" -v bs="$med_base_spin" -v ms="$med_memory_spin" \
    'BEGIN { printf "memory / base: heartbeat %.2f, spin %.2f\n", mh / bh, ms / bs }'
  awk -v bh="$med_baseredis_heart" -v rh="$med_redis_heart" -v bs="$med_baseredis_spin" -v rs="$med_redis_spin" \
    'BEGIN { printf "redis / base redis: heartbeat %.2f, spin %.2f\n", rh / bh, rs / bs }'
fi

[[ $login_duration == 0 ]] && exit 0
# Redis memory per idle player: a login flood, then INFO memory against the number of keys.
used() { redis-cli -p "$redis_port" info memory | sed -n 's/^used_memory:\([0-9]*\).*/\1/p'; }
keys() { redis-cli -p "$redis_port" dbsize; }
u0=$(used); k0=$(keys)
wrk -t"$threads" -c"$connections" -d"$login_duration" -s "$here/login.lua" "http://127.0.0.1:${port[redis]}" >/dev/null
u1=$(used); k1=$(keys)
awk -v u=$((u1 - u0)) -v k=$((k1 - k0)) \
  'BEGIN { printf "redis memory per idle player: %.0f bytes (%d logins)\n", u / k, k }'
