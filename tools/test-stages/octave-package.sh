#!/usr/bin/env bash
# Octave package stage: velmar installed the way Octave users install it.
# Builds the package (cmake --build DIR --target octave-package), installs
# it with `pkg install` into a scratch package prefix, and in fresh Octave
# processes: `pkg load velmar` (the installed velmar.oct must answer, and
# `help velmar` and `news velmar` must work), `pkg test velmar` (every %!
# test must pass), the Octave suites of tests/octave/ against the installed
# copy (the interrupt test and the analysis functions against the build's
# velmar command among them), and finally `pkg uninstall velmar`, which must
# leave nothing behind.
#
#   bash tools/test-stages/octave-package.sh            uses the plain build in build/
#   VELMAR_OCTAVE_PACKAGE_BUILD=DIR bash tools/test-stages/octave-package.sh
#
# Nothing touches the user's Octave set-up: the package prefix, both
# package lists and HOME point into a scratch folder that is removed at the
# end. Skipped (successfully) when Octave or mkoctfile is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
dir=${VELMAR_OCTAVE_PACKAGE_BUILD:-build}
octave=$(command -v octave-cli || command -v octave || true)
if [ -z "$octave" ] || ! command -v mkoctfile >/dev/null; then
  echo "octave-package: skipped (no octave-cli or mkoctfile)"
  exit 0
fi

if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DVELMAR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" --target octave-package
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
tarball=$(cd "$dir" && pwd)/velmar-$version.tar.gz
[ -f "$tarball" ] || { echo "octave-package: $tarball was not written" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
setup="pkg ('prefix', '$scratch/share', '$scratch/arch');
pkg ('local_list', '$scratch/local_packages');
pkg ('global_list', '$scratch/global_packages');"

# Runs Octave code in a fresh process, in the scratch folder (pkg test
# writes its log to the current folder), with the scratch package set-up.
in_octave() {  # in_octave CODE [octave options...]
  local code=$1; shift
  (cd "$scratch/run" && HOME="$scratch/home" "$octave" --norc --quiet --no-window-system "$@" \
    --eval "$setup $code")
}

step() { printf 'octave-package: %s\n' "$*"; }

step "pkg install $(basename "$tarball")"
in_octave "pkg ('install', '$tarball');"

step "pkg load velmar; which velmar; help velmar; news velmar"
in_octave "pkg load velmar;
where = which ('velmar');
text = evalc ('help velmar');
news_text = evalc ('news velmar');
printf ('velmar is %s\n', where);
ok = strncmp (where, '$scratch/', numel ('$scratch/')) && strcmp (where(end-3:end), '.oct') ...
     && ! isempty (strfind (text, '[T, B, blocks] = velmar (A, [], sizes)')) ...
     && strncmp (news_text, 'velmar $version ', numel ('velmar $version '));
exit (! ok);"

step "pkg test velmar"
log="$scratch/pkg-test.log"
status=0
in_octave "pkg test velmar;" >"$log" 2>&1 || status=$?
cat "$log"
passed=$(sed -n 's/^ *PASS *\([0-9][0-9]*\)$/\1/p' "$log" | tail -1)
failed=$(sed -n 's/^ *FAIL *\([0-9][0-9]*\)$/\1/p' "$log" | tail -1)
if [ "$status" -ne 0 ] || [ -z "$passed" ] || [ "$passed" -eq 0 ] || [ "${failed:-1}" -ne 0 ]; then
  echo "octave-package: pkg test velmar failed (status $status, ${passed:-no} passed, ${failed:-?} failed)" >&2
  exit 1
fi

suites=(velmar_suite.m velmar_classes.m velmar_analysis_classes.m velmar_picture_data.m velmar_soak.m)
if command -v prlimit >/dev/null; then
  suites+=(velmar_out_of_memory.m)
fi
for suite in "${suites[@]}"; do
  step "tests/octave/$suite against the installed package"
  case $suite in
    velmar_classes.m)  # a function: it starts its own child processes
      in_octave "pkg load velmar; velmar_classes ();" --path "$here/tests/octave" ;;
    velmar_out_of_memory.m)  # one malloc arena, as ctest runs it (see its CMake entry)
      (export MALLOC_ARENA_MAX=1; in_octave "pkg load velmar; source ('$here/tests/octave/$suite');") ;;
    *)
      in_octave "pkg load velmar; source ('$here/tests/octave/$suite');" ;;
  esac
done

# The installed analysis functions against the velmar command of the build,
# bit for bit (when the build has the command).
command=$(cd "$dir" && pwd)/cli/velmar
if [ -x "$command" ]; then
  step "tests/octave/velmar_parity.m against the installed package and $command"
  in_octave "pkg load velmar; velmar_parity ('$command');" --path "$here/tests/octave"
fi

# Ctrl-C in an interactive session, with the installed oct-file's folder and
# the analysis functions' folder on the path (the test drives Octave on a
# pseudo-terminal).
if command -v python3 >/dev/null; then
  installed=$(find "$scratch/arch" -name velmar.oct -printf '%h\n' | head -1)
  functions=$(find "$scratch/share" -name velmar_limit_condition.m -printf '%h\n' | head -1)
  step "tests/octave/velmar_interrupt.py against $installed and $functions"
  python3 "$here/tests/octave/velmar_interrupt.py" "$octave" "$installed" "$functions" \
    >"$scratch/interrupt.log" 2>&1 || {
    cat "$scratch/interrupt.log" >&2
    echo "octave-package: the interrupt test failed against the installed package" >&2
    exit 1
  }
  grep -a '^\[' "$scratch/interrupt.log" || true
fi

step "pkg uninstall velmar"
in_octave "pkg uninstall velmar;
left = pkg ('list');
exit (! isempty (left));"
if [ -n "$(find "$scratch/share" "$scratch/arch" -mindepth 1 2>/dev/null)" ]; then
  echo "octave-package: pkg uninstall left files behind:" >&2
  find "$scratch/share" "$scratch/arch" -mindepth 1 >&2
  exit 1
fi
step "installed, loaded, tested and uninstalled velmar $version"
