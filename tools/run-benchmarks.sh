#!/usr/bin/env bash
# Builds the benchmark suite (Release), runs it and writes docs/PERFORMANCE.md.
# Takes about an hour (the large orders 1000 to 3000, the complex
# automatic calls at 1000 and 2000, with one thread and with OpenBLAS's
# default threads, the Schur reduction at 1, 2, 4, 8 and all threads, the
# Octave and Python timings and the command's reading and writing
# included).
#
#   bash tools/run-benchmarks.sh [velmar_bench flags...]
#
# Environment:
#   OPENBLAS_NUM_THREADS  threads of OpenBLAS for the run (default 1: the
#                         ratios are steadiest when the library does not
#                         compete with other work on the machine for cores)
#   VELMAR_BENCH_BUILD    build directory (default build-bench)
#   VELMAR_BENCH_OUTPUT   the report to write (default docs/PERFORMANCE.md)
#   VELMAR_OCTAVE_TIMING  set to 0 to leave out the Octave timing
#   VELMAR_PYTHON_TIMING  set to 0 to leave out the Python package against
#                         scipy.linalg.schur (run when the package and SciPy
#                         are there)
#   VELMAR_IO_TIMING      set to 0 to leave out the command's reading and
#                         writing at n = 3000
#   VELMAR_ANALYSIS_TIMING  set to 0 to leave out the analysis of a result
#                         (bench/analysis_bench)
#
# The main run keeps a warm heap (see bench/velmar_bench.cpp); a second,
# shorter run measures the large cases with the allocator's default policy
# (fresh pages for every n x n array); a third runs the split and the
# largest whole calls with OpenBLAS's default number of threads, with the
# Schur form alone (the crossover), the steps of whole calls and the
# parallel efficiency at 1, 2, 4, 8 and all threads. When the Octave
# oct-file is built, tools/octave-timing.sh adds the end-to-end Octave
# figures (the small orders, the interruptible call and the peak memory
# among them), the large orders with both thread settings.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build_dir=${VELMAR_BENCH_BUILD:-$here/build-bench}
output=${VELMAR_BENCH_OUTPUT:-$here/docs/PERFORMANCE.md}
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF \
  -DVELMAR_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j 4 >/dev/null
bench="$build_dir/bench/velmar_bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date -u +%s)
echo "velmar: running the benchmark suite (OPENBLAS_NUM_THREADS=$OPENBLAS_NUM_THREADS)" >&2
"$bench" --velmar_table="$work/warm.md" --benchmark_out="$work/warm.json" \
  --benchmark_out_format=json --benchmark_filter='-^schur_threads/' "$@" >&2
echo "velmar: the large cases again with fresh pages" >&2
"$bench" --velmar_fresh_memory --velmar_table="$work/fresh.md" --benchmark_repetitions=5 \
  --benchmark_filter='^(automatic/(module|bare)/1000|prescribed_(real|complex)/(module|bare_[dz]trsyl3)/(1000|2000))/' \
  "$@" >&2
echo "velmar: the split and the large calls with OpenBLAS's default threads" >&2
env -u OPENBLAS_NUM_THREADS "$bench" --velmar_table="$work/threads.md" \
  --benchmark_filter='^(automatic/(module|bare)/1000|automatic/module/(2000|3000)|dgees/bare/(1000|2000|3000)|split/(mb03rd|blocked)/(200|1000|2000|3000)|automatic_complex/module/(1000|2000)|zgees/bare/(1000|2000)|split_complex/(unblocked|blocked)/(200|1000)|schur/|schur_threads/|schur_phases/)' \
  "$@" >&2
seconds=$(( $(date -u +%s) - start ))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

octave_section=""
if [ "${VELMAR_OCTAVE_TIMING:-1}" != 0 ] && command -v octave >/dev/null; then
  if octave_section=$(VELMAR_BENCH_BUILD="$build_dir" bash "$here/tools/octave-timing.sh" 2>"$work/octave.err"); then
    :
  else
    octave_section="Not measured: $(tail -n 1 "$work/octave.err")"
  fi
  # octave-timing.sh takes an unset OPENBLAS_NUM_THREADS as 1, so the
  # default (one thread per core) is given explicitly.
  if octave_threads=$(VELMAR_BENCH_BUILD="$build_dir" VELMAR_OCTAVE_ORDERS="" \
      OPENBLAS_NUM_THREADS="$(nproc)" bash "$here/tools/octave-timing.sh" 2>"$work/octave.err"); then
    octave_section="$octave_section

