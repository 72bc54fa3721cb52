#!/usr/bin/env bash
# velmar's set-up command.
#
#   bash tools/setup.sh example   install what is missing, build, and run the
#                                 velmar command on its built-in example
#   bash tools/setup.sh test      install what is missing, build, and run every
#                                 test suite (plain, sanitizer, memcheck, fuzzing)
#   bash tools/setup.sh deps      only install the Debian packages
#   bash tools/setup.sh scalapack install Debian's ScaLAPACK and Open MPI and
#                                 build the benchmark beside ScaLAPACK
#                                 (bench/scalapack/run.sh runs it); nothing
#                                 else needs them
#
# Build trees: build/ (plain, warnings as errors) and build-sanitize/
# (AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
  build-essential cmake pkg-config gfortran binutils
  liblapacke-dev libopenblas-dev libslicot-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  octave liboctave-dev
  valgrind clang libclang-rt-14-dev
  python3 python3-dev python3-numpy python3-scipy python3-pytest python3-mypy pybind11-dev
  python3-venv python3-pip python3-setuptools python3-wheel
  python3-matplotlib librsvg2-bin gnuplot-nox fonts-freefont-otf
)

# Only for the benchmark beside ScaLAPACK; the module never needs MPI.
scalapack_packages=(libscalapack-openmpi-dev libopenmpi-dev openmpi-bin)

install_dependencies() {  # install_dependencies [package...], the list above by default
  local missing=()
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${packages[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  echo "velmar: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "velmar: these Debian packages are missing; run as root or install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DVELMAR_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

stage() { printf '\n==== %s ====\n' "$*"; }

case "${1:-}" in
  deps)
    install_dependencies
    ;;
  example)
    install_dependencies
    build build -DCMAKE_BUILD_TYPE=Release
    stage "velmar on its built-in example"
    ./build/cli/velmar
    ;;
  test)
    install_dependencies
    stage "plain build and the whole test suite"
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build
    stage "sanitizer build (address, undefined) and the test suite"
    build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON \
      -DVELMAR_BUILD_OCTAVE=OFF -DVELMAR_BUILD_BENCHMARKS=OFF
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-sanitize
    for extra in tools/test-stages/*.sh; do
      [ -e "$extra" ] || continue
      stage "$(basename "$extra" .sh)"
      bash "$extra"
    done
    stage "all suites passed"
    ;;
  scalapack)
    install_dependencies
    install_dependencies "${scalapack_packages[@]}"
    build build -DCMAKE_BUILD_TYPE=Release
    stage "the benchmark beside ScaLAPACK: bash bench/scalapack/run.sh RANKS [options]"
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
