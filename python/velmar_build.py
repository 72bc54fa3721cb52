"""The build backend of the velmar Python package (PEP 517, in-tree).

pip and python3 -m build call these hooks; they need nothing beyond the
standard library, CMake and the project's build dependencies, so the package
builds without network access:

    python3 -m venv --system-site-packages ENV
    ENV/bin/pip install --no-build-isolation --no-index ./python
    python3 -m build --no-isolation --wheel --outdir DIR ./python   # a wheel in DIR

build_wheel configures the whole project (this folder's parent) with CMake
for the interpreter that runs the hook, builds the extension target
velmar_python alone, and packs <build>/python/velmar into a wheel. The CMake
build folder is temporary unless one is named, with the config setting
build-dir (pip: --config-settings build-dir=DIR) or the environment variable
VELMAR_CMAKE_BUILD_DIR; naming one keeps it for faster rebuilds. Parallel
jobs follow CMAKE_BUILD_PARALLEL_LEVEL (default: the number of processors).
Nothing is built inside the source tree.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
NAME = "velmar"
SUMMARY = "Block diagonalization of square matrices by a similarity transformation"
PACKAGE_FILES = ["__init__.py", "_velmar.pyi", "py.typed", "_analysis.py", "_picture.py"]


def _version():
    with open(os.path.join(HERE, "velmar", "__init__.py"), encoding="utf-8") as source:
        return re.search(r'^__version__ = "([^"]+)"', source.read(), re.M).group(1)


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        f"Summary: {SUMMARY}\n"
        "Requires-Python: >=3.8\n"
        "Requires-Dist: numpy\n"
    )


def _tag():
    """The wheel tag of this interpreter: cp311-cp311-linux_x86_64, say."""
    if sys.implementation.name != "cpython":
        raise RuntimeError("velmar: the package is built for CPython only")
    python = "cp%d%d" % sys.version_info[:2]
    abi = "cp" + sysconfig.get_config_var("SOABI").split("-")[1]
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{python}-{abi}-{platform}"


def _wheel_file():
    return (
        "Wheel-Version: 1.0\n"
        "Generator: velmar_build\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_tag()}\n"
    )


def _run(command):
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(completed.stdout)
    if completed.returncode != 0:
        raise RuntimeError(f"velmar: {' '.join(command)} failed:\n{completed.stdout}")
    return completed.stdout


def _build_extension(build_dir):
    """Configures and builds the extension; returns the built package folder."""
    cmake = os.environ.get("CMAKE", "cmake")
    configured = _run([
        cmake, "-S", PROJECT, "-B", build_dir,
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DVELMAR_PYTHON_EXECUTABLE={sys.executable}",
        "-DVELMAR_BUILD_PYTHON=ON",
        "-DVELMAR_BUILD_TESTS=OFF",
        "-DVELMAR_BUILD_OCTAVE=OFF",
        "-DVELMAR_BUILD_BENCHMARKS=OFF",
        "-DVELMAR_BUILD_FUZZERS=OFF",
        "-DVELMAR_SANITIZE=OFF",
    ])
    if "velmar: Python package for" not in configured:
        reasons = [line for line in configured.splitlines() if "velmar:" in line]
        raise RuntimeError("velmar: CMake does not build the Python package here:\n"
                           + "\n".join(reasons))
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "--build", build_dir, "--target", "velmar_python", "--parallel", jobs])
    return os.path.join(build_dir, "python", NAME)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _pack(package_dir, wheel_directory):
    extension = "_velmar" + sysconfig.get_config_var("EXT_SUFFIX")
    files = {}
    for name in PACKAGE_FILES + [extension]:
        with open(os.path.join(package_dir, name), "rb") as f:
            files[f"{NAME}/{name}"] = f.read()
    dist_info = _dist_info()
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = _wheel_file().encode()
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{NAME}-{_version()}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         compression=zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if path.endswith(extension) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


# ---- PEP 517 hooks ---------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(dist_info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    named = (config_settings or {}).get("build-dir") or os.environ.get("VELMAR_CMAKE_BUILD_DIR")
    if named:
        build_dir = os.path.abspath(named)
        return _pack(_build_extension(build_dir), wheel_directory)
    build_dir = tempfile.mkdtemp(prefix="velmar-build-")
    try:
        return _pack(_build_extension(build_dir), wheel_directory)
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)
