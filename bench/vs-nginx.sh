#!/usr/bin/env bash
# Serves the daemon's /health, / and /css/bootstrap.min.css from nginx and from the daemon, both over a Unix
# socket and pinned to the same processors, loads them alternately with identical vorn_loadgen options, and
# prints ours/nginx ratios plus each server's RSS growth per idle connection. Every run records the hypervisor's
# steal and other processes' load on the servers' and the generator's CPUs (/proc/stat); runs where either
# exceeded 5 % of a CPU on the servers' CPUs are marked and repeated. See bench/README.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
daemon=${DAEMON:-$build/admin/vorn_browser_admin}
loadgen=${LOADGEN:-$build/bench/http/vorn_loadgen}
nginx_bin=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
template=$root/bench/nginx/nginx.conf.in

duration=${DURATION:-3}
warmup=${WARMUP:-0.5}
rounds=${ROUNDS:-3}
max_rounds=${MAX_ROUNDS:-8}
# Steal or foreign load on the servers' CPUs above this share of one CPU marks a run as not to be believed.
noise_limit=${NOISE_LIMIT:-0.05}
idle_conns=${IDLE_CONNS:-10000}
one_cpu=${ONE_CPU:-0}
four_cpus=${FOUR_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
client_threads_one=${CLIENT_THREADS_ONE:-2}
client_threads_four=${CLIENT_THREADS_FOUR:-8}
setups=${SETUPS:-one four}
out_dir=${OUT_DIR:-$build/bench/vs-nginx}
# AA_CHECK=1 puts a second nginx in the daemon's place: its ratios show how far this machine's noise goes.
aa_check=${AA_CHECK:-}

resources=(/health / /css/bootstrap.min.css)
cells=("64 1" "64 16" "1 1")

log() { printf '%s\n' "$*" >&2; }
die() {
  log "vs-nginx: $*"
  exit 1
}

for tool in taskset curl awk; do command -v "$tool" >/dev/null || die "$tool is missing"; done
[ -x "$nginx_bin" ] || die "nginx is missing (make deps installs it)"
[ -x "$loadgen" ] || die "$loadgen is missing: cmake --preset release && cmake --build --preset release"
[ -x "$daemon" ] || die "$daemon is missing: cmake --preset release && cmake --build --preset release"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vs-nginx.XXXXXX")
nginx_pid="" ours_pid="" lg_pid="" started_pid=""
cleanup() {
  local p
  for p in "$lg_pid" "$nginx_pid" "$ours_pid" "$started_pid"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  if [ -n "${KEEP_TMP:-}" ]; then log "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Run copies: the build tree may be rebuilt while this runs, and every phase must meet the same binaries.
cp "$daemon" "$tmp/vorn_browser_admin"
cp "$loadgen" "$tmp/vorn_loadgen"
daemon=$tmp/vorn_browser_admin
loadgen=$tmp/vorn_loadgen
daemon_id="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- 2>/dev/null || echo +changes), binary $(sha256sum "$daemon" | cut -c1-12)"

# Both servers and the idle client need a descriptor per connection, and inherit this limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit=$(ulimit -n)
if [ "$fd_limit" != unlimited ] && [ "$fd_limit" -lt $((idle_conns + 200)) ]; then
  idle_conns=$((fd_limit - 200))
  log "open-file limit is $fd_limit: holding $idle_conns idle connections instead"
fi
clk_tck=$(getconf CLK_TCK)

www=$tmp/www
nginx_prefix=$tmp/nginx
nginx_sock=$nginx_prefix/nginx.sock
ours_home=$tmp/home
ours_sock_dir=$tmp/ours
ours_sock=$ours_sock_dir/vorn_browser/admin.sock
mkdir -p "$www/css" "$ours_home" "$ours_sock_dir"

# --- processes ---------------------------------------------------------------------------------------------

wait_for_socket() { # sock pid name
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    if [ -S "$1" ] && curl -sf --max-time 2 --unix-socket "$1" http://localhost/health -o /dev/null; then
      return 0
    fi
    sleep 0.05
  done
  log "$3 did not answer on $1"
  return 1
}

start_daemon() { # cpus
  taskset -c "$1" env HOME="$ours_home" VORN_SOCKET_DIR="$ours_sock_dir" "$daemon" \
    >>"$tmp/ours.stdout" 2>>"$tmp/ours.stderr" &
  ours_pid=$!
  wait_for_socket "$ours_sock" "$ours_pid" "the daemon" || die "the daemon did not start: $(tail -5 "$tmp/ours.stderr")"
}

start_ours() { # cpus workers
  if [ -n "$aa_check" ]; then
    start_nginx_at "$tmp/nginx-b" "$ours_sock" "$1" "$2"
    ours_pid=$started_pid
  else
    start_daemon "$1"
  fi
}

stop_ours() {
  [ -n "$ours_pid" ] || return 0
  local status=0
  kill -TERM "$ours_pid" 2>/dev/null || true
  wait "$ours_pid" || status=$?
  [ "$status" -eq 0 ] || [ -n "$aa_check" ] || note "the daemon exited with status $status on SIGTERM"
  ours_pid=""
}

start_nginx_at() { # prefix socket cpus workers; sets started_pid
  local prefix=$1 sock=$2 conf user_line=""
  mkdir -p "$prefix/tmp"
  # As root nginx would switch its workers to "nobody", who cannot read the temp dir or the socket.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  conf=$(<"$template")
  conf=${conf//@USER_LINE@/"$user_line"}
  conf=${conf//@WORKERS@/"$4"}
  conf=${conf//@NOFILE@/"$((idle_conns + 1000))"}
  # nginx starts closing idle connections once fewer than 1/16 of worker_connections are free: leave room.
  conf=${conf//@WORKER_CONNECTIONS@/"$((idle_conns * 2 + 1000))"}
  conf=${conf//@PREFIX@/"$prefix"}
  conf=${conf//@SOCKET@/"$sock"}
  conf=${conf//@ROOT@/"$www"}
  conf=${conf//@HEALTH_JSON@/"$health_json_nginx"}
  printf '%s\n' "$conf" >"$prefix/nginx.conf"
  rm -f "$sock"
  taskset -c "$3" "$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" \
    -g 'daemon off;' >>"$prefix/stdout" 2>&1 &
  started_pid=$!
  wait_for_socket "$sock" "$started_pid" nginx || die "nginx did not start: $(tail -5 "$prefix/error.log")"
}

start_nginx() { # cpus workers
  start_nginx_at "$nginx_prefix" "$nginx_sock" "$1" "$2"
  nginx_pid=$started_pid
}

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

# Processes whose memory and processor time count for a server: nginx's master and workers; the daemon is one.
server_pids() { # nginx|ours
  local pid=$nginx_pid
  [ "$1" = ours ] && pid=$ours_pid
  echo "$pid" $(cat /proc/"$pid"/task/*/children 2>/dev/null)
}

rss_kib() {
  local p v total=0
  for p in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

cpu_ticks() {
  local p v total=0
  for p in "$@"; do
    # utime + stime; the fields are counted after the ")" that closes the command name
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }' || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# "0-3,6" -> "0 1 2 3 6"
expand_cpus() {
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}

# Busy and steal ticks summed over some CPUs, from /proc/stat: "busy steal". Busy is everything but idle,
# iowait and steal (guest time is inside user).
cpu_stat() { # cpu numbers...
  awk -v list=" $* " '$1 ~ /^cpu[0-9]+$/ && index(list, " " substr($1, 4) " ") {
    busy += $2 + $3 + $4 + $7 + $8; steal += $9 } END { print busy + 0, steal + 0 }' /proc/stat
}

sock_of() { if [ "$1" = nginx ]; then echo "$nginx_sock"; else echo "$ours_sock"; fi; }

notes=()
note() {
  notes+=("$*")
  log "NOTE: $*"
}

# --- the bytes ------------------------------------------------------------------------------------------------

log "fetching the three resources from the daemon"
start_daemon "$one_cpu"
for r in /health / /css/bootstrap.min.css; do
  case $r in
    /health) file=$www/health.json ;;
    /) file=$www/index.html ;;
    *) file=$www$r ;;
  esac
  curl -sSf --unix-socket "$ours_sock" "http://localhost$r" -o "$tmp/fetched" || die "GET $r from the daemon failed"
  # One large write: a file written in curl's small pieces sits in small page-cache folios, and nginx then
  # sends it markedly slower (about a fifth, measured here) than a file written at once.
  cp "$tmp/fetched" "$file"
done
stop_ours
health_json=$(<"$www/health.json")
case $health_json in *'$'* | *$'\n'*) die "the /health body cannot be written into an nginx return string" ;; esac
health_json_nginx=${health_json//\\/\\\\}
health_json_nginx=${health_json_nginx//\'/\\\'}
log "  /health $(wc -c <"$www/health.json") bytes, / $(wc -c <"$www/index.html") bytes, bootstrap.min.css $(wc -c <"$www/css/bootstrap.min.css") bytes"

# --- idle connections -----------------------------------------------------------------------------------------

declare -A idle
measure_idle() { # server cpus workers mode
  local server=$1 mode=$4 flag="" before after prev i pids out r
  [ "$mode" = request ] && flag=--idle-request
  if [ "$server" = nginx ]; then start_nginx "$2" "$3"; else start_ours "$2" "$3"; fi
  local sock
  sock=$(sock_of "$server")
  for r in "${resources[@]}"; do curl -sf --unix-socket "$sock" "http://localhost$r" -o /dev/null; done
  pids=$(server_pids "$server")
  before=$(rss_kib $pids)
  out=$tmp/idle.out
  : >"$out"
  taskset -c "$client_cpus" "$loadgen" -s "$sock" -p /health -i "$idle_conns" $flag >"$out" 2>&1 &
  lg_pid=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q IDLE_READY "$out" && break
    kill -0 "$lg_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q IDLE_READY "$out" || die "idle client against $server failed: $(cat "$out")"
  # Accepted is not yet settled: wait until the server's RSS stops moving.
  prev=-1
  after=$(rss_kib $pids)
  for ((i = 0; i < 20 && after != prev; i++)); do
    sleep 0.25
    prev=$after
    after=$(rss_kib $pids)
  done
  kill -TERM "$lg_pid"
  wait "$lg_pid" || true
  lg_pid=""
  grep -q 'dropped_by_server=0' "$out" || note "$server dropped idle connections ($mode): $(grep IDLE_ "$out" | tr '\n' ' ')"
  grep -q 'failed_requests=0' "$out" || note "$server failed requests on idle connections: $(grep IDLE_READY "$out")"
  kill -0 "${pids%% *}" 2>/dev/null || note "$server died holding $idle_conns idle connections"
  if [ "$server" = nginx ]; then stop_nginx; else stop_ours; fi
  idle[$setup,$server,$mode]=$(awk -v a="$after" -v b="$before" -v n="$idle_conns" 'BEGIN { printf "%.2f", (a - b) / n }')
  log "  idle $server $mode: RSS $before -> $after KiB, ${idle[$setup,$server,$mode]} KiB per connection"
}

# --- load -----------------------------------------------------------------------------------------------------

# Each cell's figures from every kept round, space-separated; the report takes their median. A round's pair
# of runs is kept when neither was marked; a cell that never got enough unmarked pairs keeps all of them.
declare -A rps p99 errs cpu cpr steal foreign cforeign clean tried all_pairs
append() { # array-name key value
  local -n arr=$1
  arr[$2]="${arr[$2]:-} $3"
}
median() {
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END {
    if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# One run of one server on one cell. Sets run_line (the figures, for the round's two runs to be kept
# together) and run_marked (steal or foreign load on the servers' CPUs went over the limit).
run_cell() { # server path conns depth threads
  local server=$1 sock pids c0 c1 t0 t1 line busy s0 s1 g0 g1
  sock=$(sock_of "$server")
  pids=$(server_pids "$server")
  c0=$(cpu_ticks $pids)
  s0=$(cpu_stat $server_cpu_list)
  g0=$(cpu_stat $client_cpu_list)
  t0=$(date +%s%N)
  line=$(taskset -c "$client_cpus" "$loadgen" -s "$sock" -p "$2" -c "$3" -d "$4" -t "$duration" -w "$warmup" \
    -T "$5" 2>&1 | tee -a "$out_dir/raw.txt" | grep '^RESULT' || true)
  t1=$(date +%s%N)
  c1=$(cpu_ticks $pids)
  s1=$(cpu_stat $server_cpu_list)
  g1=$(cpu_stat $client_cpu_list)
  if [ -z "$line" ]; then
    note "no result from $server for $2 c=$3 d=$4 ($setup)"
    line="RESULT rps=0 p99_us=0 errors=1 client_cpu=0"
  fi
  field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$line"; }
  # Shares of one CPU over the run's wall time. Foreign load on the servers' CPUs is their busy time less
  # this server's own; on the generator's CPUs, less the generator's own (its client_cpu, processors kept
  # busy over the run). CPU per request counts the server's time over the warm-up and the measured
  # seconds, during which it was answering at the measured rate.
  read -r busy run_steal run_foreign run_cfg run_cpr < <(awk -v c=$((c1 - c0)) -v hz="$clk_tck" \
    -v ns=$((t1 - t0)) -v s0="$s0" -v s1="$s1" -v g0="$g0" -v g1="$g1" -v ccpu="$(field client_cpu)" \
    -v rps="$(field rps)" -v active="$(awk -v d="$duration" -v w="$warmup" 'BEGIN { print d + w }')" 'BEGIN {
      split(s0, a); split(s1, b); split(g0, x); split(g1, y); wall = ns / 1e9; own = c / hz
      steal = (b[2] - a[2]) / hz / wall; foreign = ((b[1] - a[1]) / hz - own) / wall
      cfg = (y[1] - x[1]) / hz / wall - ccpu
      if (foreign < 0) foreign = 0
      if (cfg < 0) cfg = 0
      cpr = rps > 0 ? own / (rps * active) * 1e6 : 0
      printf "%.2f %.3f %.3f %.3f %.2f\n", own / wall, steal, foreign, cfg, cpr }')
  run_marked=$(awk -v s="$run_steal" -v f="$run_foreign" -v l="$noise_limit" 'BEGIN { print (s > l || f > l) ? 1 : 0 }')
  run_line="$(field rps) $(field p99_us) $busy $run_cpr $run_steal $run_foreign $run_cfg $(field errors)"
  printf '%s %s %s c=%s d=%s round=%s %s server_cpu=%s cpu_us_per_req=%s steal=%s foreign=%s client_foreign=%s marked=%s\n' \
    "$setup" "$server" "$2" "$3" "$4" "$round" "$line" "$busy" "$run_cpr" "$run_steal" "$run_foreign" "$run_cfg" \
    "$run_marked" >>"$out_dir/results.txt"
  log "  $server $2 c=$3 d=$4: $(field rps) req/s, p99 $(field p99_us) us, $run_cpr us CPU/req, steal $run_steal," \
    "foreign $run_foreign / client CPUs $run_cfg$([ "$run_marked" = 1 ] && echo ' MARKED')"

  if [ "$server" = ours ] && ! kill -0 "$ours_pid" 2>/dev/null; then
    local status=0
    wait "$ours_pid" || status=$?
    note "the daemon died (status $status) under $2 c=$3 d=$4 ($setup): $(tail -3 "$tmp/ours.stderr" | tr '\n' ' ')"
    start_ours "$cpus" "$workers"
  fi
  if [ "$server" = nginx ] && ! kill -0 "$nginx_pid" 2>/dev/null; then
    note "nginx died under $2 c=$3 d=$4 ($setup)"
    start_nginx "$cpus" "$workers"
  fi
}

keep_pair() { # cell-key nginx-line ours-line
  local server l
  for server in nginx ours; do
    if [ "$server" = nginx ]; then l=$2; else l=$3; fi
    read -r f_rps f_p99 f_cpu f_cpr f_steal f_foreign f_cfg f_err <<<"$l"
    append rps "$1,$server" "$f_rps"
    append p99 "$1,$server" "$f_p99"
    append cpu "$1,$server" "$f_cpu"
    append cpr "$1,$server" "$f_cpr"
    append steal "$1,$server" "$f_steal"
    append foreign "$1,$server" "$f_foreign"
    append cforeign "$1,$server" "$f_cfg"
    errs[$1,$server]=$((${errs[$1,$server]:-0} + f_err))
  done
}

mkdir -p "$out_dir"
: >"$out_dir/raw.txt"
: >"$out_dir/results.txt"
started=$(date +%s)

for setup in $setups; do
  case $setup in
    one) cpus=$one_cpu workers=1 threads=$client_threads_one ;;
    four) cpus=$four_cpus workers=4 threads=$client_threads_four ;;
    *) die "unknown set-up $setup (one, four)" ;;
  esac
  log "== set-up '$setup': servers on CPU $cpus, load generator on CPUs $client_cpus"
  for server in nginx ours; do
    for mode in plain request; do measure_idle "$server" "$cpus" "$workers" "$mode"; done
  done

  server_cpu_list=$(expand_cpus "$cpus")
  client_cpu_list=$(expand_cpus "$client_cpus")
  start_nginx "$cpus" "$workers"
  start_ours "$cpus" "$workers"
  order=(nginx ours)
  # Rounds go on until every cell has $rounds unmarked pairs, or $max_rounds rounds have run.
  for ((round = 1; round <= max_rounds; round++)); do
    pending=0
    for path in "${resources[@]}"; do
      for cell in "${cells[@]}"; do
        read -r conns depth <<<"$cell"
        base="$setup,$path,$conns,$depth"
        [ "${clean[$base]:-0}" -ge "$rounds" ] && continue
        pending=1
        t=$threads
        [ "$conns" -lt "$t" ] && t=$conns
        declare -A pair=()
        marked=0
        for server in "${order[@]}"; do
          run_cell "$server" "$path" "$conns" "$depth" "$t"
          pair[$server]=$run_line
          marked=$((marked | run_marked))
        done
        tried[$base]=$((${tried[$base]:-0} + 1))
        all_pairs[$base]="${all_pairs[$base]:-}${pair[nginx]}|${pair[ours]};"
        if [ "$marked" = 0 ]; then
          clean[$base]=$((${clean[$base]:-0} + 1))
          keep_pair "$base" "${pair[nginx]}" "${pair[ours]}"
        fi
        # alternate who goes first, so that neither always meets a warmer or a noisier machine
        order=("${order[1]}" "${order[0]}")
      done
    done
    [ "$pending" = 1 ] || break
  done
  # Cells without enough unmarked pairs are reported from every pair they ran, and flagged.
  for path in "${resources[@]}"; do
    for cell in "${cells[@]}"; do
      read -r conns depth <<<"$cell"
      base="$setup,$path,$conns,$depth"
      [ "${clean[$base]:-0}" -ge "$rounds" ] && continue
      note "$path c=$conns d=$depth ($setup): only ${clean[$base]:-0} of ${tried[$base]:-0} pairs unmarked"
      for server in nginx ours; do
        k="$base,$server"
        rps[$k]='' p99[$k]='' cpu[$k]='' cpr[$k]='' steal[$k]='' foreign[$k]='' cforeign[$k]='' errs[$k]=0
      done
      IFS=';' read -ra ps <<<"${all_pairs[$base]}"
      for pr in "${ps[@]}"; do [ -n "$pr" ] && keep_pair "$base" "${pr%%|*}" "${pr#*|}"; done
    done
  done
  stop_ours
  stop_nginx
done

# --- report ---------------------------------------------------------------------------------------------------

report() {
  local setup cpus threads path cell conns depth kn ko
  printf 'vorn_browser_admin vs nginx %s over a Unix socket: %s s per cell after %s s warm-up, median of %s unmarked rounds\n' \
    "$("$nginx_bin" -v 2>&1 | sed 's/.*\///')" "$duration" "$warmup" "$rounds"
  printf 'daemon: tree %s\n' "$daemon_id"
  [ -z "$aa_check" ] || printf 'A/A CHECK: "ours" is a second nginx with the same configuration\n'
  printf 'ratios are ours/nginx: req/s >= 1.00 and p99 <= 1.00 meet the goals; cpu = processors each server kept\n'
  printf 'busy (median); us/req = server CPU time per request; err = failed or non-2xx responses summed over the\n'
  printf 'rounds; steal, foreign = %% of one CPU stolen by the hypervisor or used by other processes on the servers'"'"'\n'
  printf 'CPUs, worst of the two servers'"'"' runs (median); gen = foreign load on the generator'"'"'s CPUs; a row with fewer\n'
  printf 'than %s unmarked rounds (steal or foreign > %s%% of a CPU) shows every round and is flagged NOISY\n' \
    "$rounds" "$(awk -v l="$noise_limit" 'BEGIN { print l * 100 }')"
  for setup in $setups; do
    case $setup in
      one) cpus=$one_cpu threads=$client_threads_one ;;
      four) cpus=$four_cpus threads=$client_threads_four ;;
    esac
    printf '\n== %s: both servers on CPU %s; vorn_loadgen on CPUs %s with up to %s threads\n' \
      "$([ "$setup" = one ] && echo "one processor" || echo "four processors")" "$cpus" "$client_cpus" "$threads"
    printf '%-24s %5s %5s %11s %11s %6s %9s %9s %6s %9s %13s %6s %7s %5s %5s %5s %s\n' resource conns depth \
      "nginx rps" "ours rps" ratio "nginx p99" "ours p99" ratio "cpu n/o" "us/req n/o" ratio "err n/o" steal \
      foreign gen goal
    for path in "${resources[@]}"; do
      for cell in "${cells[@]}"; do
        read -r conns depth <<<"$cell"
        kn="$setup,$path,$conns,$depth,nginx"
        ko="$setup,$path,$conns,$depth,ours"
        awk -v path="$path" -v c="$conns" -v d="$depth" \
          -v rn="$(median "${rps[$kn]:-}")" -v ro="$(median "${rps[$ko]:-}")" \
          -v pn="$(median "${p99[$kn]:-}")" -v po="$(median "${p99[$ko]:-}")" \
          -v cn="$(median "${cpu[$kn]:-}")" -v co="$(median "${cpu[$ko]:-}")" \
          -v qn="$(median "${cpr[$kn]:-}")" -v qo="$(median "${cpr[$ko]:-}")" \
          -v sn="$(median "${steal[$kn]:-}")" -v so="$(median "${steal[$ko]:-}")" \
          -v fn="$(median "${foreign[$kn]:-}")" -v fo="$(median "${foreign[$ko]:-}")" \
          -v gn="$(median "${cforeign[$kn]:-}")" -v go="$(median "${cforeign[$ko]:-}")" \
          -v noisy="$([ "${clean[$setup,$path,$conns,$depth]:-0}" -ge "$rounds" ] || echo 1)" \
          -v en="${errs[$kn]:-0}" -v eo="${errs[$ko]:-0}" 'BEGIN {
            rr = rn > 0 ? ro / rn : 0; pr = pn > 0 ? po / pn : 0; qr = qn > 0 ? qo / qn : 0
            goal = (rr >= 1 && pr <= 1 && eo == 0) ? "ok" : "MISS"
            if (d == 1 && qr > 1) goal = goal "/cpu"
            if (noisy) goal = goal " NOISY"
            printf "%-24s %5d %5d %11.0f %11.0f %6.2f %7.0fus %7.0fus %6.2f %4.2f/%4.2f %6.2f/%6.2f %6.2f %7s %5.1f %5.1f %5.1f %s\n",
              path, c, d, rn, ro, rr, pn, po, pr, cn, co, qn, qo, qr, en "/" eo,
              100 * (sn > so ? sn : so), 100 * (fn > fo ? fn : fo), 100 * (gn > go ? gn : go), goal }'
      done
    done
    printf '%s idle connections, RSS growth per connection (KiB; goal <= 1.00):\n' "$idle_conns"
    printf '  never used:        nginx %5s   ours %5s\n' "${idle[$setup,nginx,plain]}" "${idle[$setup,ours,plain]}"
    printf '  after one request: nginx %5s   ours %5s\n' "${idle[$setup,nginx,request]}" "${idle[$setup,ours,request]}"
  done
  if ((${#notes[@]})); then
    printf '\nnotes:\n'
    printf '  %s\n' "${notes[@]}"
  fi
  printf '\nrun took %s s; per-run lines in %s\n' "$(($(date +%s) - started))" "$out_dir/results.txt"
}

report | tee "$out_dir/table.txt"
