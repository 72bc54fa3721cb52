#!/usr/bin/env bash
# Python package stage: installs the velmar package the documented way into a
# fresh virtual environment under a temporary folder, and runs the Python
# suites (tests/python, soak included) against that installed copy, not the
# build tree:
#
#   python3 -m venv --system-site-packages ENV
#   ENV/bin/pip install --no-build-isolation --no-index ./python
#
# (pip runs the package's build backend, which builds the extension with the
# project's CMake in a temporary folder; nothing comes from the network).
# Then, when the plain build tree has the package, it installs the package from
# that tree with cmake --install (component python) into a second fresh
# environment used as the prefix, runs the suite once more from there, and
# checks that pip lists the package and uninstalls it. It builds the
# backend's source archive and installs that into a third environment; and
# it checks that the backend stops with what to do when the interpreter
# cannot import numpy (an environment without the system's site packages).
#
#   bash tools/test-stages/python-package.sh
#   VELMAR_PYTHON=/path/to/python3 bash tools/test-stages/python-package.sh
#   VELMAR_PYTHON_STAGE_BUILD=DIR ...     the build tree for the cmake --install
#                                         check (default build/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"
build_tree=${VELMAR_PYTHON_STAGE_BUILD:-build}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
export PYTHONDONTWRITEBYTECODE=1  # keep the source tree free of __pycache__
unset PYTHONPATH

# The interpreter: as the CMake build chooses it, the first python3 on PATH
# that imports numpy, else Debian's.
python=${VELMAR_PYTHON:-}
if [ -z "$python" ]; then
  IFS=: read -r -a entries <<<"$PATH"
  for entry in "${entries[@]}" /usr/bin; do
    if [ -x "$entry/python3" ] && "$entry/python3" -c 'import numpy' 2>/dev/null; then
      python=$entry/python3
      break
    fi
  done
fi
if [ -z "$python" ]; then
  echo "python-package: no python3 that imports numpy" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmar-python-stage.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_suite() {  # run_suite ENV [pytest options...]: the suites with ENV's python, outside the tree
  local env=$1; shift
  "$env/bin/python" - <<'PY'
import sys, velmar
if not velmar.__file__.startswith(sys.prefix + "/"):
    sys.exit(f"velmar imported from {velmar.__file__}, not from {sys.prefix}")
PY
  (cd "$scratch" && "$env/bin/python" -m pytest -q -p no:cacheprovider "$here/tests/python" "$@")
}

echo "python-package: pip install into a fresh environment ($python)"
"$python" -m venv --system-site-packages "$scratch/pip-env"
"$scratch/pip-env/bin/pip" install --quiet --no-build-isolation --no-index ./python
run_suite "$scratch/pip-env"
# The metadata's long description is the project's NEWS, newest release first.
"$scratch/pip-env/bin/python" - "$(cat VERSION)" <<'PY'
import sys, importlib.metadata as metadata
described = metadata.metadata("velmar").get_payload()
if not described.startswith(f"velmar {sys.argv[1]} "):
    sys.exit(f"velmar's metadata does not describe its changes from NEWS: {described[:80]!r}")
PY

if [ -d "$build_tree/python/velmar" ]; then
  echo "python-package: cmake --install $build_tree into a fresh environment"
  interpreter=$(sed -n 's/^VELMAR_PYTHON_INTERPRETER:INTERNAL=//p' "$build_tree/CMakeCache.txt")
  "${interpreter:-$python}" -m venv --system-site-packages "$scratch/cmake-env"
  cmake --install "$build_tree" --component python --prefix "$scratch/cmake-env" >/dev/null
  run_suite "$scratch/cmake-env" -m "not soak"
  version=$(cat VERSION)
  listed=$("$scratch/cmake-env/bin/pip" list --disable-pip-version-check --format=freeze)
  if ! grep -qx "velmar==$version" <<<"$listed"; then
    echo "python-package: pip does not list velmar $version after cmake --install" >&2
    exit 1
  fi
  site=$("$scratch/cmake-env/bin/python" -c 'import os, velmar; print(os.path.dirname(os.path.dirname(velmar.__file__)))')
  "$scratch/cmake-env/bin/pip" uninstall --quiet --yes velmar
  if [ -e "$site/velmar" ] || compgen -G "$site/velmar-*.dist-info" >/dev/null; then
    echo "python-package: pip uninstall left velmar's files in $site" >&2
    exit 1
  fi
else
  echo "python-package: $build_tree has no Python package; cmake --install check skipped"
fi

echo "python-package: the source archive, installed into a fresh environment"
mkdir "$scratch/sdist"
archive=$(cd python && "$python" -c 'import sys, velmar_build; print(velmar_build.build_sdist(sys.argv[1]))' "$scratch/sdist")
"$python" -m venv --system-site-packages "$scratch/sdist-env"
"$scratch/sdist-env/bin/pip" install --quiet --no-build-isolation --no-index "$scratch/sdist/$archive"
(cd "$scratch" && "$scratch/sdist-env/bin/python" -c '
import sys, numpy as np, velmar
assert velmar.__file__.startswith(sys.prefix + "/"), velmar.__file__
assert velmar.block_diagonalize(np.diag([3.0, 1.0])).blocks.tolist() == [1.0, 1.0]
')

echo "python-package: an interpreter without numpy is told what to do"
"$python" -m venv "$scratch/bare-env"
if "$scratch/bare-env/bin/python" -c 'import numpy' 2>/dev/null; then
  echo "python-package: $python imports numpy without its site packages; check skipped"
elif output=$("$scratch/bare-env/bin/pip" install --no-build-isolation --no-index ./python 2>&1); then
  echo "python-package: pip installed velmar into an environment without numpy" >&2
  exit 1
elif ! grep -q "cannot import numpy" <<<"$output" ||
     ! grep -q -- "-m venv --system-site-packages ENV" <<<"$output"; then
  echo "python-package: the backend's message does not say what to do:" >&2
  echo "$output" >&2
  exit 1
fi
echo "python-package: installed package passed its suites"
