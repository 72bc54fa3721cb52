#!/usr/bin/env bash
# Times velmar in GNU Octave, end to end, against what a user would otherwise
# reach for, and measures its peak memory:
#
# - small orders (1, 4, 10, 50), where the cost of the call itself shows:
#   [T, B, blocks] = velmar (A) against the built-in [U, S] = schur (A), their
#   repetitions interleaved; targets 1.2 at n = 4 and 1.05 at n = 50;
# - the cost of being interruptible: at n = 200 and 1000, where a call runs
#   on a worker thread, against the same oct-file built to run every call on
#   Octave's thread (velmar_direct, a benchmark-only build), interleaved;
#   target 1.02;
# - [V, D] = eig (A), and the Schur step alone, schur (A) (with and without
#   the Schur vectors), on the same random A for n = 200 and 1000;
# - at the large orders 2000 and 3000, where a call takes seconds, velmar (A)
#   against [U, S] = schur (A) alone, three calls each, interleaved;
# - peak memory at n = 3000: the rise of one Octave process's peak resident
#   memory (VmHWM, reset just before the call) above the same process holding
#   A, for [T, B, blocks] = velmar (A), [V, D] = eig (A) and [U, S] = schur (A),
#   each in a fresh process; target: velmar at most eig's, aiming at schur's
#   plus n^2 doubles.
# Prints Markdown tables (medians of the repetitions, wall clock).
#
#   bash tools/octave-timing.sh
#
# Environment: VELMAR_BENCH_BUILD (build directory, default build-bench; the
# oct-files are built there if missing), OPENBLAS_NUM_THREADS (default 1),
# VELMAR_OCTAVE_SMALL_ORDERS (default "1 4 10 50"), VELMAR_OCTAVE_ORDERS
# (default "200 1000"), VELMAR_OCTAVE_LARGE_ORDERS (default "2000 3000"),
# VELMAR_OCTAVE_MEMORY_ORDER (default 3000); an empty value leaves a part
# out.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMAR_BENCH_BUILD:-$here/build-bench}
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
small_orders=${VELMAR_OCTAVE_SMALL_ORDERS-1 4 10 50}
orders=${VELMAR_OCTAVE_ORDERS-200 1000}
large_orders=${VELMAR_OCTAVE_LARGE_ORDERS-2000 3000}
memory_order=${VELMAR_OCTAVE_MEMORY_ORDER-3000}

command -v octave >/dev/null || { echo "octave-timing: octave is not installed" >&2; exit 1; }
if [ ! -f "$build_dir/octave/velmar.oct" ] || [ ! -f "$build_dir/octave/direct/velmar_direct.oct" ]; then
  cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF \
    -DVELMAR_BUILD_OCTAVE=ON -DVELMAR_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build_dir" -j 4 --target velmar_octave velmar_octave_direct >/dev/null
fi
[ -f "$build_dir/octave/velmar.oct" ] || {
  echo "octave-timing: no velmar.oct in $build_dir/octave (the Octave oct-file is not built)" >&2
  exit 1
}

echo "Octave timing: $(date -u '+%Y-%m-%d %H:%M UTC'), OPENBLAS_NUM_THREADS=$OPENBLAS_NUM_THREADS, load average $(cut -d' ' -f1-3 /proc/loadavg)"

