"""The build backend of the velmar Python package (PEP 517, in-tree).

pip and python3 -m build call these hooks; they need nothing beyond the
standard library, CMake and the project's build dependencies, so the package
builds without network access:

    /usr/bin/python3 -m venv --system-site-packages ENV
    ENV/bin/pip install --no-build-isolation --no-index ./python
    python3 -m build --no-isolation --wheel --outdir DIR ./python   # a wheel in DIR
    python3 -m build --no-isolation --sdist --outdir DIR ./python   # a source archive

build_wheel configures the whole project (this folder's parent) with CMake
for the interpreter that runs the hook, builds the extension target
velmar_python alone, and packs <build>/python/velmar into a wheel. The CMake
build folder is temporary unless one is named, with the config setting
build-dir (pip: --config-settings build-dir=DIR) or the environment variable
VELMAR_CMAKE_BUILD_DIR; naming one keeps it for faster rebuilds. Parallel
jobs follow CMAKE_BUILD_PARALLEL_LEVEL (default: the number of processors).
Nothing is built inside the source tree.

The package is compiled against the NumPy of the interpreter that runs the
hook, so every hook first checks that this interpreter imports numpy, and
stops with what to do when it does not (a pyenv interpreter first on PATH,
say, or build isolation, which hides the system's NumPy).

The metadata comes from pyproject.toml's [project] table, the version from
the project's VERSION file, which CMake reads as well, and the long
description from its NEWS file (the changes by release). build_sdist packs
what the extension is built from (the project's CMake files, the module's
sources, the reference host and this folder) with a pyproject.toml at the
archive's root that points the backend here.

    python3 velmar_build.py dist-info SITE

writes the dist-info folder of a package installed into SITE by
cmake --install (component python), so that pip lists and uninstalls it.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
PYPROJECT = os.path.join(HERE, "pyproject.toml")
VERSION_FILE = os.path.join(PROJECT, "VERSION")
NEWS_FILE = os.path.join(PROJECT, "NEWS")
# What the extension is built from, relative to the project folder: an
# sdist holds these and nothing else.
SDIST_MEMBERS = ["CMakeLists.txt", "VERSION", "NEWS", "LICENSE", "README.md",
                 "gateway", "arrays", "blockdiag", "kernels", "host_support", "refhost",
                 "analysis", "python"]
# A fixed time stamp for archive members, so that equal inputs give equal
# archives.
STAMP = (2020, 1, 1, 0, 0, 0)


# ---- Metadata ----------------------------------------------------------------------

def _read_toml(path):
    """The tables of a TOML file: tomllib where the interpreter has it,
    else the subset pyproject.toml uses (tables, strings, arrays of strings
    on one or more lines, inline tables of strings)."""
    try:
        import tomllib
    except ImportError:
        tomllib = None
    if tomllib is not None:
        with open(path, "rb") as f:
            return tomllib.load(f)
    tables = {}
    table = tables
    pending = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = re.sub(r'\s+#[^"]*$', "", raw.strip()) if not raw.lstrip().startswith("#") else ""
            if pending is not None:
                key, text = pending
                text += " " + line
                if "]" in line:
                    table[key] = re.findall(r'"([^"]*)"', text)
                    pending = None
                else:
                    pending = (key, text)
                continue
            if not line:
                continue
            header = re.fullmatch(r"\[([^\]]+)\]", line)
            if header:
                table = tables
                for part in header.group(1).split("."):
                    table = table.setdefault(part.strip(), {})
                continue
            key, _, value = (part.strip() for part in line.partition("="))
            if value.startswith("["):
                if "]" in value:
                    table[key] = re.findall(r'"([^"]*)"', value)
                else:
                    pending = (key, value)
            elif value.startswith("{"):
                table[key] = dict(re.findall(r'(\w[\w-]*)\s*=\s*"([^"]*)"', value))
            else:
                table[key] = value.strip('"')
    return tables


def _project():
    return _read_toml(PYPROJECT)["project"]


def _name():
    return _project()["name"]


def _version():
    with open(VERSION_FILE, encoding="utf-8") as f:
        return f.read().strip()


def _dist_info():
    return f"{_name()}-{_version()}.dist-info"


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
    ]
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    if "readme" not in project.get("dynamic", []):
        return "\n".join(lines) + "\n"
    # The long description is the project's NEWS, the changes by release
    # (the file Octave's `news velmar` shows), as the message body.
    lines.append("Description-Content-Type: text/plain; charset=UTF-8")
    with open(NEWS_FILE, encoding="utf-8") as f:
        news = f.read()
    return "\n".join(lines) + "\n\n" + news.rstrip("\n") + "\n"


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


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


# ---- The interpreter -----------------------------------------------------------------

def _imports_numpy(python):
    try:
        return subprocess.run([python, "-c", "import numpy"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def _interpreters_with_numpy():
    """The python3 interpreters that import numpy, as CMake looks for them:
    those on PATH in order, then Debian's."""
    found = []
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/bin"]:
        candidate = os.path.join(folder, "python3") if folder else ""
        if not candidate or not os.path.isfile(candidate) or not os.access(candidate, os.X_OK):
            continue
        # /bin/python3 is /usr/bin/python3 on a merged /usr: named once.
        if any(os.path.samefile(candidate, f) for f in found) or not _imports_numpy(candidate):
            continue
        found.append(os.path.abspath(candidate))
    return found