With OpenBLAS's default threads:
$octave_threads"
  fi
fi
# The Python package against scipy.linalg.schur (bench/python_bench.py),
# when the package was built with the benchmarks and SciPy is there.
python_section=""
python_exe=$(sed -n 's/^VELMAR_PYTHON_INTERPRETER:INTERNAL=//p' "$build_dir/CMakeCache.txt" 2>/dev/null | head -n 1)
if [ "${VELMAR_PYTHON_TIMING:-1}" != 0 ] && [ -d "$build_dir/python/velmar" ] && [ -n "$python_exe" ] &&
   "$python_exe" -c 'import scipy' 2>/dev/null; then
  if ! python_section=$(env -u OPENBLAS_NUM_THREADS PYTHONPATH="$build_dir/python" \
      "$python_exe" "$here/bench/python_bench.py" \
      --commit "$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
      2>"$work/python.err" | sed 's/^## /### /'); then
    python_section="Not measured: $(tail -n 1 "$work/python.err")"
  fi
fi

# The command's reading and writing at n = 3000 (bench/matrix_io_bench),
# with one thread and with the default threads.
io_section=""
if [ "${VELMAR_IO_TIMING:-1}" != 0 ] && [ -x "$build_dir/bench/matrix_io_bench" ]; then
  for threads in 1 default; do
    if [ "$threads" = default ]; then run=(env -u OPENBLAS_NUM_THREADS); else run=(env OPENBLAS_NUM_THREADS=1); fi
    if figures=$("${run[@]}" "$build_dir/bench/matrix_io_bench" 2>"$work/io.err"); then
      io_section="$io_section
OpenBLAS threads: $threads

