#!/usr/bin/env bash
# Memcheck stage: the module's unit test suite (velmar_tests, which loads the
# module shared library through the reference host) once under Valgrind's
# memcheck. Any memcheck error or definitely lost block fails the stage.
# The suite runs in parallel shards (GoogleTest sharding), one valgrind
# process each.
#
#   bash tools/test-stages/memcheck.sh            uses the plain build in build/
#   VELMAR_MEMCHECK_BUILD=DIR bash tools/test-stages/memcheck.sh
#
# Excluded, because valgrind cannot run them faithfully: the stress cases
# scaled by 2^-500, the bound sweep over the stress families, the split
# whose T holds a NaN beside a finite B, and the Schur reduction's
# tiny-norm cases (LAPACK's "small" families, A scaled by 2^-600).
# OpenBLAS's dnrm2 kernel sums squares in the x87 unit's extended range,
# which valgrind emulates with plain doubles, so squares of entries near
# 2^-540 underflow to zero there (and only there), and squares of the 2^900
# in that split's T overflow, which makes its B infinite too; their checks
# fail for a reason that is not in the code under test. Also the fork
# tests of the pool and of the BLAS scopes: valgrind counts the parent's
# threads, gone in the child, as the child's lost memory, and the child's
# exit status then fails the test. Left out for time: every test that makes whole
# calls at or above the parallel Schur reduction's crossover (order 1000):
# the Schur dispatch and whole-call determinism tests, the reservation test
# above the crossover (one call of order 1060) and the host's stop inside
# the Schur stage, which took about ten minutes each under valgrind; the
# split corpus's complex cases of order 300 (up to 70 s each); the Hessenberg
# form's panels beyond the cache (two reductions of order 2100). The reduction's own tests run its
# paths at orders 300 and 400, and the sanitizer build runs the left-out
# tests whole. Everything else runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
dir=${VELMAR_MEMCHECK_BUILD:-build}
jobs=$(nproc 2>/dev/null || echo 2)
shards=$(( jobs < 8 ? jobs : 8 ))
excluded='Families/SplitCorpus.*Random300*:Families/StressCorpus.*ScaledDown2Pow500*:StressBounds.*:SplitThroughModule.UnboundedSplitsNearOverflowAreRefusedOrSound:Lapack/SchurFamilies.*Small:SchurReduction.NormsBeyondDgeesThresholds:TaskPool.AForkedChildRunsBatchesWithAFreshPool:BlasThreads.AChildForked*:SchurDispatch.DgeesBelowTheCrossoverTheParallelReductionFromIt:SchurDeterminism.WholeCallsGiveTheSameBitsAtOneTwoAndAllThreads:EntryPointMemory.AboveTheSchurCrossoverACallReservesItsPeakToo:SchurProgress.AHostEndsAWholeCallInsideTheSchurStage:HessenbergForm.PanelsBeyondTheCacheOnSixThreadsGiveTheOneThreadBits'

if [ ! -x "$dir/tests/velmar_tests" ]; then
  cmake -S . -B "$dir" -DVELMAR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target velmar_tests velmar

logs="$dir/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
export OPENBLAS_NUM_THREADS=1  # OpenBLAS's own thread pool only adds noise
pids=()
for ((shard = 0; shard < shards; shard++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=40 \
      --suppressions=tools/test-stages/memcheck.supp --log-file="$logs/valgrind-$shard.log" \
      "$dir/tests/velmar_tests" --gtest_filter="-$excluded" >"$logs/tests-$shard.log" 2>&1 &
  pids+=($!)
done

status=0
for ((shard = 0; shard < shards; shard++)); do
  if ! wait "${pids[$shard]}"; then
    status=1
    echo "memcheck: shard $shard failed ($logs/valgrind-$shard.log, $logs/tests-$shard.log)" >&2
    grep -E '^\[  FAILED  \]' "$logs/tests-$shard.log" >&2 || true
    sed -n '/^==[0-9]*== [A-Z]/,$p' "$logs/valgrind-$shard.log" | head -80 >&2
  fi
done
tests=$(cat "$logs"/tests-*.log | grep -o '^\[  PASSED  \] [0-9]*' | awk '{s += $4} END {print s + 0}')
if [ $status -eq 0 ]; then
  echo "memcheck: $tests tests in $shards shards, no memcheck errors, no definite leaks"
fi
exit $status
