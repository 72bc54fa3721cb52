#!/usr/bin/env bash
# Runs scalapack_schur_bench on RANKS local MPI ranks:
#
#   bash bench/scalapack/run.sh RANKS [scalapack_schur_bench options...]
#
# e.g. bash bench/scalapack/run.sh 9 --orders=2000,3000,4000 --rounds=3
#
# Every rank runs its BLAS on one thread (ScaLAPACK's parallelism is the
# ranks); the module's pool and dgees's OpenBLAS threads on rank 0 are set by
# the program itself. No rank is bound to a core, so that rank 0's threads
# may use all of them while the other ranks sleep. The build folder is
# build/ unless VELMAR_BUILD_DIR names another.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VELMAR_BUILD_DIR:-$here/build}
program=$build/bench/scalapack/scalapack_schur_bench

if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
ranks=$1; shift
if [ ! -x "$program" ]; then
  echo "run.sh: $program is not built (bash tools/setup.sh scalapack)" >&2
  exit 1
fi

options=(-np "$ranks" --oversubscribe --bind-to none
         -x OPENBLAS_NUM_THREADS=1 -x OMP_NUM_THREADS=1)
# Open MPI refuses to start as root unless told to.
if [ "$(id -u)" -eq 0 ]; then
  options+=(--allow-run-as-root)
fi
exec mpirun "${options[@]}" "$program" "$@"
