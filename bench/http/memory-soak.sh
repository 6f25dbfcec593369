#!/usr/bin/env bash
# Where a long-running daemon's resident memory goes under mixed load: the page on keep-alive
# connections, the stylesheet pipelined, /health on connections that close after every answer (a
# new session per request), and (with node) connections that leave in the middle of a request, one
# DEBUG event each, with debug logging on. Prints RSS and the hypervisor's steal (percent of
# all CPUs since the previous line, from /proc/stat) every STEP seconds, then, with gdb, the
# allocator's view (malloc_stats: per-arena system and in-use bytes) and RSS after malloc_trim(0):
# memory that trimming returns was free but held; what stays is in use.
#   bench/http/memory-soak.sh [DAEMON] [SECONDS] [STEP]
set -euo pipefail
cd "$(dirname "$0")/../.."
daemon=${1:-build/release/admin/vorn_browser_admin}
seconds=${2:-120}
step=${3:-15}
gen=build/release/bench/http/vorn_loadgen
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

HOME=$tmp VORN_SOCKET_DIR=$tmp/s SPDLOG_LEVEL=vorn_browser_admin=debug "$daemon" >/dev/null 2>"$tmp/err" &
pid=$!
sock=$tmp/s/vorn_browser/admin.sock
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done

steal() { awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat; }
rss() { awk '/VmRSS/{print $2}' "/proc/$pid/status"; }

"$gen" -s "$sock" -p / -c 16 -d 2 -t "$seconds" >/dev/null &
"$gen" -s "$sock" -p /css/bootstrap.min.css -c 8 -d 16 -t "$seconds" >/dev/null &
"$gen" -s "$sock" -p /health -c 8 -d 1 -H 'Connection: close' -t "$seconds" >/dev/null &
if command -v node >/dev/null; then
  # 8 at a time: connect, send half a request, leave.
  node -e '
    const net = require("net");
    const [sock, secs] = process.argv.slice(1);
    const end = Date.now() + 1000 * Number(secs);
    const one = () => {
      if (Date.now() > end) return;
      const c = net.connect(sock, () => c.end("GET /health HTTP/1.1\r\nHo"));
      c.on("error", () => {});
      c.on("close", one);
      c.resume();
    };
    for (let i = 0; i < 8; i++) one();
  ' "$sock" "$seconds" &
fi
read -r s0 t0 < <(steal)
echo "t=0s rss=$(rss)kB"
for ((t = step; t <= seconds; t += step)); do
  sleep "$step"
  read -r s1 t1 < <(steal)
  echo "t=${t}s rss=$(rss)kB steal=$(awk -v a=$((s1 - s0)) -v b=$((t1 - t0)) 'BEGIN{printf "%.1f", b ? 100 * a / b : 0}')%"
  s0=$s1 t0=$t1
done
wait %2 %3 %4 %5 2>/dev/null || true
echo "after the load: rss=$(rss)kB"
if command -v gdb >/dev/null; then
  gdb -batch -p "$pid" -ex 'call (void)malloc_stats()' >/dev/null 2>&1 || true
  sleep 0.2
  awk '/^Arena/{a=$2} /system bytes/ && a!=""{sys=$4} /in use bytes/ && a!=""{printf "arena %s system=%dkB in_use=%dkB\n", a, sys/1024, $5/1024; a=""}' "$tmp/err"
  gdb -batch -p "$pid" -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1 || true
  echo "after malloc_trim(0): rss=$(rss)kB"
fi