octave --no-gui --no-window-system --norc --quiet --eval "
  addpath('$build_dir/octave');
  addpath('$build_dir/octave/direct');
  function t = loop_velmar(A, calls)
    start = tic;
    for k = 1:calls
      [T, B, blocks] = velmar(A);
    end
    t = toc(start) / calls;
  end
  function t = loop_direct(A, calls)
    start = tic;
    for k = 1:calls
      [T, B, blocks] = velmar_direct(A);
    end
    t = toc(start) / calls;
  end
  function t = loop_schur(A, calls)
    start = tic;
    for k = 1:calls
      [U, S] = schur(A);
    end
    t = toc(start) / calls;
  end
  function deal_velmar(A)
    [T, B, blocks] = velmar(A);
  end
  function deal_eig(A)
    [V, D] = eig(A);
  end
  function deal_schur(A)
    [U, S] = schur(A);
  end
  orders = str2num('$orders');
  small = str2num('$small_orders');
  rand('state', 20261222);
  function t = median_time(f, reps)
    times = zeros(reps, 1);
    for r = 1:reps
      start = tic; f(); times(r) = toc(start);
    end
    t = median(times);
  end
  function out = show(t)
    if t < 1e-3
      out = sprintf('%.1f µs', t * 1e6);
    elseif t < 1
      out = sprintf('%.2f ms', t * 1e3);
    else
      out = sprintf('%.3f s', t);
    end
  end
  if !isempty(small)
    printf('\n| n | velmar(A) | [U, S] = schur(A) | velmar / schur | fastest-run ratio | target |\n');
    printf('|---:|---:|---:|---:|---:|---:|\n');
    for n = small
      A = 2 * rand(n) - 1;
      calls = max(20, round(4e4 / n^1.5));
      loop_velmar(A, calls); loop_schur(A, calls);
      t = zeros(15, 2);
      for r = 1:rows(t)
        t(r, 1) = loop_velmar(A, calls);
        t(r, 2) = loop_schur(A, calls);
      end
      targets = containers.Map({4, 50}, {'≤ 1.2', '≤ 1.05'});
      if isKey(targets, n) target = targets(n); else target = ''; end
      printf('| %d | %s | %s | %.3f | %.3f | %s |\n', n, show(median(t(:, 1))), show(median(t(:, 2))), ...
             median(t(:, 1)) / median(t(:, 2)), min(t(:, 1)) / min(t(:, 2)), target);
    end
    printf('\nSmall orders: medians of 15 interleaved repetitions of max(20, round(4e4/n^1.5)) calls each; velmar asks for [T, B, blocks], schur for [U, S].\n');
  end
  if !isempty(orders)
    printf('\n| n | on a worker (velmar) | on Octave''s thread (velmar_direct) | ratio | fastest-run ratio | target |\n');
    printf('|---:|---:|---:|---:|---:|---:|\n');
    for n = orders
      A = 2 * rand(n) - 1;
      calls = max(1, round(4e7 / n^3));
      loop_velmar(A, 1); loop_direct(A, 1);
      % The machine's cores run at two speeds (about 24 and 37 ms for one
      % call at n = 200 here, on either thread): enough repetitions that
      % both sides meet both.
      t = zeros(21, 2);
      for r = 1:rows(t)
        t(r, 1) = loop_velmar(A, calls);
        t(r, 2) = loop_direct(A, calls);
      end
      printf('| %d | %s | %s | %.3f | %.3f | ≤ 1.02 |\n', n, show(median(t(:, 1))), show(median(t(:, 2))), ...
             median(t(:, 1)) / median(t(:, 2)), min(t(:, 1)) / min(t(:, 2)));
    end
    printf('\nInterruptible against direct: medians of 21 interleaved repetitions of max(1, round(4e7/n^3)) calls.\n');
  end
  if !isempty(orders)
  printf('\n| n | velmar(A) | [V, D] = eig(A) | [U, S] = schur(A) | S = schur(A) | velmar / eig | velmar / [U, S] = schur |\n');
  printf('|---:|---:|---:|---:|---:|---:|---:|\n');
  for n = orders
    A = 2 * rand(n) - 1;
    reps = max(5, round(2e7 / n^3));
    % Each is called with the results a user would take.
    t_velmar = median_time(@() deal_velmar(A), reps);
    t_eig = median_time(@() deal_eig(A), reps);
    t_schur_vectors = median_time(@() deal_schur(A), reps);
    t_schur = median_time(@() schur(A), reps);
    printf('| %d | %s | %s | %s | %s | %.2f | %.2f |\n', n, show(t_velmar), show(t_eig), ...
           show(t_schur_vectors), show(t_schur), t_velmar / t_eig, t_velmar / t_schur_vectors);
  end
  printf('\nOctave %s, OPENBLAS_NUM_THREADS=%s, medians of max(5, round(2e7/n^3)) calls; velmar(A) asks for [T, B, blocks].\n', ...
         OCTAVE_VERSION, getenv('OPENBLAS_NUM_THREADS'));
  end
  large = str2num('$large_orders');
  if !isempty(large)
    printf('\n| n | velmar(A) | [U, S] = schur(A) | velmar / [U, S] = schur | target |\n');
    printf('|---:|---:|---:|---:|---:|\n');
    for n = large
      A = 2 * rand(n) - 1;
      % Interleaved, so that a change of load on the machine falls on both.
      t = zeros(3, 2);
      for r = 1:3
        start = tic; deal_velmar(A); t(r, 1) = toc(start);
        start = tic; deal_schur(A); t(r, 2) = toc(start);
      end
      tv = median(t(:, 1));
      ts = median(t(:, 2));
      % The parallel Schur reduction's target at n = 3000 with several
      % threads; no regression otherwise.
      target = 1.10;
      if n >= 3000 && str2double(getenv('OPENBLAS_NUM_THREADS')) > 1
        target = 0.40;
      end
      printf('| %d | %s | %s | %.3f | ≤ %.2f |\n', n, show(tv), show(ts), tv / ts, target);
    end
    printf('\nLarge orders: medians of 3 calls of each, interleaved; Octave %s, OPENBLAS_NUM_THREADS=%s.\n', ...
           OCTAVE_VERSION, getenv('OPENBLAS_NUM_THREADS'));
  end
"

# Peak memory: each call in a fresh Octave process, after the same call on
# another A of the same order, so that OpenBLAS has made the buffers of all
# its threads before the measure (at n = 2000 with 15 threads the first
# large call of a process rose by 4.0 n^2, the next by 3.0, for velmar and
# for its direct build alike; a warm-up at n = 1000 is not enough). glibc's
# mmap threshold is fixed, so that every large block goes back to the
# system when it is freed.
if [ -n "$memory_order" ]; then
  printf '\n| n = %s | peak above A alone | in n^2 doubles |\n|:---|---:|---:|\n' "$memory_order"
  for call in "[T, B, blocks] = velmar (A)" "[V, D] = eig (A)" "[U, S] = schur (A)"; do
    warm=${call//(A)/(2 * rand (n) - 1)}
    MALLOC_MMAP_THRESHOLD_=131072 octave --no-gui --no-window-system --norc --quiet --eval "
      addpath('$build_dir/octave');
      function kb = status_kb(field)
        text = fileread('/proc/self/status');
        kb = str2double(regexp(text, [field ':\s*(\d+)'], 'tokens', 'once'){1});
      end
      n = $memory_order;
      rand('state', 3);
      $warm;
      clear -x n status_kb
      A = 2 * rand(n) - 1;
      before = status_kb('VmRSS');
      fid = fopen('/proc/self/clear_refs', 'w'); fputs(fid, '5'); fclose(fid);
      $call;
      rise = (status_kb('VmHWM') - before) * 1024;
      printf('| \`%s\` | %.0f MB | %.2f |\n', '$call', rise / 1e6, rise / (8 * n^2));
    " 2>/dev/null
  done
  printf '\nPeak memory: the rise of VmHWM (reset through /proc/self/clear_refs) over VmRSS with A alone, one process per call; OPENBLAS_NUM_THREADS=%s.\n' "$OPENBLAS_NUM_THREADS"
fi
