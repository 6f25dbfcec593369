#!/usr/bin/env bash
# A client opening CONNS connections at once with non-blocking connects, as a proxy does when it starts:
# each EAGAIN (the accept queue is full) is counted and retried after a pause, then one request on every
# connection shows that each was served. Runs against nginx and against one or more daemons, in turns,
# each pinned to the same processors, and prints the retries of every run with the hypervisor steal on
# the servers' and the client's processors over that run (/proc/stat).
# With STALL_WAVES=W every connection then sends half a request, in W waves 150 ms apart, and the
# server's resident memory growth per connection is shown (nginx's only with one worker).
#   bench/connect-burst.sh [DAEMON...]     (default: build/release/admin/vorn_browser_admin)
# SERVER_CPUS (default 1), CLIENT_CPUS (2-7), THREADS (2), CONNS (10000), ROUNDS (5), PAUSE_US (1000),
# STALL_WAVES (0: off), PREGROW=1 (the client grows its descriptor table before it connects, and
# connects several times faster).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
burst=$build/bench/http/connect_burst
nginx_bin=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
server_cpus=${SERVER_CPUS:-1}
client_cpus=${CLIENT_CPUS:-2-7}
threads=${THREADS:-2}
conns=${CONNS:-10000}
rounds=${ROUNDS:-5}
pause_us=${PAUSE_US:-1000}
stall_waves=${STALL_WAVES:-0}
pregrow=()
[ -z "${PREGROW:-}" ] || pregrow=(--pregrow)
[ $# -gt 0 ] || set -- "$build/admin/vorn_browser_admin"
[ -x "$burst" ] || {
  echo "$burst is missing: cmake --build --preset release --target connect_burst" >&2
  exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/connect-burst.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# CPU list ("1-4", "2,5") as one per line.
cpu_list() { echo "$1" | tr ',' '\n' | awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }'; }
server_set=$(cpu_list "$server_cpus")
watched=$( (echo "$server_set"; cpu_list "$client_cpus") | sort -un)
workers=$(echo "$server_set" | wc -l)
steal_of() { for c in $watched; do awk -v c="cpu$c" '$1 == c { print $9 }' /proc/stat; done | paste -sd' '; }
hz=$(getconf CLK_TCK)

wait_socket() { # socket
  for _ in $(seq 200); do
    [ -S "$1" ] && curl -sf --max-time 2 --unix-socket "$1" http://localhost/health -o /dev/null && return 0
    sleep 0.05
  done
  echo "no server answered on $1" >&2
  exit 1
}

start_nginx() {
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  mkdir -p "$tmp/nginx/tmp"
  cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes $workers;
worker_rlimit_nofile $((conns + 1000));
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
daemon off;
events { worker_connections $((conns * 2 + 1000)); }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/tmp;
  proxy_temp_path $tmp/nginx/tmp;
  fastcgi_temp_path $tmp/nginx/tmp;
  uwsgi_temp_path $tmp/nginx/tmp;
  scgi_temp_path $tmp/nginx/tmp;
  server {
    listen unix:$tmp/nginx.sock backlog=4096;
    location = /health { return 200 'ok'; }
  }
}
EOF
  taskset -c "$server_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>>"$tmp/nginx.err" &
  pid=$!
  socket=$tmp/nginx.sock
  wait_socket "$socket"
}

start_daemon() { # binary
  rm -rf "$tmp/home" "$tmp/sock"
  mkdir -p "$tmp/home" "$tmp/sock"
  taskset -c "$server_cpus" env HOME="$tmp/home" VORN_SOCKET_DIR="$tmp/sock" "$1" >/dev/null 2>>"$tmp/daemon.err" &
  pid=$!
  socket=$tmp/sock/vorn_browser/admin.sock
  wait_socket "$socket"
}

stop_server() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

echo "# $conns connections at once from $threads threads on CPUs $client_cpus, servers on CPUs $server_cpus," \
  "$pause_us us between a refused connect and its retry${PREGROW:+, descriptor table grown first};" \
  "steal: max over the watched CPUs, % of the run"
printf '%-5s %-40s %8s %8s %7s %8s %7s %12s\n' round server retries delayed served connect steal% stall-B/conn
for round in $(seq "$rounds"); do
  for server in nginx "$@"; do
    if [ "$server" = nginx ]; then start_nginx; else start_daemon "$server"; fi
    s0=$(steal_of)
    t0=$(date +%s.%N)
    stall=()
    if [ "$stall_waves" -gt 0 ]; then
      rss_pid=$pid
      [ "$server" != nginx ] || rss_pid=$(pgrep -P "$pid" | head -1)
      stall=(--stall "$stall_waves" --server-pid "$rss_pid")
    fi
    line=$(taskset -c "$client_cpus" "$burst" -n "$conns" -t "$threads" -p "$pause_us" "${pregrow[@]}" "${stall[@]}" "$socket" || true)
    t1=$(date +%s.%N)
    s1=$(steal_of)
    stop_server
    steal=$(awk -v a="$s0" -v b="$s1" -v t0="$t0" -v t1="$t1" -v hz="$hz" 'BEGIN {
      n = split(a, x, " "); split(b, y, " "); m = 0; w = t1 - t0
      for (i = 1; i <= n; i++) if (y[i] - x[i] > m) m = y[i] - x[i]
      printf "%.0f", 100 * m / hz / w }')
    get() { echo "$line" | tr ' ' '\n' | awk -F= -v k="$1" '$1 == k { print $2 }'; }
    name=$server
    [ ${#name} -le 40 ] || name=...${name: -37}
    stall_bytes=$(get stall_bytes_per_conn)
    [ "$server" != nginx ] || [ "$workers" -eq 1 ] || stall_bytes=-
    printf '%-5s %-40s %8s %8s %7s %7ss %6s %12s\n' "$round" "$name" "$(get retries)" \
      "$(get delayed_connections)" "$(get served)" "$(get connect_s)" "$steal" "${stall_bytes:--}"
  done
done
