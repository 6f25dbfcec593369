#!/usr/bin/env bash
# Serves the daemon's /health, / and /css/bootstrap.min.css from nginx and from the daemon, both over a Unix
# socket and pinned to the same processors, loads them in turns with identical vorn_loadgen options, and
# prints ours/nginx ratios (median and spread over the rounds) plus each server's RSS growth per idle
# connection. BEFORE=<daemon binary> adds an earlier build as a third server in the same rounds. Every run
# records the hypervisor's steal and other processes' load on the servers' and the generator's CPUs
# (/proc/stat); runs where either exceeded 5 % of a CPU on the servers' CPUs are marked and repeated. See
# bench/README.md.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
daemon=${DAEMON:-$build/admin/vorn_browser_admin}
before_bin=${BEFORE:-}
loadgen=${LOADGEN:-$build/bench/http/vorn_loadgen}
folio_tool=${FOLIO_SIZES:-$build/bench/http/folio_sizes}
nginx_bin=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
template=$root/bench/nginx/nginx.conf.in

duration=${DURATION:-3}
warmup=${WARMUP:-0.5}
rounds=${ROUNDS:-3}
max_rounds=${MAX_ROUNDS:-8}
# Steal or foreign load on the servers' CPUs above this share of one CPU marks a run as not to be believed.
noise_limit=${NOISE_LIMIT:-0.05}
idle_conns=${IDLE_CONNS:-10000}
measure_idle_memory=${IDLE:-1}
# The generator gets CPUs of its own, more of them than it has threads, so that it is never what the
# servers wait for, and the servers stay off CPU 0 (where the machine's own interrupts and timers go).
one_cpu=${ONE_CPU:-1}
four_cpus=${FOUR_CPUS:-1-4}
client_cpus_one=${CLIENT_CPUS_ONE:-${CLIENT_CPUS:-2-7}}
client_cpus_four=${CLIENT_CPUS_FOUR:-${CLIENT_CPUS:-5-12}}
client_threads_one=${CLIENT_THREADS_ONE:-2}
client_threads_four=${CLIENT_THREADS_FOUR:-4}
setups=${SETUPS:-one four}
out_dir=${OUT_DIR:-$build/bench/vs-nginx}
# AA_CHECK=1 puts a second nginx in the daemon's place: its ratios show how far this machine's noise goes.
aa_check=${AA_CHECK:-}
# How every round finds the servers' file bytes in the page cache: "readback" (both servers stopped,
# every file they send from, the daemons' executables and nginx's files alike, written back and
# dropped from the cache, then read back whole, as after a reboot) or "written" (as the copies were
# written, the state of runs before this knob).
page_cache=${PAGE_CACHE:-readback}

read -ra resources <<<"${RESOURCES:-/health / /css/bootstrap.min.css}"
# connections:depth
cells=()
for c in ${CELLS:-64:1 64:16 1:1}; do cells+=("${c%%:*} ${c#*:}"); done
servers=(nginx ours)
[ -z "$before_bin" ] || servers+=(before)

log() { printf '%s\n' "$*" >&2; }
die() {
  log "vs-nginx: $*"
  exit 1
}