\`\`\`
$figures
\`\`\`
"
    else
      io_section="$io_section
Not measured ($threads threads): $(tail -n 1 "$work/io.err")
"
    fi
  done
fi
# The analysis of a result (bench/analysis_bench: projector norms with
# cond_1(T) against one LU of T, the cond(T) search against one plain call;
# each case with one thread and with the default threads, in one run).
analysis_section=""
if [ "${VELMAR_ANALYSIS_TIMING:-1}" != 0 ] && [ -x "$build_dir/bench/analysis_bench" ]; then
  if env -u OPENBLAS_NUM_THREADS "$build_dir/bench/analysis_bench" --velmar_table="$work/analysis.md" \
      >"$work/analysis.out" 2>&1; then
    analysis_section=$(cat "$work/analysis.md")
  else
    analysis_section="Not measured: $(tail -n 1 "$work/analysis.out")"
  fi
fi
threads_default=$(head -n 1 "$work/threads.md" | sed 's/.*OpenBLAS threads: \([0-9]*\).*/\1/')

cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
mkdir -p "$(dirname "$output")"
{
  cat <<EOF
# Performance

What velmar adds to the library calls it makes, measured by \`velmar_bench\`
(\`bench/\`) and written by \`tools/run-benchmarks.sh\`. Every ratio is module ÷
bare library on the same matrices, both measured in the same run of the same
binary; the figures are medians of the repetitions (real time).

- **Module**: a whole call of the loaded module through the reference host:
  the input checks, the copies and conversions, the host allocator, the
  creation of the results and their disposal by the host.
- **Bare**: the same LAPACK/SLICOT calls on a copy of the same data, in buffers
  made beforehand (the copy of A and, in the prescribed mode, the identity
  start and the moves of the couplings are timed; allocation is not).
- Automatic mode: random dense A, default bound. Prescribed mode: upper
  quasi-triangular (real; 2×2 blocks inside every block) or upper triangular
  (complex) A with the eigenvalues of block k near 3k, two blocks of n/2 or
  eight of n/8.

## Machine and run

| | |
|:---|:---|
| CPU | ${cpu:-unknown}, $(nproc) cores (shared with other work) |
| BLAS / LAPACK | $(head -n 1 "$work/warm.md" | sed 's/^BLAS: //; s/; OpenBLAS threads.*//'), packages libopenblas0-pthread $(package_version libopenblas0-pthread), libslicot0 $(package_version libslicot0) |
| OpenBLAS threads | $OPENBLAS_NUM_THREADS (OPENBLAS_NUM_THREADS) |
| Load average before / after | $load_before / $load_after |
| Run | $(date -u '+%Y-%m-%d %H:%M UTC'), $seconds s, commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown) |

## Results (warm heap)

EOF
  tail -n +3 "$work/warm.md"
  cat <<EOF

## Large cases with fresh pages

The same cases with the allocator's default policy: glibc maps each n × n
block afresh and unmaps it at the free, so each call also pays the kernel's
first-touch page faults for its arrays (the bare calls reuse their buffers).

EOF
  tail -n +3 "$work/fresh.md" | awk '/^### /{skip = ($0 ~ /Peak memory|Sylvester/)} !skip'
  cat <<EOF

## The split and the large calls with OpenBLAS's default threads

The same cases with OpenBLAS left to its default, $threads_default threads on
this machine (the main run uses the number in the table above).

EOF
  tail -n +3 "$work/threads.md" | awk '/^### /{skip = ($0 ~ /Peak memory/)} !skip'
  printf '\n'
  cat <<'EOF'
## Notes

- **Level-3 Sylvester solves.** The prescribed mode solves each coupling
  equation with `dtrsyl3`/`ztrsyl3` where the loaded LAPACK has them (weak
  references, checked at run time; an older LAPACK falls back to
  `dtrsyl`/`ztrsyl`) and the equation is past the crossover, and with
  `dtrsyl`/`ztrsyl` otherwise (`blockdiag/sylvester_solve.h`). The crossover
  table above is what the rule was set from: the blocked routine only
  blocks when the smaller order exceeds LAPACK's block size for it (48 rows
  real, 24 complex; below that it calls the unblocked routine itself), and
  it only repays its workspace query and its extra passes (block norms,
  scaling bounds) when the work M·N·(M+N) is large enough: from about
  3·10⁵ for real data (56 × 56, where `dtrsyl3` first wins by about 10 %)
  and 2.5·10⁶ for complex data (`ztrsyl3` loses up to 10 % between 48 × 48
  and 64 × 64 and wins by about 15 % at 128 × 128; in between the two are
  within 10 % either way: `ztrsyl3` ahead on a lone 96 × 96 equation,
  `ztrsyl` ahead on the 100 × 100 coupling of the n = 200 sweep; on thin
  equations such as 1000 × 32 `ztrsyl3` wins by 2×). The blocked
  routine's workspace is sized by a query with variables of its own (the
  query overwrites LDSWORK) and comes from `hxCalloc`.
- **The analysis of a result** (`bench/analysis_bench`, the command's
  code; the Python package's does the same work). The projector norms and
  LAPACK's cond₁(T) estimate share one LU factorization; beyond it they
  cost `dgecon`'s triangular solves (level 2, about a third of the LU at
  n = 1000), one solve against the 64 sign vectors and O(n) per 1×1 or 2×2
  block. The cond(T) search computes A's Schur form once, and a trial (the
  module's automatic mode on that quasi-triangular S, whose `dgees` finds
  it converged) costs about a fifth of a plain call; but the split at a
  small bound gathers large clusters, which costs `mb03rd` more than the
  whole plain call (0.2 to 0.45 s at n = 500, bounds 1 to 2.4, against
  0.17 s for the plain call at the default bound). A target between
  cond₁(U) and the finest split's cond₁(T) (random A at 1e3) needs such
  trials and misses the ≤ 3 target; targets the finest splits meet (random
  A at 1e4) and graded clusters meet it with one thread. With OpenBLAS's
  15 default threads on this shared machine every LU-based figure is
  unreliable: `dgetrf` itself took 0.55 s at n = 1000 there (0.025 s with
  one thread).
- **Where the module's time goes beyond the library.** A profile of the
  real prescribed call at n = 1000 with two blocks (warm heap) puts about
  8 % of the call outside the solver, in passes over n² doubles that the
  bare sweep does not make: the finiteness check of A (about 2.9 % while it
  was a scalar loop with two tests per entry; the scan is now branch-free
  and chunked, 1.1 → 0.7 ms at n = 1000), the reference host's
  zero-filling of T and B (about 2.8 %), the quasi-triangularity check
  (about 1.2 %) and the copy of B out of the working matrix (about 0.8 %).
  That is the gap to the 1.05 target there; the remaining passes are ones
  the design requires (zero-filled results, one copy each way).
- **Fresh pages.** With the allocator's default policy every n × n block of
  128 KiB or more is mapped afresh, so a call also pays the kernel's page
  faults on first touch (about 16 % of a real n = 2000 call in a profile);
  a long-running host with a warm heap does not. The main tables keep the
  heap warm for that reason; the second set shows the other case.
- **Noise.** The machine is shared: the load average before and after the
  run is in the table above. "fastest-run ratio" is the ratio of the
  fastest repetitions, which interference from other work can only slow
  down; where it meets a target that the median misses, the miss is
  interference rather than the module.
- **Peak memory** comes from the reference host's accounting of every
  `hxCalloc` block and created array. The automatic mode's peak is below the
  listed sum because its workspace is released before B is created. From
  the split's crossover on, that workspace holds the blocked split's n² +
  (n + min(n, 128))·n doubles (the deferred triangular factor, a panel of
  solutions, mb03rd's own n) instead of LWORK = 33n. The peak of the call
  is then the one during the split, 3n² + 131n doubles (the working matrix,
  T and that workspace), where it was 3n² when B was created: about 131n
  doubles more (1 MB at n = 1000), well within the n² allowed. The
  parallel Schur reduction shares the same work area and needs less of it
  than the split (0.65 n² doubles at n = 1000, 0.49 n² at 3000: the
  products of its updates, the deflation window and its transformation,
  the bulge chains' transformations), so from its crossover on the peak is
  the split's as before: the table's last rows hold it against the release
  before plus n² doubles.
- **The blocked split** (`blockdiag/block_split.h`) replaces `mb03rd` from
  the order in the split table's "module uses" column on. It makes
  `mb03rd`'s decisions (block sizes, the eigenvalues moved and their
  order; the tests compare both paths on a corpus), except that a decision
  within rounding of PMAX can go the other way (a panel sums a piece's
  right-hand side in another order than `mb03ry`; a merged block's retry is
  `mb03ry` called as `mb03rd` calls it), with level-3 work:
  panels of up to 64 blocks solve their Sylvester equations against the
  Schur form at once (DGEMM updates a chunk of columns at a time, each
  1×1 to 2×2 piece still solved with DLASY2's arithmetic and judged as
  `mb03ry` judges it), and T is kept as Q·(I − N)⁻¹ and formed by one
  DTRSM at the end instead of a rank-1 or rank-2 update of all of T per
  block. Where its time goes at n = 2000 (one thread, timed by phase):
  about three quarters in DGEMM and DTRSM (the panels' n³/3 and the
  transformation's n³ flops, near the BLAS's peak), a fifth in the pieces
  (one per pair of blocks, n²/8 of them for a random matrix, mostly 4×4
  systems with complete pivoting) and 4 % in the updates inside a chunk
  (DGEMV). `mb03rd`'s time grows much faster than n³ (59 × from n = 1000
  to 3000 in the split table, where n³ gives 27 ×) because every block
  reads and writes all of T's trailing columns; the blocked split grows
  as n³. With one thread the split's 4n³/3 flops are about a tenth of
  `dgees`'s, which is what leaves the whole call at 1.00 to 1.09 × bare
  `dgees` at n = 2000 and 3000, depending on how `dgees` itself fares
  on the shared machine in that run.
- **The parallel Schur reduction** (`blockdiag/schur/`) computes the
  automatic mode's real Schur form from order 1000 on, whatever the number
  of threads, so that results never depend on it; below that order `dgees`
  runs as before, on one BLAS thread. Its steps are `dgees`'s: DGEBAL's
  permutation, the Hessenberg form and its orthogonal factor (DGEHRD's and
  DORGHR's blocked algorithms with their large products as tasks), the
  small-bulge multishift QR iteration with aggressive early deflation
  (LAPACK's DLAQR0/DLAQR3 choices of shifts, windows and exceptional
  shifts; each sweep's shifts chased as chains of 16 bulges in windows of
  their own, the windows of one step chased at once; every update outside
  a window one DGEMM per fixed chunk of rows or columns), DGEBAK. The pool
  has as many threads as OpenBLAS is configured with; every BLAS call in a
  task runs on one thread (the module sets OpenBLAS to one thread for the
  whole automatic mode), and the chunks depend on the order only.
- **The Schur reduction's crossover** comes from the table of the Schur
  form alone, both versions as the mode calls them, and from side-by-side
  runs at 1, 4 and 15 threads on this machine (interleaved, fastest of 3
  to 5, load 5 to 40): on one thread the parallel reduction is within
  -13 to +10 % of `dgees` (the same algorithms, a little more work, and
  noise); with all threads it gains nothing below about 700 (0.98 at 600,
  1.1 to 1.5 at 200 to 400 and 800: its sweeps have one or two bulge
  chains there and its deflation windows run serially), 0.90 to 1.04 at
  1000, 0.87 to 0.94 at 1200 and 0.70 to 0.74 at 1500. So it runs from
  1000 on, where it gains whenever cores are free and costs a few per cent
  on one thread at most.
- **Where its time goes** (the steps tables): at n = 3000 with 15 threads
  the Hessenberg form takes 2.4 s (29 %), its Q 0.31 s, the QR iteration's
  62 deflation windows 3.1 s (38 %) and its 10 sweeps 1.3 s (16 %), the
  split 1.3 s (16 %): 8.1 s in all, against 7.2 to 8.4 s for `dgees` with
  OpenBLAS's 15 threads (the parallel efficiency table). Three steps stop
  the scaling:
  - the Hessenberg form is memory-bound: each panel column's product with
    the trailing matrix reads all of it (about n³/3 doubles in all), so it
    stops scaling at about 4 threads, as OpenBLAS's threaded DGEHRD does
    (n = 2000: 1.5 s on one thread, 0.77 s on 15; n = 3000: 6.1 s and
    2.4 s); a two-stage reduction through block Hessenberg form would be
    the remedy;
  - each deflation window's Schur form (DLAQR4 on the 192 × 192 window at
    n = 3000, about half of a window's time) and its reordering by DTREXC
    swaps (about a third) run on the calling thread; only the window's
    updates are tasks. The windows take 2.9 s on one thread and 3.1 s on
    15 at n = 3000. A parallel deflation window needs a blocked, windowed
    reordering and a parallel small QR;
  - the split runs on one BLAS thread (its level-3 work is DGEMM and DTRSM
    inside `block_split.cpp`, not yet given to the pool): 1.2 s at
    n = 3000 on one thread and with 15, where OpenBLAS's 15 threads took
    0.47 s.
  The sweeps scale (n = 2000: 2.8 s on one thread, 1.1 s on 15; n = 3000:
  5.6 s and 1.3 s). The parallel efficiency of the whole reduction,
  T(1) / (p·T(p)), is 0.63 to 0.64 at 2 threads, 0.38 to 0.48 at 4, 0.23
  to 0.24 at 8 and 0.12 to 0.16 at 15, about `dgees`'s own (0.52 to 0.65,
  0.36 to 0.40, 0.21 to 0.25, 0.11 to 0.14): this machine's 15 cores
  share their memory bandwidth and are shared with other work. These are
  why the parallel targets of the large calls are not met: with the
  Hessenberg form, the deflation windows and the split as they are, the
  whole call at n = 3000 stays near 0.9 of `dgees` with all threads here.
- **Determinism.** The tests compare T, B and the block sizes bit for bit
  at 1, 2 and all threads (in one process, through the module, with
  OpenBLAS's count changed between calls; and in separate processes of the
  command, `tools/test-stages/threads.sh`), and the reduction's own results
  at 1, 2 and all threads.
- **The crossover** was set from the split table at small orders: the
  blocked split is within a few per cent of `mb03rd` at n = 2 and 3, 13 to
  20 % faster at 4 to 6 and a third or more faster from 8 on (one thread,
  measured with a loop of 20 random matrices per order), so `mb03rd` runs
  below n = 8, where its results stay bit for bit those of `dgees` +
  `mb03rd`.
- **The complex split** (`blockdiag/complex_split.h`) is velmar's own form
  of SLICOT's `MB03RZ`, which Debian's SLICOT lacks. Unblocked, it is
  `MB03RZ` in its order of operations (5.0 to 5.4 s at n = 1000 with one
  thread: every block takes `ZLANTR` of the whole trailing part and updates
  all of X's trailing columns). From its crossover on, the blocked split
  makes the same decisions with the real blocked split's ideas: the first
  attempts of up to 128 consecutive 1×1 blocks solved as one panel against
  the Schur form (ZGEMM 96 columns at a time), T deferred as Q·(I − N)⁻¹
  and formed by one ZTRSM. Where its time goes (one thread, timed by phase,
  n = 1000 / 2000): ZTRSM 0.10 / 0.79 s (n³/2 complex multiply-adds, at
  about 40 Gflop/s), the panels 0.04–0.09 / 0.36 s (n³/6, about 30 Gflop/s,
  and one division per entry), the row maxima that MB03RW's perturbation
  limit needs 0.01 / 0.02 s, the column scaling 0.004 / 0.013 s; 0.15 /
  1.2 s in all. Two things made the panels fast: DLADIV's arithmetic
  written out (the library's DLADIV with its three DLAMCH queries took 60 ns
  a call, a hypot 24 ns; both once per entry of P) and moduli compared
  squared away from the limit, hypot only near it: 0.25 → 0.15 s at
  n = 1000, the decisions unchanged.
- **Complex calls against `zgees`.** The split's 5.3n³ flops are 5 to 9 %
  of `zgees`'s time: inside one call the split stage took 0.068 of the
  call's `zgees` at n = 1000 and 0.076 to 0.093 at n = 2000 with one thread,
  0.048 at n = 1000 with the default threads, and the rest of the call (the
  checks, the conversions to and from split storage, the results) 0.02 to
  0.06 s at n = 1000. So a whole complex call costs 1.05 to 1.10 times bare
  `zgees` on a quiet machine; on this shared one `zgees` alone varied by
  ±15 % between repetitions during these runs (load averages from 4 to 100
  set by other work), which is what the medians of three repetitions at
  n = 2000 show.
- **The complex crossover** was set from the complex split table: the
  blocked split is within the noise of the unblocked one at n = 2 (3 to
  10 % faster in repeated loops of 20 random matrices), a quarter faster at
  n = 3 and 40 % at n = 4, so the unblocked split runs below n = 3, where
  its results stay bit for bit `MB03RZ`'s.
- **Peak memory of a complex automatic call** is the end of the call: the
  interleaved working matrix and T beside the two complex results and
  result 3, exactly the real mode's allowance in complex words (the working
  copy of A, T, B and n² for the split). The split's workspace (a complex
  n×n factor and a panel of 128 rows, 16n² + 2048n bytes, and the row
  maxima) is released before the results are made; during the split the
  call holds about 48n² + 2100n bytes (n ≥ 128).
EOF
  if [ -n "$octave_section" ]; then
    printf '\n## Octave, end to end\n\n%s\n' "$octave_section"
  fi
  if [ -n "$python_section" ]; then
    printf '\n## Python, end to end\n\n%s\n' "$python_section"
  fi
  if [ -n "$io_section" ]; then
    printf '\n## The velmar command: reading and writing at n = 3000\n%s' "$io_section"
  fi
  if [ -n "$analysis_section" ]; then
    printf '\n## The analysis of a result\n\n%s\n' "$analysis_section"
  fi
} >"$output"
echo "velmar: wrote $output" >&2
