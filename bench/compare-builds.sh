#!/usr/bin/env bash
# A coarse check that two or more builds of the same tree (other compiler flags) run alike: each
# build's bench_logger, then its daemon under vorn_loadgen, taken in turns so that the machine's
# mood is shared. Prints one line per measurement and the hypervisor steal over the whole run; with
# perf (linux-perf), also the daemon's instructions and cycles per request.
#   bench/compare-builds.sh BUILD_DIR...     (each with admin/, bench/logger/ and bench/http/ built)
# CPUS (default 12-14): the first runs the daemon, the rest the load generator.
set -euo pipefail
[ $# -ge 2 ] || {
  echo "usage: $0 BUILD_DIR BUILD_DIR..." >&2
  exit 2
}
cpus=${CPUS:-12-14}
first=${cpus%%[-,]*}
# the rest of the set: "12-14" leaves 13-14, "12,13,14" leaves 13,14, a single CPU is shared
if [[ $cpus =~ ^([0-9]+)-([0-9]+)$ ]]; then
  rest=$((first + 1))-${BASH_REMATCH[2]}
else
  rest=$(echo "$cpus" | sed 's/^[0-9]*,//')
fi
[ "$rest" != "$cpus" ] || rest=$first
rounds=${ROUNDS:-3}
duration=${DURATION:-3}
scale=${LOGGER_SCALE:-0.3}
loadgen=$1/bench/http/vorn_loadgen # one generator for every daemon
perf=$(command -v perf || true)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/compare-builds.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

steal() { awk '/^cpu /{print $9}' /proc/stat; }
total() { awk '/^cpu /{s=0; for (i=2;i<=NF;i++) s+=$i; print s}' /proc/stat; }
s0=$(steal) t0=$(total)

for round in $(seq "$rounds"); do
  for b in "$@"; do
    name=$(basename "$b")
    taskset -c "$cpus" "$b/bench/logger/bench_logger" "$scale" >"$tmp/logger.txt"
    awk -v n="$name" -v r="$round" '/^[148] +[0-9.]+ +[0-9.]+/ && !seen[$1]++ {
      printf "round %s %-6s logger producers=%s ours_Mps=%s\n", r, n, $1, $2 }' "$tmp/logger.txt"

    mkdir -p "$tmp/home" "$tmp/sock"
    HOME=$tmp/home VORN_SOCKET_DIR=$tmp/sock taskset -c "$first" "$b/admin/vorn_browser_admin" >/dev/null &
    pid=$!
    sock=$tmp/sock/vorn_browser/admin.sock
    for _ in $(seq 200); do [ -S "$sock" ] && break; sleep 0.05; done
    for path in /health /css/bootstrap.min.css; do
      taskset -c "$rest" "$loadgen" -s "$sock" -p "$path" -c 64 -d 1 -T 2 -n 20000 >/dev/null # warm
      # The daemon's own instructions and cycles per request (user space) barely feel the
      # neighbours that move req/s and p99 on a shared machine.
      perf_pid=""
      if [ -n "$perf" ]; then
        "$perf" stat -x, -e instructions:u,cycles:u -p "$pid" -o "$tmp/perf.txt" &
        perf_pid=$!
        sleep 0.2
      fi
      line=$(taskset -c "$rest" "$loadgen" -s "$sock" -p "$path" -c 64 -d 1 -T 2 -w 0 -t "$duration" | grep '^RESULT')
      per_req=""
      if [ -n "$perf_pid" ]; then
        kill -INT "$perf_pid" && wait "$perf_pid" || true
        n=$(echo "$line" | sed 's/.*requests=\([0-9]*\).*/\1/')
        per_req=$(awk -F, -v n="$n" '$3 ~ /^instructions/ {i=$1} $3 ~ /^cycles/ {c=$1}
          END { if (n > 0) printf " insn/req=%.0f cycles/req=%.0f", i / n, c / n }' "$tmp/perf.txt")
      fi
      rps=$(echo "$line" | sed 's/.*rps=\([0-9.]*\).*/\1/')
      p99=$(echo "$line" | sed 's/.*p99_us=\([0-9.]*\).*/\1/')
      printf "round %s %-6s http %-24s rps=%s p99_us=%s%s\n" "$round" "$name" "$path" "$rps" "$p99" "$per_req"
    done
    kill -TERM "$pid" && wait "$pid" || true
    pid=""
    rm -rf "$tmp/home" "$tmp/sock"
  done
done
s1=$(steal) t1=$(total)
awk -v s=$((s1 - s0)) -v t=$((t1 - t0)) 'BEGIN { printf "steal over the run: %.2f%% of all CPU time\n", 100 * s / t }'
