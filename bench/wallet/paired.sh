#!/usr/bin/env bash
# Operator mode against demo mode: the spin scenario against a server whose players play on the
# starting credit and one whose players play on the reference operator's wallet (qorm-wallet-sim on
# this machine, its ledger in memory), run after run in turn. Prints the medians, their ratio, the
# CPU time per spin (server, and server plus wallet) and the wallet calls per spin.
#
#   bench/wallet/paired.sh                      # 5 rounds of 10 s runs, 32 players
#   ROUNDS=3 DURATION=5s PLAYERS=64 bench/wallet/paired.sh
#
# Needs wrk, protoc and curl (QORM_LOAD_TOOLS=1 scripts/install-deps.sh) and the built binaries.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=${QORM_BIN:-$repo/build/bin/qorm-server}
sim_bin=${QORM_WALLET_SIM_BIN:-$repo/build/bin/qorm-wallet-sim}
rounds=${ROUNDS:-5}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
players=${PLAYERS:-32}
workers=$(nproc)

for tool in wrk protoc curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run QORM_LOAD_TOOLS=1 scripts/install-deps.sh" >&2; exit 1; }
done
for b in "$bin" "$sim_bin"; do [[ -x $b ]] || { echo "no binary at $b (make build)" >&2; exit 1; }; done

here=$(cd "$(dirname "$0")/../http" && pwd)
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"

tmp=$(mktemp -d /tmp/qorm-wallet-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export QORM_WALLET_SECRET=bench-secret
sim_port=$(free_port)
sim_args=(--listen "127.0.0.1:$sim_port" --db :memory:)
for i in $(seq 1 "$players"); do sim_args+=(--player "u$i:t$i:1000000000.00"); done
"$sim_bin" "${sim_args[@]}" >"$tmp/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_port "$sim_port" "$sim_pid"

demo_port=$(free_port)
demo_pid=$(start_server demo "$bin" "$demo_port")
pids+=("$demo_pid")
op_port=$(free_port)
admin_port=$(free_port)
op_pid=$(start_server operator "$bin" "$op_port" "  Admin:
    Listen: 127.0.0.1:$admin_port
  Operators:
    - Name: acme
      WalletUrl: http://127.0.0.1:$sim_port/wallet
      Secret: bench-secret")
pids+=("$op_pid")

# AuthReq{gametype: "QORM", ops: "acme", opstoken: "t<i>"}: fields 6, 14 and 15.
operator_login() {  # port, i
  local token="t$2" out uid tok
  out=$( { printf '\x32\x04QORM\x72\x04acme\x7a'; printf "\\x$(printf '%02x' "${#token}")"; printf '%s' "$token"; } |
          curl -sf --data-binary @- -H 'Content-Type: application/x-protobuf' "http://127.0.0.1:$1/auth/auth" |
          protoc --proto_path="$repo/proto" --decode=auth2.AuthRet auth2.proto)
  uid=$(printf '%s\n' "$out" | sed -n 's/^  uid: "\(.*\)"$/\1/p' | head -n1)
  tok=$(printf '%s\n' "$out" | sed -n 's/^token: "\(.*\)"$/\1/p' | head -n1)
  [[ -n $uid && -n $tok ]] || { echo "operator login failed: $out" >&2; exit 1; }
  echo "$uid:$tok"
}
demo_players=$(login_players "$demo_port" "$players")
op_players=""
for i in $(seq 1 "$players"); do op_players="${op_players:+$op_players,}$(operator_login "$op_port" "$i")"; done

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
: >"$tmp/demo.rates" >"$tmp/op.rates"
for r in $(seq 1 "$rounds"); do
  QORM_PLAYERS=$demo_players run_wrk "demo $r" "$demo_port" "$here/spin.lua" "$demo_pid" >>"$tmp/demo.rates"
  QORM_PLAYERS=$op_players run_wrk "operator $r" "$op_port" "$here/spin.lua" "$op_pid" >>"$tmp/op.rates"
done 2>"$tmp/wrk.log"
demo_rate=$(awk '{print $1}' "$tmp/demo.rates" | median)
op_rate=$(awk '{print $1}' "$tmp/op.rates" | median)
demo_cpu=$(awk '{print $2}' "$tmp/demo.rates" | median)
op_cpu=$(awk '{print $2}' "$tmp/op.rates" | median)
metrics=$(curl -sf "http://127.0.0.1:$admin_port/metrics")
calls=$(printf '%s\n' "$metrics" | awk '/^qorm_wallet_calls_total\{endpoint="(bet|win)"/ {s += $2} END {print s + 0}')
spins=$(printf '%s\n' "$metrics" | awk '/^qorm_spins_total\{/ {s += $2} END {print s + 0}')
paid=$(printf '%s\n' "$metrics" | awk '/^qorm_wallet_calls_total\{endpoint="bet"/ {s += $2} END {print s + 0}')
echo "spin, medians of $rounds runs of $duration, $players players, $connections connections:"
printf '  demo      %10.0f /s  %6.2f us server CPU a spin\n' "$demo_rate" "$demo_cpu"
printf '  operator  %10.0f /s  %6.2f us server CPU a spin\n' "$op_rate" "$op_cpu"
awk -v o="$op_rate" -v d="$demo_rate" 'BEGIN { printf "  operator / demo: %.2f x\n", o / d }'
awk -v c="$calls" -v s="$spins" -v p="$paid" 'BEGIN { printf "  wallet calls a spin: %.2f (bets %.0f, spins %.0f)\n", c / s, p, s }'
sim_cpu=$(cpu_ticks "$sim_pid")
echo "  qorm-wallet-sim CPU over the whole run: $((sim_cpu * 1000 / $(getconf CLK_TCK))) ms"
