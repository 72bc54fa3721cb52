#!/usr/bin/env bash
# Threads stage: the module's own threads (the pool of the parallel Schur
# reduction) under ThreadSanitizer, and the same results at 1, 2 and all
# threads in separate processes.
#
#  1. build-tsan/: velmar_tests with -fsanitize=thread, then the tests of
#     the pool, the BLAS thread scope, the Hessenberg form, the reduction's
#     determinism and reports (a few minutes on two cores). OpenBLAS is not
#     instrumented: reports from inside it are suppressed
#     (tools/test-stages/tsan.supp); everything the module does is checked.
#  2. The velmar command on a 1020 x 1020 matrix (above the reduction's
#     crossover) and on a 150 x 150 one (below it, dgees), with
#     OPENBLAS_NUM_THREADS=1, 2 and the machine's cores: T, B and the block
#     sizes, written with exact digits, must be the same files byte for byte.
#
#   bash tools/test-stages/threads.sh       uses the plain build in build/ for 2
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
cores=$(nproc 2>/dev/null || echo 2)

# ---- 1. ThreadSanitizer ----
dir=build-tsan
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DVELMAR_BUILD_OCTAVE=OFF \
  -DVELMAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$cores" --target velmar_tests velmar >/dev/null
# die_after_fork=0: the fork test starts threads in the child, which
# ThreadSanitizer otherwise refuses outright. ignore_noninstrumented_modules:
# the memsets and copies OpenBLAS's own worker threads make (in the tests'
# threaded reference products) are not races of ours; the suppression file
# alone did not catch them where the library is loaded as libopenblas.so.0.
TSAN_OPTIONS="suppressions=$here/tools/test-stages/tsan.supp halt_on_error=1 die_after_fork=0 ignore_noninstrumented_modules=1" \
  "$dir/tests/velmar_tests" \
  --gtest_filter='TaskPool.*:BlasThreads.*:HessenbergForm.*:SchurDeterminism.*:SchurProgress.*:SchurFallback.*'
echo "threads: ThreadSanitizer found nothing"

# ---- 2. The command at 1, 2 and all threads ----
if [ ! -x build/cli/velmar ]; then
  cmake -S . -B build -DVELMAR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$cores" --target velmar_cli velmar >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in 1020 150; do
  # A fixed pseudo-random matrix, entries in (-1, 1).
  awk -v n="$n" 'BEGIN { s = 12345; for (i = 0; i < n; i++) { row = "";
      for (j = 0; j < n; j++) { s = (s * 1103515245 + 12345) % 2147483648;
        row = row sprintf("%.17g ", 2 * s / 2147483648 - 1) } print row } }' >"$work/a$n.txt"
  for threads in 1 2 "$cores"; do
    OPENBLAS_NUM_THREADS=$threads build/cli/velmar --summary --format exact \
      --output "$work/out-$n-$threads" "$work/a$n.txt" >/dev/null
  done
  for threads in 2 "$cores"; do
    if ! diff -r "$work/out-$n-1" "$work/out-$n-$threads" >/dev/null; then
      echo "threads: n = $n gives other results with $threads threads than with one" >&2
      exit 1
    fi
  done
done
echo "threads: the command's T, B and blocks are the same at 1, 2 and $cores threads"
