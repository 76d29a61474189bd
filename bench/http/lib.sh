# Shared pieces of the load scripts (sourced): ports, server trees, logins, wrk runs.
# Needs wrk, protoc and curl: QORM_LOAD_TOOLS=1 scripts/install-deps.sh

# A port below the kernel's ephemeral range (ip_local_port_range, 32768 and up by default): a port
# in that range may be taken as the local end of a client connection (wrk's, Redis's) between
# this check and the server's bind.
free_port() {
  local p low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  (( low > 12000 )) || low=32768
  for _ in $(seq 1 50); do
    p=$(( (RANDOM % (low - 11000)) + 10000 ))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port found" >&2; exit 1
}

# The run's scratch folder, $tmp, and $pids, the processes it starts: on exit they are stopped and
# the folder removed.
run_dir() {  # name
  tmp=$(mktemp -d "/tmp/qorm-$1-XXXXXX")
  pids=()
  trap stop_run EXIT
}
stop_run() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$tmp"
}

wait_port() {  # port, pid: up to 10 s
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || { echo "process $2 exited before listening" >&2; return 1; }
    sleep 0.05
  done
  echo "port $1 did not open" >&2; return 1
}

# Starts a redis-server of the run's own under $tmp/redis, without persistence, on the port, and
# waits until it answers; prints its pid.
start_redis() {  # port
  mkdir -p "$tmp/redis"
  redis-server --port "$1" --bind 127.0.0.1 --dir "$tmp/redis" --save "" --appendonly no \
    --daemonize no --loglevel warning >"$tmp/redis/out" 2>&1 &
  local pid=$!
  wait_port "$1" "$pid"
  until [[ $(redis-cli -p "$1" ping 2>/dev/null) == PONG ]]; do sleep 0.05; done
  echo "$pid"
}

# Starts a server binary in a tree of its own under $tmp, listening on the port; prints its pid.
# The console and the file log only warnings; the request log lines (standard output) go to a
# file, as nginx's access log does. `store` is an optional Store section (indented two spaces).
start_server() {  # name, binary, port, store
  local name=$1 binary=$2 port=$3 store=${4:-} dir=$tmp/$1
  mkdir -p "$dir/conf" "$dir/config" "$dir/run/bin" "$dir/logs"
  cp -r "$repo/config/qorm" "$dir/config/qorm"
  cat >"$dir/conf/server.yml" <<YML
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
    Listen: 127.0.0.1:$port
    Name: qorm-load
$store
YML
  (cd "$dir/run/bin" && exec "$binary") >"$dir/logs/server.out" 2>"$dir/logs/server.err" &
  local pid=$!
  wait_port "$port" "$pid"
  echo "$pid"
}

# The static-reply nginx under $tmp/nginx, $workers worker processes, listening on the port: a
# two-byte body, like the heartbeat reply; access log to a file. Prints its pid.
start_nginx() {  # port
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
    listen 127.0.0.1:$1;
    location / { return 200 "ok"; }
  }
}
NGINX
  nginx -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
    >/dev/null 2>&1 &
  local pid=$!
  wait_port "$1" "$pid"
  echo "$pid"
}

# Logs one player in; prints "uid:token". AuthReq{gametype: "QORM"} is field 6, length 4. The
# reply is decoded with its schema: a random token may well parse as a nested message raw.
login() {  # port
  local out uid token
  out=$(printf '\x32\x04QORM' | curl -sf --data-binary @- -H 'Content-Type: application/x-protobuf' \
          "http://127.0.0.1:$1/auth/auth" |
          protoc --proto_path="$repo/proto" --decode=auth2.AuthRet auth2.proto)
  uid=$(printf '%s\n' "$out" | sed -n 's/^  uid: "\(.*\)"$/\1/p' | head -n1)
  token=$(printf '%s\n' "$out" | sed -n 's/^token: "\(.*\)"$/\1/p' | head -n1)
  [[ -n $uid && -n $token ]] || { echo "login failed: $out" >&2; exit 1; }
  echo "$uid:$token"
}

# The players of the spin scenario, each logged in once: "uid:token,uid:token,..."
login_players() {  # port, count
  local players="" one
  for _ in $(seq 1 "$2"); do
    one=$(login "$1")
    players="${players:+$players,}$one"
  done
  echo "$players"
}

# CPU time (user + system, in clock ticks) used so far by the given processes.
cpu_ticks() {
  local total=0 f
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat" || continue
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# Runs wrk; prints the request rate and the CPU time per request in microseconds of the given
# processes. On a machine shared with wrk (and perhaps other work), the CPU cost per request is
# the steadier of the two figures; the rate also depends on how the scheduler shares the cores.
run_wrk() {  # label, port, script, pids...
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
