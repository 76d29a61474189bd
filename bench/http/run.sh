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

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; exit 1
}

wait_port() {  # port, pid: up to 10 s
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "process $2 exited before listening" >&2; return 1; }
    sleep 0.05
  done
  echo "port $1 did not open" >&2; return 1
}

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

# The server's tree: conf/server.yml, config/qorm, working directory run/bin. The console and
# the file log only warnings; the request log lines (standard output) go to a file, as nginx's
# access log does.
mkdir -p "$tmp/conf" "$tmp/config" "$tmp/run/bin" "$tmp/logs"
cp -r "$repo/config/qorm" "$tmp/config/qorm"
cat >"$tmp/conf/server.yml" <<YML
Sname: qorm-load
Logger:
  LogFileConfig:
    Enable: true
    Filename: ../../logs/qorm.log
    Level: warn
  LogKafkaConfig:
    Enable: false
  Stdout: stdout
  Level: warn
QORM:
  Server:
    Listen: 127.0.0.1:$qorm_port
    Name: qorm-load
YML
(cd "$tmp/run/bin" && exec "$bin") >"$tmp/logs/server.out" 2>"$tmp/logs/server.err" &
server_pid=$!
wait_port "$qorm_port" "$server_pid"

# The static-reply nginx: a two-byte body, like the heartbeat reply; access log to a file.
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<NGINX
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 100000000;
  default_type application/x-protobuf;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "ok"; }
  }
}
NGINX
nginx -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$nginx_port" "$nginx_pid"

# Log in once: AuthReq{gametype: "QORM"} is field 6, length 4.
login=$(printf '\x32\x04QORM' | curl -sf --data-binary @- -H 'Content-Type: application/x-protobuf' \
          "http://127.0.0.1:$qorm_port/auth/auth" | protoc --decode_raw)
QORM_UID=$(printf '%s\n' "$login" | sed -n 's/^  1: "\(.*\)"$/\1/p' | head -n1)
QORM_TOKEN=$(printf '%s\n' "$login" | sed -n 's/^2: "\(.*\)"$/\1/p' | head -n1)
[[ -n $QORM_UID && -n $QORM_TOKEN ]] || { echo "login failed: $login" >&2; exit 1; }
export QORM_UID QORM_TOKEN QORM_GT=QORM

# The heartbeat must pass the token check: its reply is then exactly 0x12 0x00, and no
# "token error" warning is logged.
reply=$(curl -sf -X POST --data-binary '' -H "uid: $QORM_UID" -H 'gt: QORM' -H "token: $QORM_TOKEN" \
          "http://127.0.0.1:$qorm_port/qorm/slot/heart" | od -An -tx1 | tr -d ' \n')
[[ $reply == 1200 ]] || { echo "unexpected heartbeat reply: $reply" >&2; exit 1; }

# CPU time (user + system, in clock ticks) used so far by the given processes.
cpu_ticks() {
  local total=0 f
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat" || continue
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# Runs wrk; prints the request rate and the server's CPU time per request in microseconds.
# On a machine shared with wrk (and perhaps other work), the CPU cost per request is the steadier
# of the two figures; the rate also depends on how the scheduler shares the cores.
run_wrk() {  # label, port, script, server pids...
  local label=$1 port=$2 script=$3 out rate requests c0 c1
  shift 3
  c0=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$script" "http://127.0.0.1:$port")
  c1=$(cpu_ticks "$@")
  rate=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
  requests=$(printf '%s\n' "$out" | awk '/requests in/ {print $1}')
  if printf '%s\n' "$out" | grep -q 'Non-2xx'; then
    echo "$label: non-2xx replies" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  printf '%s\n' "$out" | sed "s/^/  [$label] /" >&2
  awk -v r="$rate" -v c=$((c1 - c0)) -v n="$requests" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.2f\n", r, c * 1e6 / hz / n }'
}

# Players for the spin scenario, each logged in once.
players=""
for _ in $(seq 1 "${PLAYERS:-64}"); do
  one=$(printf '\x32\x04QORM' | curl -sf --data-binary @- -H 'Content-Type: application/x-protobuf' \
          "http://127.0.0.1:$qorm_port/auth/auth" | protoc --decode_raw)
  uid=$(printf '%s\n' "$one" | sed -n 's/^  1: "\(.*\)"$/\1/p' | head -n1)
  token=$(printf '%s\n' "$one" | sed -n 's/^2: "\(.*\)"$/\1/p' | head -n1)
  players="${players:+$players,}$uid:$token"
done
export QORM_PLAYERS=$players

here=$(cd "$(dirname "$0")" && pwd)
echo "wrk -t$threads -c$connections -d$duration; server threads and nginx workers: $workers" >&2
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
# shellcheck disable=SC2086
r=$(run_wrk nginx "$nginx_port" "$here/heart.lua" $nginx_pids); read -r nginx_rate nginx_cpu <<<"$r"
r=$(run_wrk heart "$qorm_port" "$here/heart.lua" "$server_pid"); read -r heart_rate heart_cpu <<<"$r"
r=$(run_wrk getInfo "$qorm_port" "$here/get_info.lua" "$server_pid"); read -r info_rate info_cpu <<<"$r"
r=$(run_wrk spin "$qorm_port" "$here/spin.lua" "$server_pid"); read -r spin_rate spin_cpu <<<"$r"

if grep -q 'token error' "$tmp/logs/server.out" "$tmp/logs/qorm.log" 2>/dev/null; then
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