for tool in taskset curl awk; do command -v "$tool" >/dev/null || die "$tool is missing"; done
[ -x "$nginx_bin" ] || die "nginx is missing (make deps installs it)"
[ -x "$folio_tool" ] || die "$folio_tool is missing: cmake --preset release && cmake --build --preset release"
case $page_cache in readback | written) ;; *) die "PAGE_CACHE is readback or written" ;; esac
[ -x "$loadgen" ] || die "$loadgen is missing: cmake --preset release && cmake --build --preset release"
[ -x "$daemon" ] || die "$daemon is missing: cmake --preset release && cmake --build --preset release"
[ -z "$before_bin" ] || [ -x "$before_bin" ] || die "BEFORE=$before_bin is not an executable"
[ -z "$before_bin" ] || [ -z "$aa_check" ] || die "AA_CHECK and BEFORE do not go together"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vs-nginx.XXXXXX")
declare -A pid_of=()
lg_pid="" started_pid=""
cleanup() {
  local p
  for p in "$lg_pid" "${pid_of[@]}" "$started_pid"; do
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
# The daemons are written in one piece, as the linker writes them: the daemon sends its embedded files
# from its own executable, whose page cache then holds them in one large folio, as it does for a binary
# read from disk. cp writes in pieces that leave 64 KiB folios, which hide what sharing one folio costs.
copy_whole() { dd if="$1" of="$2" bs=64M status=none && chmod +x "$2"; }
copy_whole "$daemon" "$tmp/vorn_browser_admin"
cp "$loadgen" "$tmp/vorn_loadgen"
cp "$folio_tool" "$tmp/folio_sizes"
folio_tool=$tmp/folio_sizes
daemon=$tmp/vorn_browser_admin
loadgen=$tmp/vorn_loadgen
daemon_id="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- 2>/dev/null || echo +changes), binary $(sha256sum "$daemon" | cut -c1-12)"
if [ -n "$before_bin" ]; then
  copy_whole "$before_bin" "$tmp/vorn_browser_admin.before"
  before_bin=$tmp/vorn_browser_admin.before
  before_id="$BEFORE, binary $(sha256sum "$before_bin" | cut -c1-12)"
fi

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
declare -A sock_dir_of=([ours]=$tmp/ours [before]=$tmp/before)
declare -A sock_of=([nginx]=$nginx_sock [ours]=$tmp/ours/vorn_browser/admin.sock
  [before]=$tmp/before/vorn_browser/admin.sock)
ours_sock=${sock_of[ours]}
mkdir -p "$www/css" "$ours_home" "$tmp/ours" "$tmp/before"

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

start_daemon() { # name binary cpus; sets started_pid
  mkdir -p "$ours_home/$1"
  taskset -c "$3" env HOME="$ours_home/$1" VORN_SOCKET_DIR="${sock_dir_of[$1]}" "$2" \
    >>"$tmp/$1.stdout" 2>>"$tmp/$1.stderr" &
  started_pid=$!
  wait_for_socket "${sock_of[$1]}" "$started_pid" "the daemon ($1)" ||
    die "the daemon ($1) did not start: $(tail -5 "$tmp/$1.stderr")"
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

start_server() { # name cpus workers
  case $1 in
    nginx) start_nginx_at "$nginx_prefix" "$nginx_sock" "$2" "$3" ;;
    ours)
      if [ -n "$aa_check" ]; then start_nginx_at "$tmp/nginx-b" "$ours_sock" "$2" "$3"; else start_daemon ours "$daemon" "$2"; fi
      ;;
    before) start_daemon before "$before_bin" "$2" ;;
  esac
  pid_of[$1]=$started_pid
  started_pid=""
}

stop_server() { # name
  local pid=${pid_of[$1]:-} status=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || [ "$1" = nginx ] || [ -n "$aa_check" ] || note "the daemon ($1) exited with status $status on SIGTERM"
  pid_of[$1]=""
}

# Processes whose memory and processor time count for a server: nginx's master and workers; the daemon is one.
server_pids() { # name
  local pid=${pid_of[$1]}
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

notes=()
note() {
  notes+=("$*")
  log "NOTE: $*"
}

# --- the bytes ------------------------------------------------------------------------------------------------

log "fetching the three resources from the daemon"
start_server ours "$one_cpu" 1
for r in /health / /css/bootstrap.min.css; do
  case $r in
    /health) file=$www/health.json ;;
    /) file=$www/index.html ;;
    *) file=$www$r ;;
  esac
  curl -sSf --unix-socket "$ours_sock" "http://localhost$r" -o "$tmp/fetched" || die "GET $r from the daemon failed"
  # Written as the daemons' copies are, in one piece: a file written in curl's small pieces sits in small
  # page-cache folios, and nginx then sends it markedly slower (about a fifth, measured here) than a file
  # written at once. With PAGE_CACHE=readback every round reads it back afresh anyway.
  dd if="$tmp/fetched" of="$file" bs=64M status=none