def _require_numpy():
    """Stops with what to do when this interpreter cannot import numpy: the
    extension is compiled against it, and pip could not install it offline."""
    try:
        import numpy  # noqa: F401
    except ImportError:
        pass
    else:
        return
    # A virtual environment's interpreter is a link to its base's binary,
    # with other site folders: compared by path, not by what they link to.
    others = [p for p in _interpreters_with_numpy()
              if os.path.abspath(p) != os.path.abspath(sys.executable)]
    if others:
        where = "Interpreters that import numpy: " + ", ".join(others) + "."
        python = others[0]
    else:
        where = ("No python3 on PATH imports numpy: install NumPy for an interpreter first "
                 "(Debian: apt-get install python3-numpy).")
        python = "/usr/bin/python3"
    raise RuntimeError(
        f"velmar: {sys.executable} (Python {sys.version.split()[0]}) cannot import numpy, "
        "which the package is compiled against and needs at run time.\n"
        "Make the environment with an interpreter that has NumPy, let it see that NumPy, "
        "and build without isolation:\n"
        f"    {python} -m venv --system-site-packages ENV\n"
        "    ENV/bin/pip install --no-build-isolation --no-index ./python\n"
        f"{where}")


# ---- Building --------------------------------------------------------------------------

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
    return os.path.join(build_dir, "python", _name())


def _package_files(package_dir):
    """Every file of the built package (Python files, stubs, the marker, the
    extension), by its path relative to the package's parent folder."""
    files = []
    for folder, subfolders, names in os.walk(package_dir):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            files.append(os.path.relpath(path, os.path.dirname(package_dir)))
    return files


def _pack(package_dir, wheel_directory):
    root = os.path.dirname(package_dir)
    extension_suffix = sysconfig.get_config_var("EXT_SUFFIX")
    files = {}
    for relative in _package_files(package_dir):
        with open(os.path.join(root, relative), "rb") as f:
            files[relative.replace(os.sep, "/")] = f.read()
    dist_info = _dist_info()
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = _wheel_file().encode()
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{_name()}-{_version()}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         compression=zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=STAMP)
            info.external_attr = (0o755 if path.endswith(extension_suffix) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def _sdist_pyproject():
    """pyproject.toml for the root of an sdist, whose backend is in python/."""
    with open(PYPROJECT, encoding="utf-8") as f:
        text = f.read()
    text, count = re.subn(r'(?m)^backend-path = \["\."\]$', 'backend-path = ["python"]', text)
    if count != 1:
        raise RuntimeError("velmar: pyproject.toml has no backend-path to point at python/")
    return text.encode()


def _sdist_files():
    """The project's files an sdist holds, relative to the project folder."""
    files = []
    for member in SDIST_MEMBERS:
        path = os.path.join(PROJECT, member)
        if os.path.isfile(path):
            files.append(member)
            continue
        for folder, subfolders, names in os.walk(path):
            subfolders[:] = sorted(d for d in subfolders
                                   if d != "__pycache__" and not d.startswith("."))
            files += sorted(os.path.relpath(os.path.join(folder, n), PROJECT) for n in names
                            if not n.endswith((".pyc", ".pyo")) and not n.startswith("."))
    return files


def _write_dist_info(site, installer):
    """Writes NAME-VERSION.dist-info into SITE for the package installed in
    SITE/NAME: METADATA, INSTALLER and a RECORD of every file."""
    package_dir = os.path.join(site, _name())
    if not os.path.isdir(package_dir):
        raise RuntimeError(f"velmar: no package to record in {package_dir}")
    dist_info = os.path.join(site, _dist_info())
    # An earlier version's record would make pip see two installations.
    for entry in os.listdir(site):
        if re.fullmatch(re.escape(_name()) + r"-[^-]+\.dist-info", entry) and entry != _dist_info():
            shutil.rmtree(os.path.join(site, entry))
    os.makedirs(dist_info, exist_ok=True)
    written = {"METADATA": _metadata().encode(), "INSTALLER": f"{installer}\n".encode()}
    for name, data in written.items():
        with open(os.path.join(dist_info, name), "wb") as f:
            f.write(data)
    record = []
    for relative in _package_files(package_dir):
        with open(os.path.join(site, relative), "rb") as f:
            record.append(_record_line(relative.replace(os.sep, "/"), f.read()))
    for name, data in written.items():
        record.append(_record_line(f"{_dist_info()}/{name}", data))
    record.append(f"{_dist_info()}/RECORD,,")
    with open(os.path.join(dist_info, "RECORD"), "w", encoding="utf-8") as f:
        f.write("\n".join(record) + "\n")
    return dist_info


# ---- PEP 517 hooks ---------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    _require_numpy()
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    _require_numpy()
    dist_info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(dist_info, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _require_numpy()
    named = (config_settings or {}).get("build-dir") or os.environ.get("VELMAR_CMAKE_BUILD_DIR")
    if named:
        build_dir = os.path.abspath(named)
        return _pack(_build_extension(build_dir), wheel_directory)
    build_dir = tempfile.mkdtemp(prefix="velmar-build-")
    try:
        return _pack(_build_extension(build_dir), wheel_directory)
    finally:
        shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    base = f"{_name()}-{_version()}"
    archive = f"{base}.tar.gz"
    members = [(f"{base}/{relative}", os.path.join(PROJECT, relative), None)
               for relative in _sdist_files()]
    members.append((f"{base}/pyproject.toml", None, _sdist_pyproject()))
    members.append((f"{base}/PKG-INFO", None, _metadata().encode()))
    with tarfile.open(os.path.join(sdist_directory, archive), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, path, data in members:
            if data is None:
                with open(path, "rb") as f:
                    data = f.read()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if path and os.access(path, os.X_OK) else 0o644
            info.mtime = 1577836800  # STAMP
            tar.addfile(info, io.BytesIO(data))
    return archive


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dist-info":
        print(_write_dist_info(sys.argv[2], "cmake"))
    else:
        sys.exit("usage: python3 velmar_build.py dist-info SITE")
