#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for a bounded time.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  which targets (default: http_session logger)
#   JOBS          build parallelism (default 4)
# Prints executions and speed per target; exits 1 if any target crashed, hung or broke an
# invariant, naming the input to keep under fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-http_session logger}
jobs=${JOBS:-4}
build=build/fuzz

if [ ! -f "$build/build.ninja" ]; then
  cmake --preset fuzz >/dev/null
fi
# shellcheck disable=SC2046 # one word per target
cmake --build --preset fuzz -j "$jobs" --target $(printf 'fuzz_%s ' $targets) >/dev/null

declare -A max_len=([http_session]=16384 [logger]=4096)
declare -A dict=([http_session]=fuzz/http.dict [logger]=fuzz/logger.dict)

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for t in $targets; do
  work=$build/corpus/$t         # grows from run to run; not in git
  artifacts=$build/artifacts/$t
  log=$build/fuzz-$t.log
  mkdir -p "$work" "$artifacts"
  find "$artifacts" -type f -delete
  seeds=(fuzz/corpus/"$t")
  [ -d fuzz/regressions/"$t" ] && seeds+=(fuzz/regressions/"$t")

  start=$(date +%s)
  status=0
  # The outer timeout only guards against a wedged fuzzer; -timeout catches an input that spins.
  timeout $((seconds * 2 + 120)) "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -max_len="${max_len[$t]:-4096}" -dict="${dict[$t]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -z "$runs" ]; then  # a crash ends the run before the final stats
    runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    speed=$(( ${runs:-0} / (elapsed > 0 ? elapsed : 1) ))
  fi
  printf '%-13s %10s executions in %3ss (%s/s), corpus %s files\n' \
    "$t" "${runs:-0}" "$elapsed" "${speed:-0}" "$(find "$work" -type f | wc -l)"

  found=$(find "$artifacts" -type f | sort)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    echo "  FAILED (exit $status); log: $log"
    grep -m1 -E 'invariant broken|ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error|timeout after' \
      "$log" | sed 's/^/  /' || true
    for f in $found; do
      echo "  input: $f  (keep it: cp $f fuzz/regressions/$t/<what-it-shows>)"
    done
  fi
done
exit "$failed"
