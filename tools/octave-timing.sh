#!/usr/bin/env bash
# Times velmar in GNU Octave, end to end, against what a user would otherwise
# reach for: [V, D] = eig(A), and the Schur step alone, schur(A) (with and
# without the Schur vectors), on the same random A for n = 200 and 1000; and
# at the large orders 2000 and 3000, where a call takes seconds, velmar(A)
# against [U, S] = schur(A) alone, three calls each.
# Prints Markdown tables (medians of the repetitions, wall clock).
#
#   bash tools/octave-timing.sh
#
# Environment: VELMAR_BENCH_BUILD (build directory, default build-bench; the
# MEX file is built there if missing), OPENBLAS_NUM_THREADS (default 1),
# VELMAR_OCTAVE_ORDERS (default "200 1000"), VELMAR_OCTAVE_LARGE_ORDERS
# (default "2000 3000"; empty leaves them out).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMAR_BENCH_BUILD:-$here/build-bench}
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}
orders=${VELMAR_OCTAVE_ORDERS:-200 1000}
large_orders=${VELMAR_OCTAVE_LARGE_ORDERS-2000 3000}

command -v octave >/dev/null || { echo "octave-timing: octave is not installed" >&2; exit 1; }
if [ ! -f "$build_dir/octave/velmar.mex" ]; then
  cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DVELMAR_BUILD_TESTS=OFF \
    -DVELMAR_BUILD_OCTAVE=ON >/dev/null
  cmake --build "$build_dir" -j 4 --target velmar_mex >/dev/null
fi
[ -f "$build_dir/octave/velmar.mex" ] || {
  echo "octave-timing: no velmar.mex in $build_dir/octave (the Octave MEX file is not built)" >&2
  exit 1
}

octave --no-gui --no-window-system --norc --quiet --eval "
  addpath('$build_dir/octave');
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
  if !isempty(orders)
  printf('| n | velmar(A) | [V, D] = eig(A) | [U, S] = schur(A) | S = schur(A) | velmar / eig | velmar / [U, S] = schur |\n');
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
