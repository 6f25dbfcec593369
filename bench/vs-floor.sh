#!/usr/bin/env bash
# The daemon's /health against the floor of serving it (floor_responder: one thread, recv, count the
# request ends, one send, no parsing), both on one CPU, loaded in turns by vorn_loadgen with the same
# options; BEFORE=<daemon binary> adds an earlier build. Prints one line per run with the hypervisor's
# steal over it (percent of one CPU, from /proc/stat), then each server's median req/s and its ratio to
# the floor's, with the spread of the round-by-round ratios. See bench/README.md.
#   CELLS ("connections:depth ...", default "64:1 1:1"), ROUNDS (5), DURATION (3), WARMUP (0.5),
#   SERVER_CPU (1), CLIENT_CPUS (2-7), THREADS (2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
daemon=${DAEMON:-$build/admin/vorn_browser_admin}
before=${BEFORE:-}
loadgen=$build/bench/http/vorn_loadgen
floor=$build/bench/http/floor_responder
rounds=${ROUNDS:-5} duration=${DURATION:-3} warmup=${WARMUP:-0.5}
server_cpu=${SERVER_CPU:-1} client_cpus=${CLIENT_CPUS:-2-7} threads=${THREADS:-2}
for f in "$daemon" "$loadgen" "$floor"; do [ -x "$f" ] || { echo "vs-floor: $f is missing" >&2; exit 1; }; done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vs-floor.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
declare -A sock
start_daemon() { # name binary
  mkdir -p "$tmp/$1/home" "$tmp/$1/sock"
  taskset -c "$server_cpu" env HOME="$tmp/$1/home" VORN_SOCKET_DIR="$tmp/$1/sock" "$2" >/dev/null 2>&1 &
  pids+=($!)
  sock[$1]=$tmp/$1/sock/vorn_browser/admin.sock
}
start_daemon ours "$daemon"
servers=(floor ours)
if [ -n "$before" ]; then start_daemon before "$before"; servers+=(before); fi
taskset -c "$server_cpu" "$floor" "$tmp/floor.sock" &
pids+=($!)
sock[floor]=$tmp/floor.sock
for s in "${servers[@]}"; do
  for _ in $(seq 100); do [ -S "${sock[$s]}" ] && break; sleep 0.05; done
done

steal() { awk -v c="cpu$server_cpu" '$1 == c { print $9 }' /proc/stat; }
hz=$(getconf CLK_TCK)
declare -A rps ratios
for cell in ${CELLS:-64:1 1:1}; do
  conns=${cell%%:*} depth=${cell#*:} t=$threads
  [ "$conns" -lt "$t" ] && t=$conns
  order=("${servers[@]}")
  for ((r = 1; r <= rounds; r++)); do
    declare -A got=()
    for s in "${order[@]}"; do
      s0=$(steal) t0=$(date +%s%N)
      line=$(taskset -c "$client_cpus" "$loadgen" -s "${sock[$s]}" -p /health -c "$conns" -d "$depth" \
        -t "$duration" -w "$warmup" -T "$t" | grep '^RESULT')
      s1=$(steal) t1=$(date +%s%N)
      v=$(sed -n 's/.* rps=\([^ ]*\).*/\1/p' <<<"$line")
      st=$(awk -v a="$s0" -v b="$s1" -v ns=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "%.1f", 100 * (b - a) / hz / (ns / 1e9) }')
      printf 'c=%s d=%s round=%s %-6s rps=%s steal=%s%%\n' "$conns" "$depth" "$r" "$s" "$v" "$st"
      got[$s]=$v
      rps[$cell,$s]="${rps[$cell,$s]:-} $v"
    done
    for s in "${servers[@]}"; do
      [ "$s" = floor ] && continue
      ratios[$cell,$s]="${ratios[$cell,$s]:-} $(awk -v a="${got[$s]}" -v b="${got[floor]}" 'BEGIN { print a / b }')"
    done
    order=("${order[@]:1}" "${order[0]}")
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
spread() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
echo
for cell in ${CELLS:-64:1 1:1}; do
  printf '/health c=%s d=%s: floor %.0f req/s' "${cell%%:*}" "${cell#*:}" "$(median "${rps[$cell,floor]}")"
  for s in "${servers[@]}"; do
    [ "$s" = floor ] && continue
    printf '; %s %.0f (%.2f of the floor, %s)' "$s" "$(median "${rps[$cell,$s]}")" "$(median "${ratios[$cell,$s]}")" \
      "$(spread "${ratios[$cell,$s]}")"
  done
  echo
done
