#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/) and runs each
# for a bounded time with parallel workers, starting from the seed corpora
# in fuzz/corpus/. Any finding (crash, sanitizer report, leak, failed check,
# a call slower than the timeout, an oversized allocation) fails the stage;
# the input that caused it is kept in build-fuzz/findings/.
#
#   bash tools/test-stages/fuzz.sh                                  ~4 minutes
#   VELMAR_FUZZ_SECONDS=1800 VELMAR_FUZZ_WORKERS=8 bash tools/test-stages/fuzz.sh
#                                                                   a longer run
#
# The targets run one after the other, each with VELMAR_FUZZ_WORKERS worker
# processes (default: the machine's cores, at most 8) in libFuzzer's fork
# mode, which shares one corpus between the workers: the gateway target for
# VELMAR_FUZZ_SECONDS (default 150), the matrix text target for half of
# that. To reproduce a finding: build-fuzz/fuzz/velmar_gateway_fuzzer FILE
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
dir=build-fuzz
seconds=${VELMAR_FUZZ_SECONDS:-150}
cores=$(nproc 2>/dev/null || echo 2)
workers=${VELMAR_FUZZ_WORKERS:-$(( cores < 8 ? cores : 8 ))}
jobs=${VELMAR_FUZZ_BUILD_JOBS:-$cores}

cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_WERROR=ON -DVELMAR_BUILD_FUZZERS=ON \
  -DVELMAR_SANITIZE=ON -DVELMAR_BUILD_TESTS=OFF -DVELMAR_BUILD_OCTAVE=OFF \
  -DVELMAR_BUILD_BENCHMARKS=OFF >/dev/null
targets=(velmar_gateway_fuzzer)
if cmake --build "$dir" --target help | grep velmar_matrix_text_fuzzer >/dev/null; then
  targets+=(velmar_matrix_text_fuzzer)
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export OPENBLAS_NUM_THREADS=1
mkdir -p "$dir/findings" "$dir/fuzz-logs"

run_target() {  # run_target TARGET CORPUS SECONDS
  local target=$1 corpus=$2 time=$3
  local work="$dir/fuzz-corpus/$corpus"
  local log="$dir/fuzz-logs/$target.log"
  local options=(-timeout=5 -max_len=4096 -malloc_limit_mb=128 -rss_limit_mb=2048
                 -artifact_prefix="$here/$dir/findings/$target-")
  mkdir -p "$work"
  # Fork mode leaves out of its corpus any input that fails, without
  # reporting it, so every seed (the committed ones, among them the inputs of
  # earlier findings, and the corpus of earlier runs) is first run once in
  # the plain mode, where a failure ends the stage.
  if ! "$dir/fuzz/$target" -runs=0 "${options[@]}" "$work" "fuzz/corpus/$corpus" >"$log.seeds" 2>&1; then
    echo "fuzz: $target: a seed FAILS; log follows ($log.seeds)" >&2
    grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse|INITED)|Uses: ' "$log.seeds" | tail -60 >&2
    return 1
  fi
  # The run's corpus grows in the build tree; the committed seeds stay as
  # they are.
  if "$dir/fuzz/$target" -fork="$workers" -max_total_time="$time" "${options[@]}" \
       "$work" "fuzz/corpus/$corpus" >"$log" 2>&1; then
    # Fork mode reports "#RUNS: cov: ..." lines; the last one holds the total.
    local runs
    runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    echo "fuzz: $target: no findings (${runs:-?} runs in ${time} s with $workers workers)"
  elif sanitizer_fault_only "$target" "$log" "${options[@]}"; then
    # LeakSanitizer's own thread that stops the process for the leak check
    # at exit can crash ("LeakSanitizer has encountered a fatal error") with
    # no input to blame: fork mode then writes the empty input as the
    # finding. When that is all the log holds and each input it wrote runs
    # clean three times, the run is the sanitizer's failure, not the
    # module's; it is shown, and the stage goes on.
    echo "fuzz: $target: no findings; LeakSanitizer itself failed once at an exit and the inputs written run clean (log: $log)"
    grep -E 'Tracer caught|LeakSanitizer has encountered' "$log" >&2
  else
    echo "fuzz: $target: FINDING; log follows ($log)" >&2
    grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse|cov:)|Uses: ' "$log" | tail -60 >&2
    return 1
  fi
}

# True when a failed fork run's log shows only LeakSanitizer's own fatal
# error (no report of a leak, a memory error, undefined behaviour, a crash
# in the code, a timeout or an out-of-memory), and every input it wrote as
# a finding runs clean three times in the plain mode.
sanitizer_fault_only() {  # sanitizer_fault_only TARGET LOG OPTIONS...
  local target=$1 log=$2
  shift 2
  grep -q 'LeakSanitizer has encountered a fatal error' "$log" || return 1
  if grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer: detected|libFuzzer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer|==[0-9]+== *ERROR' "$log"; then
    return 1
  fi
  local artifacts
  artifacts=$(grep -o "Test unit written to [^ ]*" "$log" | sed 's/Test unit written to //' | sort -u)
  [[ -n "$artifacts" ]] || return 1
  local artifact attempt
  for artifact in $artifacts; do
    [[ -f "$artifact" ]] || return 1
    for attempt in 1 2 3; do
      "$dir/fuzz/$target" "$@" "$artifact" >>"$log.rerun" 2>&1 || return 1
    done
  done
}

status=0
run_target velmar_gateway_fuzzer gateway "$seconds" || status=1
if [[ " ${targets[*]} " == *" velmar_matrix_text_fuzzer "* ]]; then
  run_target velmar_matrix_text_fuzzer matrix_text $(( (seconds + 1) / 2 )) || status=1
fi
exit $status
