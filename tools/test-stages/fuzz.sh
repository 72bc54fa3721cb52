#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/) and runs each
# for a bounded time, starting from the seed corpora in fuzz/corpus/. Any
# finding (crash, sanitizer report, leak, failed check, a call slower than
# the timeout, an oversized allocation) fails the stage; the input that
# caused it is kept in build-fuzz/findings/.
#
#   bash tools/test-stages/fuzz.sh                         ~2.5 minutes
#   VELMAR_FUZZ_SECONDS=3600 bash tools/test-stages/fuzz.sh  a longer run
#
# Time per target: VELMAR_FUZZ_SECONDS for the gateway target (default 150),
# half of it for the matrix text target; both run at once. To reproduce a
# finding: build-fuzz/fuzz/velmar_gateway_fuzzer build-fuzz/findings/FILE
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
dir=build-fuzz
seconds=${VELMAR_FUZZ_SECONDS:-150}
jobs=${VELMAR_FUZZ_BUILD_JOBS:-4}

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
  mkdir -p "$work"
  # The run's corpus grows in the build tree; the committed seeds stay as they are.
  "$dir/fuzz/$target" -max_total_time="$time" -timeout=5 -max_len=4096 \
    -malloc_limit_mb=128 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$target-" "$work" "fuzz/corpus/$corpus" \
    >"$dir/fuzz-logs/$target.log" 2>&1
}

declare -A pids
run_target velmar_gateway_fuzzer gateway "$seconds" & pids[velmar_gateway_fuzzer]=$!
if [[ " ${targets[*]} " == *" velmar_matrix_text_fuzzer "* ]]; then
  run_target velmar_matrix_text_fuzzer matrix_text $(( (seconds + 1) / 2 )) &
  pids[velmar_matrix_text_fuzzer]=$!
fi

status=0
for target in "${!pids[@]}"; do
  if wait "${pids[$target]}"; then
    runs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$dir/fuzz-logs/$target.log" | tail -1)
    echo "fuzz: $target: no findings (${runs#Done }s)"
  else
    status=1
    echo "fuzz: $target: FINDING; log follows ($dir/fuzz-logs/$target.log)" >&2
    grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse)|Uses: ' "$dir/fuzz-logs/$target.log" | tail -60 >&2
  fi
done
exit $status
