#!/usr/bin/env bash
# Soak test with fault injection: the real server under a mixed load of many players for a long
# while (soak.mjs), its Kafka broker taken down and up, its log folder made unwritable and writable
# again and, with STORE=redis, its Redis paused for two seconds. Every player's money is reconciled
# at the end, and the server's resident memory has to stay flat.
#
#   bench/soak/run.sh                      # 600 s, 1000 players, memory store
#   SOAK_SECONDS=60 bench/soak/run.sh      # the short version CI runs
#   STORE=redis PLAYERS=500 bench/soak/run.sh
#
# Needs redis-server (for STORE=redis), chattr, node and the built binaries in build/bin. The summary
# is printed and written to build/soak/summary.txt and build/soak/summary.json; the exit status is
# non-zero when a check failed. SOCKETS (64) bounds the driver's connections, LATENCY_BOUND_MS (3000)
# the time any request may take; SOAK_KEEP=1 keeps the temporary server tree (logs included).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
export SOAK_SECONDS=${SOAK_SECONDS:-600} PLAYERS=${PLAYERS:-1000} STORE=${STORE:-memory}
[[ $STORE == memory || $STORE == redis ]] || { echo "STORE must be memory or redis" >&2; exit 2; }
# The faults need room: each is undone well before the load ends, which then shows the recovery.
((SOAK_SECONDS >= 30)) || { echo "SOAK_SECONDS must be at least 30" >&2; exit 2; }
bin=$repo/build/bin
out=$repo/build/soak
source "$repo/bench/http/lib.sh"  # free_port, wait_port

# The binaries may be in the middle of a rebuild: give them a while to come back.
for b in qorm-server qorm-kafka-mock; do
  for _ in $(seq 1 120); do [[ -x $bin/$b ]] && break; sleep 1; done
  [[ -x $bin/$b ]] || { echo "$bin/$b is missing: build first (make build)" >&2; exit 2; }
done
# protobufjs from the browser client's packages (installed by the build; npm ci if they are not).
if [[ ! -d $repo/web/node_modules/protobufjs ]]; then
  (cd "$repo/web" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi

tmp=$(mktemp -d /tmp/qorm-soak-XXXXXX)
tree=$tmp/server
mkdir -p "$out" "$tree/conf" "$tree/config" "$tree/run/bin" "$tree/logs" "$tmp/out"
cp -r "$repo/config/qorm" "$tree/config/qorm"
rm -f "$out/summary.txt" "$out/summary.json"

server_pid="" kafka_pid="" redis_pid=""
cleanup() {
  chattr -R -i "$tree/logs" 2>/dev/null || true  # in case the run stopped inside the log fault
  [[ -n $redis_pid ]] && kill -CONT "$redis_pid" 2>/dev/null || true
  for pid in $server_pid $kafka_pid $redis_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ ${SOAK_KEEP:-} == 1 ]]; then echo "server tree kept in $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# The Kafka broker reads its commands ("down", "up") from a pipe that this script keeps open: it
# serves until its input closes. Its first output line is the bootstrap address.
mkfifo "$tmp/kafka.in"
exec 3<>"$tmp/kafka.in"
"$bin/qorm-kafka-mock" --topic qorm-log <&3 >"$tmp/out/kafka.out" 2>"$tmp/out/kafka.err" &
kafka_pid=$!
for _ in $(seq 1 200); do [[ -s $tmp/out/kafka.out ]] && break; sleep 0.05; done
bootstrap=$(head -n1 "$tmp/out/kafka.out")
[[ -n $bootstrap ]] || { echo "the Kafka broker printed no address" >&2; exit 1; }

store=""
if [[ $STORE == redis ]]; then
  redis_port=$(free_port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$tmp/out" >"$tmp/out/redis.out" 2>&1 3>&- &
  redis_pid=$!
  wait_port "$redis_port" "$redis_pid"
  store="  Store:
    Kind: redis
    Addrs: 127.0.0.1:$redis_port
    KeyPrefix: qorm
    TimeoutMs: 1000"
fi

port=$(free_port)
admin_port=$(free_port)
cat >"$tree/conf/server.yml" <<YML
Sname: qorm-soak
Logger:
  LogFileConfig:
    Enable: true
    Filename: ../../logs/qorm.log
    MaxSize: 100
    MaxBackups: 3
    Compress: true
    Level: info
  LogKafkaConfig:
    Enable: true
    Topic: qorm-log
    Partition: 0
    Addrs: '$bootstrap'
    Level: info
  Stdout: stdout
  Level: warn
QORM:
  Server:
    Listen: 127.0.0.1:$port
    Name: qorm-soak
  Admin:
    Listen: 127.0.0.1:$admin_port
$store
YML
(cd "$tree/run/bin" && exec "$bin/qorm-server") >"$tmp/out/server.out" 2>"$tmp/out/server.err" 3>&- &
server_pid=$!
wait_port "$port" "$server_pid"
wait_port "$admin_port" "$server_pid"

echo "soak: ${SOAK_SECONDS}s, $PLAYERS players, $STORE store; server pid $server_pid on :$port" >&2
status=0
SERVER_URL=http://127.0.0.1:$port ADMIN_URL=http://127.0.0.1:$admin_port SERVER_PID=$server_pid \
  REDIS_PID=$redis_pid KAFKA_IN=$tmp/kafka.in KAFKA_OUT=$tmp/out/kafka.out LOG_DIR=$tree/logs \
  OUT_DIR=$out node "$repo/bench/soak/soak.mjs" 3>&- || status=$?

# A clean stop after all that: the server flushes its outputs (Kafka included) and exits with 0.
kill -TERM "$server_pid"
sleep 30 3>&- &
timer=$! first="" stop=0
wait -n -p first "$server_pid" "$timer" || stop=$?
if [[ $first == "$server_pid" ]]; then
  kill "$timer"
  server_pid=""
  stopped="exit status $stop"
else
  kill -KILL "$server_pid"
  stopped="no exit within 30 s: killed"
fi
echo "server stop (SIGTERM): $stopped" | tee -a "$out/summary.txt"
[[ $stopped == "exit status 0" ]] || status=1
if [[ -f $out/summary.json ]]; then
  node -e 'const fs = require("fs"), [file, stopped] = process.argv.slice(1), s = JSON.parse(fs.readFileSync(file));
    s.serverStop = stopped;
    if (stopped !== "exit status 0") { s.failures.push(`server stop: ${stopped}`); s.pass = false; }
    fs.writeFileSync(file, JSON.stringify(s, null, 2) + "\n");' "$out/summary.json" "$stopped"
fi
[[ $status == 0 ]] && echo "soak: PASS" >&2 || echo "soak: FAIL (details above and in $tmp/out when kept)" >&2
exit "$status"