done
stop_server ours
health_json=$(<"$www/health.json")
case $health_json in *'$'* | *$'\n'*) die "the /health body cannot be written into an nginx return string" ;; esac
health_json_nginx=${health_json//\\/\\\\}
health_json_nginx=${health_json_nginx//\'/\\\'}
log "  /health $(wc -c <"$www/health.json") bytes, / $(wc -c <"$www/index.html") bytes, bootstrap.min.css $(wc -c <"$www/css/bootstrap.min.css") bytes"

# --- idle connections -----------------------------------------------------------------------------------------

declare -A idle
measure_idle() { # server cpus workers mode
  local server=$1 mode=$4 flag="" before after prev i pids out r sock
  [ "$mode" = request ] && flag=--idle-request
  start_server "$server" "$2" "$3"
  sock=${sock_of[$server]}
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
  stop_server "$server"
  idle[$setup,$server,$mode]=$(awk -v a="$after" -v b="$before" -v n="$idle_conns" 'BEGIN { printf "%.2f", (a - b) / n }')
  log "  idle $server $mode: RSS $before -> $after KiB, ${idle[$setup,$server,$mode]} KiB per connection"
}

# --- the page cache -------------------------------------------------------------------------------------------

# Which folios held the stylesheet's bytes for each server in each round ("KIBxCOUNT,..." and how many
# rounds saw it), for the table: for the daemon, the part of its executable that holds the file.
declare -A folios_seen
note_folios() { # server file [needle]
  local seen
  seen=$("$folio_tool" show "${@:2}" 2>/dev/null | sed -n 's/^folios=[0-9]* kib=//p')
  [ -n "$seen" ] || seen="unknown (needs root)"
  printf '%s FOLIOS %s round=%s kib=%s\n' "$setup" "$1" "$round" "$seen" >>"$out_dir/results.txt"
  folios_seen[$setup,$1]="${folios_seen[$setup,$1]:-}$seen;"
}
folio_summary() { # setup server
  tr ';' '\n' <<<"${folios_seen[$1,$2]:-}" | grep . | sort | uniq -c |
    awk '{ n = $1; $1 = ""; sub(/^ /, ""); printf "%s%s (%d round%s)", sep, $0, n, n == 1 ? "" : "s"; sep = "; " }'
}

# Each round starts every server afresh on bytes in the same state: stopped, their files are written
# back and dropped from the page cache (a file some process maps keeps its pages, so this comes after the
# stop), read back whole, the servers started and every resource fetched once from each.
fresh_servers() {
  local server r files=("$www/health.json" "$www/index.html" "$www/css/bootstrap.min.css" "$daemon")
  [ -z "$before_bin" ] || files+=("$before_bin")
  for server in "${servers[@]}"; do stop_server "$server"; done
  if [ "$page_cache" = readback ]; then
    while read -r l; do note "$l"; done < <("$folio_tool" evict "${files[@]}" 2>&1)
    "$folio_tool" load "${files[@]}"
  fi
  for server in "${servers[@]}"; do
    start_server "$server" "$cpus" "$workers"
    for r in "${resources[@]}"; do curl -sf --unix-socket "${sock_of[$server]}" "http://localhost$r" -o /dev/null; done
  done
  note_folios nginx "$www/css/bootstrap.min.css"
  if [ -z "$aa_check" ]; then note_folios ours "$daemon" "$www/css/bootstrap.min.css"; else note_folios ours "$www/css/bootstrap.min.css"; fi
  [ -z "$before_bin" ] || note_folios before "$before_bin" "$www/css/bootstrap.min.css"
}

# --- load -----------------------------------------------------------------------------------------------------

# Each cell's figures from every kept round, space-separated; the report takes their median and shows the
# spread of the round-by-round ratios. A round's runs are kept when none was marked; a cell that never got
# enough unmarked rounds keeps all of them.
declare -A rps p99 errs cpu cpr steal foreign cforeign clean tried all_rounds ratio ratio_before
append() { # array-name key value
  local -n arr=$1
  arr[$2]="${arr[$2]:-} $3"
}
median() {
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ a[NR] = $1 } END {
    if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
spread() { # "min-max" of a list
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END {
    if (NR == 0) print "-"; else printf "%.2f-%.2f\n", lo, hi }'
}
# One run of one server on one cell. Sets run_line (the figures, for the round's runs to be kept together)
# and run_marked (steal or foreign load on the servers' CPUs went over the limit).
run_cell() { # server path conns depth threads
  local server=$1 sock pids c0 c1 t0 t1 line busy s0 s1 g0 g1
  sock=${sock_of[$server]}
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

  if ! kill -0 "${pid_of[$server]}" 2>/dev/null; then
    local status=0
    wait "${pid_of[$server]}" || status=$?
    note "$server died (status $status) under $2 c=$3 d=$4 ($setup): $(tail -3 "$tmp/$server.stderr" 2>/dev/null | tr '\n' ' ')"
    start_server "$server" "$cpus" "$workers"
  fi
}

keep_round() { # cell-key "server=line" ...
  local key=$1 server l rn="" ro="" rb=""
  shift
  for arg in "$@"; do
    server=${arg%%=*} l=${arg#*=}
    read -r f_rps f_p99 f_cpu f_cpr f_steal f_foreign f_cfg f_err <<<"$l"
    append rps "$key,$server" "$f_rps"
    append p99 "$key,$server" "$f_p99"
    append cpu "$key,$server" "$f_cpu"
    append cpr "$key,$server" "$f_cpr"
    append steal "$key,$server" "$f_steal"
    append foreign "$key,$server" "$f_foreign"
    append cforeign "$key,$server" "$f_cfg"
    errs[$key,$server]=$((${errs[$key,$server]:-0} + f_err))
    case $server in nginx) rn=$f_rps ;; ours) ro=$f_rps ;; before) rb=$f_rps ;; esac
  done
  append ratio "$key" "$(awk -v a="$ro" -v b="$rn" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  [ -z "$rb" ] || append ratio_before "$key" "$(awk -v a="$ro" -v b="$rb" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}

mkdir -p "$out_dir"
: >"$out_dir/raw.txt"
: >"$out_dir/results.txt"
started=$(date +%s)

# How busy every CPU was just before the run, and the hypervisor's steal: the servers' and the
# generator's CPUs should be quiet.
cpu_table() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat)
  sleep 2
  b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{ n = NF / 2; tot = 0; idle = 0
    for (i = 2; i <= n; i++) { d = $(i + n) - $i; tot += d; if (i == 5 || i == 6 || i == 9) idle += d }
    st = $(9 + n) - $9; printf "%s %.0f%%/%.0f%%  ", substr($1, 4), 100 * (tot - idle) / tot, 100 * st / tot }
    END { print "" }'
}
cpus_before=$(cpu_table)
log "CPU busy/steal over 2 s before the run: $cpus_before"

