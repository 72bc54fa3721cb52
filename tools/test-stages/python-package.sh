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
# environment used as the prefix, and runs the suite once more from there.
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

if [ -d "$build_tree/python/velmar" ]; then
  echo "python-package: cmake --install $build_tree into a fresh environment"
  interpreter=$(sed -n 's/^VELMAR_PYTHON_INTERPRETER:INTERNAL=//p' "$build_tree/CMakeCache.txt")
  "${interpreter:-$python}" -m venv --system-site-packages "$scratch/cmake-env"
  cmake --install "$build_tree" --component python --prefix "$scratch/cmake-env" >/dev/null
  run_suite "$scratch/cmake-env" -m "not soak"
else
  echo "python-package: $build_tree has no Python package; cmake --install check skipped"
fi
echo "python-package: installed package passed its suites"