for setup in $setups; do
  case $setup in
    one) cpus=$one_cpu workers=1 threads=$client_threads_one client_cpus=$client_cpus_one ;;
    four) cpus=$four_cpus workers=4 threads=$client_threads_four client_cpus=$client_cpus_four ;;
    *) die "unknown set-up $setup (one, four)" ;;
  esac
  log "== set-up '$setup': servers on CPU $cpus, load generator on CPUs $client_cpus"
  if [ "$measure_idle_memory" = 1 ]; then
    for server in "${servers[@]}"; do
      for mode in plain request; do measure_idle "$server" "$cpus" "$workers" "$mode"; done
    done
  fi

  server_cpu_list=$(expand_cpus "$cpus")
  client_cpu_list=$(expand_cpus "$client_cpus")
  order=("${servers[@]}")
  # Rounds go on until every cell has $rounds unmarked rounds, or $max_rounds rounds have run.
  for ((round = 1; round <= max_rounds; round++)); do
    fresh_servers
    pending=0
    for path in "${resources[@]}"; do
      for cell in "${cells[@]}"; do
        read -r conns depth <<<"$cell"
        base="$setup,$path,$conns,$depth"
        [ "${clean[$base]:-0}" -ge "$rounds" ] && continue
        pending=1
        t=$threads
        [ "$conns" -lt "$t" ] && t=$conns
        kept=()
        marked=0
        for server in "${order[@]}"; do
          run_cell "$server" "$path" "$conns" "$depth" "$t"
          kept+=("$server=$run_line")
          marked=$((marked | run_marked))
        done
        tried[$base]=$((${tried[$base]:-0} + 1))
        all_rounds[$base]="${all_rounds[$base]:-}$(IFS='|'; echo "${kept[*]}");"
        if [ "$marked" = 0 ]; then
          clean[$base]=$((${clean[$base]:-0} + 1))
          keep_round "$base" "${kept[@]}"
        fi
        # rotate who goes first, so that none always meets a warmer or a noisier machine
        order=("${order[@]:1}" "${order[0]}")
      done
    done
    [ "$pending" = 1 ] || break
  done
  # Cells without enough unmarked rounds are reported from every round they ran, and flagged.
  for path in "${resources[@]}"; do
    for cell in "${cells[@]}"; do
      read -r conns depth <<<"$cell"
      base="$setup,$path,$conns,$depth"
      [ "${clean[$base]:-0}" -ge "$rounds" ] && continue
      note "$path c=$conns d=$depth ($setup): only ${clean[$base]:-0} of ${tried[$base]:-0} rounds unmarked"
      for server in "${servers[@]}"; do
        k="$base,$server"
        rps[$k]='' p99[$k]='' cpu[$k]='' cpr[$k]='' steal[$k]='' foreign[$k]='' cforeign[$k]='' errs[$k]=0
      done
      ratio[$base]='' ratio_before[$base]=''
      IFS=';' read -ra rs <<<"${all_rounds[$base]}"
      for r in "${rs[@]}"; do
        [ -n "$r" ] || continue
        IFS='|' read -ra kept <<<"$r"
        keep_round "$base" "${kept[@]}"
      done
    done
  done
  for server in "${servers[@]}"; do stop_server "$server"; done
done
cpus_after=$(cpu_table)

# --- report ---------------------------------------------------------------------------------------------------

report() {
  local setup cpus threads path cell conns depth kn ko kb client_cpus
  printf 'vorn_browser_admin vs nginx %s over a Unix socket: %s s per cell after %s s warm-up, median of %s unmarked rounds\n' \
    "$("$nginx_bin" -v 2>&1 | sed 's/.*\///')" "$duration" "$warmup" "$rounds"
  printf 'daemon: tree %s\n' "$daemon_id"
  [ -z "$before_bin" ] || printf 'before: %s\n' "$before_id"
  [ -z "$aa_check" ] || printf 'A/A CHECK: "ours" is a second nginx with the same configuration\n'
  printf 'ratios are ours/nginx: req/s >= 1.00 and p99 <= 1.00 meet the goals; spread = lowest-highest of the\n'
  printf 'round-by-round req/s ratios; cpu = processors each server kept busy (median); us/req = server CPU time per\n'
  printf 'request; err = failed or non-2xx responses summed over the rounds; steal, foreign = %% of one CPU stolen by\n'
  printf 'the hypervisor or used by other processes on the servers'"'"' CPUs, worst of the servers'"'"' runs (median); gen =\n'
  printf 'foreign load on the generator'"'"'s CPUs; a row with fewer than %s unmarked rounds (steal or foreign > %s%% of a\n' \
    "$rounds" "$(awk -v l="$noise_limit" 'BEGIN { print l * 100 }')"
  printf 'CPU) shows every round and is flagged NOISY%s\n' \
    "$([ -z "$before_bin" ] || echo '; before = the earlier build, o/b = ours/before (median, spread)')"
  printf 'CPU busy/steal before the run: %s\n' "$cpus_before"
  printf 'CPU busy/steal after the run:  %s\n' "$cpus_after"
  for setup in $setups; do
    case $setup in
      one) cpus=$one_cpu threads=$client_threads_one client_cpus=$client_cpus_one ;;
      four) cpus=$four_cpus threads=$client_threads_four client_cpus=$client_cpus_four ;;
    esac
    printf '\n== %s: the servers on CPU %s; vorn_loadgen on CPUs %s with up to %s threads\n' \
      "$([ "$setup" = one ] && echo "one processor" || echo "four processors")" "$cpus" "$client_cpus" "$threads"
    printf '%-24s %5s %5s %10s %10s %6s %9s' resource conns depth "nginx rps" "ours rps" ratio spread
    [ -z "$before_bin" ] || printf ' %10s %5s %9s' "before rps" "o/b" spread
    printf ' %9s %9s %6s %9s %13s %6s %7s %5s %5s %5s %s\n' "nginx p99" "ours p99" ratio "cpu n/o" "us/req n/o" \
      ratio "err n/o" steal foreign gen goal
    for path in "${resources[@]}"; do
      for cell in "${cells[@]}"; do
        read -r conns depth <<<"$cell"
        base="$setup,$path,$conns,$depth"
        kn="$base,nginx" ko="$base,ours" kb="$base,before"
        awk -v path="$path" -v c="$conns" -v d="$depth" -v with_before="$([ -z "$before_bin" ] || echo 1)" \
          -v rn="$(median "${rps[$kn]:-}")" -v ro="$(median "${rps[$ko]:-}")" -v rb="$(median "${rps[$kb]:-}")" \
          -v rr="$(median "${ratio[$base]:-}")" -v rs="$(spread "${ratio[$base]:-}")" \
          -v br="$(median "${ratio_before[$base]:-}")" -v bs="$(spread "${ratio_before[$base]:-}")" \
          -v pn="$(median "${p99[$kn]:-}")" -v po="$(median "${p99[$ko]:-}")" \
          -v cn="$(median "${cpu[$kn]:-}")" -v co="$(median "${cpu[$ko]:-}")" \
          -v qn="$(median "${cpr[$kn]:-}")" -v qo="$(median "${cpr[$ko]:-}")" \
          -v steals="$(median "${steal[$kn]:-}") $(median "${steal[$ko]:-}") $(median "${steal[$kb]:-}")" \
          -v foreigns="$(median "${foreign[$kn]:-}") $(median "${foreign[$ko]:-}") $(median "${foreign[$kb]:-}")" \
          -v gens="$(median "${cforeign[$kn]:-}") $(median "${cforeign[$ko]:-}") $(median "${cforeign[$kb]:-}")" \
          -v noisy="$([ "${clean[$base]:-0}" -ge "$rounds" ] || echo 1)" \
          -v en="${errs[$kn]:-0}" -v eo="${errs[$ko]:-0}" '
          function worst(list, n, v, i, w) { n = split(list, v); w = 0; for (i = 1; i <= n; i++) if (v[i] > w) w = v[i]; return w }
          BEGIN {
            pr = pn > 0 ? po / pn : 0; qr = qn > 0 ? qo / qn : 0
            goal = (rr >= 1 && pr <= 1 && eo == 0) ? "ok" : "MISS"
            if (d == 1 && qr > 1) goal = goal "/cpu"
            if (noisy) goal = goal " NOISY"
            printf "%-24s %5d %5d %10.0f %10.0f %6.2f %9s", path, c, d, rn, ro, rr, rs
            if (with_before) printf " %10.0f %5.2f %9s", rb, br, bs
            printf " %7.0fus %7.0fus %6.2f %4.2f/%4.2f %6.2f/%6.2f %6.2f %7s %5.1f %5.1f %5.1f %s\n",
              pn, po, pr, cn, co, qn, qo, qr, en "/" eo,
              100 * worst(steals), 100 * worst(foreigns), 100 * worst(gens), goal }'
      done
    done
    printf 'page cache (%s): the stylesheet'"'"'s folios in KiB x count, each round after the warm-up fetch:\n' "$page_cache"
    printf '  nginx: %s\n  ours:  %s\n' "$(folio_summary "$setup" nginx)" "$(folio_summary "$setup" ours)"
    [ -z "$before_bin" ] || printf '  before: %s\n' "$(folio_summary "$setup" before)"
    if [ "$measure_idle_memory" = 1 ]; then
      printf '%s idle connections, RSS growth per connection (KiB; goal <= 1.00):\n' "$idle_conns"
      printf '  never used:        nginx %5s   ours %5s%s\n' "${idle[$setup,nginx,plain]}" "${idle[$setup,ours,plain]}" \
        "$([ -z "$before_bin" ] || echo "   before ${idle[$setup,before,plain]}")"
      printf '  after one request: nginx %5s   ours %5s%s\n' "${idle[$setup,nginx,request]}" "${idle[$setup,ours,request]}" \
        "$([ -z "$before_bin" ] || echo "   before ${idle[$setup,before,request]}")"
    fi
  done
  if ((${#notes[@]})); then
    printf '\nnotes:\n'
    printf '  %s\n' "${notes[@]}"
  fi
  printf '\nrun took %s s; per-run lines in %s\n' "$(($(date +%s) - started))" "$out_dir/results.txt"
}

report | tee "$out_dir/table.txt"
