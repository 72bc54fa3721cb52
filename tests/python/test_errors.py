"""The module's errors and its warning as Python users meet them: the
identifier, the exact message and the exception classes; TypeError for
arguments that cannot be numeric; the warning under every filter action; an
allocation failure."""

import functools
import os
import pickle
import shlex
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import velmar

SQUARE = "A must be a square matrix of doubles"
FINITE = "All matrices must have finite entries"
QUASI = "A must be quasi upper triangular when block sizes are specified."
MISMATCH = "Specified block sizes not consistent with shape of A."
BOUND = "Upper bound on condition number must be greater than one."
B_OVERFLOW = "Block-diagonal form overflowed: B cannot be represented."
OVERFLOW = "Transformation overflowed while decoupling the blocks."
CLOSE = "Some blocks have common or very close eigenvalues. Results may be inaccurate."

TRIANGULAR3 = np.triu(np.arange(1.0, 10.0).reshape(3, 3))
# A longdouble beyond the range of doubles (x86's 80-bit format reaches 1e4932).
BEYOND = np.longdouble("1e400")
# A 2×2 diagonal block in rows and columns 1..2.
BLOCK_AT_BOTTOM = np.array([[1.0, 2, 5], [0, 3, 6], [0, -4, 7]])


def eigenvalues_beyond_overflow():
    """Finite entries whose eigenvalues lie beyond the largest double: A is
    split scaled into the safe range, and B cannot be scaled back."""
    k = np.arange(100)
    return np.where(k * 7 % 5 < 2, -1.0, 1.0).reshape(10, 10, order="F") * 0.5 * np.finfo(float).max


def complex_transformation_beyond_overflow():
    """Eigenvalues 0, 1 and 1 + 2⁻⁴⁰ coupled by 2⁹⁴⁰, 2⁹⁹⁰ and 2⁵⁰: under an
    unbounded condition every step of the complex split is finite, but T
    needs their product 2¹⁰³⁰."""
    A = np.zeros((3, 3), dtype=np.complex128)
    A[1, 1], A[2, 2] = 1.0, 1.0 + 2.0**-40
    A[0, 1], A[0, 2], A[1, 2] = 2.0**940, 2.0**990, 2.0**50
    return A


ERRORS = {
    # name: (A, keyword arguments, class, identifier, message)
    "two by three": (np.ones((2, 3)), {}, velmar.InputError, "velmar:OutputArguments", SQUARE),
    # The module would take a 2×2×1 array for a 2×2 matrix: the host must not.
    "three-dimensional": (np.ones((2, 2, 1)), {}, velmar.InputError, "velmar:OutputArguments",
                          SQUARE),
    "one-dimensional": (np.ones(4), {}, velmar.InputError, "velmar:OutputArguments", SQUARE),
    "scalar": (5.0, {}, velmar.InputError, "velmar:OutputArguments", SQUARE),
    "empty list": ([], {}, velmar.InputError, "velmar:OutputArguments", SQUARE),
    "NaN": (np.array([[1.0, np.nan], [0, 1]]), {}, velmar.InputError, "velmar:OutputArguments",
            FINITE),
    "infinite imaginary part": (np.array([[1, 1j * np.inf], [0, 1]]), {"sizes": [1, 1]},
                                velmar.InputError, "velmar:OutputArguments", FINITE),
    "Hessenberg with sizes": (np.array([[1.0, 3, 6], [2, 4, 7], [0, 5, 8]]), {"sizes": [1, 1, 1]},
                              velmar.InputError, "velmar:OutputArguments", QUASI),
    "complex subdiagonal with sizes": (np.array([[1, 0], [1e-300j, 1]]), {"sizes": [1, 1]},
                                       velmar.InputError, "velmar:OutputArguments", QUASI),
    "block starts inside a 2x2 block": (BLOCK_AT_BOTTOM, {"sizes": [2, 1]}, velmar.InputError,
                                        "velmar:SizeMismatch", MISMATCH),
    "negative size": (TRIANGULAR3, {"sizes": [1, 2, -1]}, velmar.InputError,
                      "velmar:SizeMismatch", MISMATCH),
    "sizes beyond n": (TRIANGULAR3, {"sizes": [0, 2, 2]}, velmar.InputError,
                       "velmar:SizeMismatch", MISMATCH),
    "NaN size": (TRIANGULAR3, {"sizes": [1, np.nan]}, velmar.InputError, "velmar:SizeMismatch",
                 MISMATCH),
    "bound below one": (np.eye(2), {"bound": 0.999}, velmar.InputError, "velmar:InputArguments",
                        BOUND),
    "bound below one on complex A": (np.eye(2) * 1j, {"bound": 0.5}, velmar.InputError,
                                     "velmar:InputArguments", BOUND),
    "bound below one on complex64 A": (np.eye(2, dtype=np.complex64), {"bound": 0.5},
                                       velmar.InputError, "velmar:InputArguments", BOUND),
    "complex transformation overflows": (complex_transformation_beyond_overflow(), {"bound": np.inf},
                                         velmar.NumericalError, "velmar:UnexpectedFailure", OVERFLOW),
    "block-diagonal form overflows": (eigenvalues_beyond_overflow(), {}, velmar.NumericalError,
                                      "velmar:UnexpectedFailure", B_OVERFLOW),
    "decoupling overflows": (np.array([[1.0, 1e300], [0, 1 + 1e-10]]), {"sizes": [1, 1]},
                             velmar.NumericalError, "velmar:UnexpectedFailure", OVERFLOW),
    # Beyond the doubles: velmar's error, not NumPy's cast warning (which
    # the table's "error" filter would raise instead).
    "longdouble beyond the doubles": (np.array([[BEYOND, 0], [0, 1]]), {}, velmar.InputError,
                                      "velmar:OutputArguments", FINITE),
    "clongdouble beyond the doubles": (np.array([[1, BEYOND * 1j], [0, 1]]), {"sizes": [1, 1]},
                                       velmar.InputError, "velmar:OutputArguments", FINITE),
    "longdouble size beyond the doubles": (TRIANGULAR3, {"sizes": np.array([1, BEYOND])},
                                           velmar.InputError, "velmar:SizeMismatch", MISMATCH),
}


@pytest.mark.parametrize("name", ERRORS)
def test_error_table(name):
    A, kwargs, cls, identifier, message = ERRORS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(cls) as raised:
            velmar.block_diagonalize(A, **kwargs)
    error = raised.value
    assert type(error) is cls
    assert error.identifier == identifier
    assert str(error) == message
    assert isinstance(error, velmar.VelmarError)
    if cls is velmar.InputError:
        assert isinstance(error, ValueError)
    else:
        assert isinstance(error, np.linalg.LinAlgError) and not isinstance(error, ValueError)


def test_errors_survive_pickling_and_show_their_identifier():
    with pytest.raises(velmar.InputError) as raised:
        velmar.block_diagonalize(np.ones((2, 3)))
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is velmar.InputError
    assert (copy.identifier, str(copy)) == ("velmar:OutputArguments", SQUARE)
    assert repr(copy) == f"InputError('velmar:OutputArguments', {SQUARE!r})"


@pytest.mark.parametrize("A", [
    np.array([["1", "2"], ["3", "4"]]),
    np.array([[b"a"]]),
    np.array([[1, None], [2, 3]], dtype=object),
    None,
    {"a": 1},
    np.array([["2020-01-01"]], dtype="datetime64[D]"),
    np.array([[1]], dtype="timedelta64[s]"),
], ids=["strings", "bytes", "objects", "None", "dict", "datetime", "timedelta"])
def test_non_numeric_A_is_a_type_error(A):
    with pytest.raises(TypeError):
        velmar.block_diagonalize(A)


@pytest.mark.parametrize("kwargs", [
    {"bound": "10"}, {"bound": [10.0]}, {"bound": 1 + 0j}, {"bound": np.array([2.0])},
    {"sizes": ["1", "2"]}, {"sizes": [1 + 0j, 2]}, {"sizes": [None, 1]},
    {"bound": 10.0, "sizes": [1, 2]},
], ids=["string bound", "list bound", "complex bound", "array bound", "string sizes",
        "complex sizes", "object sizes", "bound and sizes"])
def test_other_arguments_of_the_wrong_type(kwargs):
    with pytest.raises(TypeError):
        velmar.block_diagonalize(TRIANGULAR3, **kwargs)


def test_a_zero_dimensional_array_bound_is_accepted():
    A = np.array([[1.0, 1e6], [0.0, 2.0]])
    assert velmar.block_diagonalize(A, np.array(np.inf)).blocks.tolist() == [1, 1]


# ---- The warning ---------------------------------------------------------------------

# Three equal eigenvalues in three blocks: two solves meet them, two warnings.
REPEATED = np.array([[2.0, 1, 1], [0, 2, 1], [0, 0, 2]])


def call_twice():
    """Two calls from one line, four warnings raised in all."""
    return [velmar.block_diagonalize(REPEATED, sizes=[1, 1, 1]) for _ in range(2)]


@pytest.mark.parametrize("action,shown", [
    ("always", 4), ("default", 1), ("module", 1), ("once", 1), ("ignore", 0)])
def test_warning_under_each_filter_action(action, shown):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(action, velmar.InaccurateResultWarning)
        results = call_twice()
    assert len(caught) == shown
    for w in caught:
        assert w.category is velmar.InaccurateResultWarning
        assert str(w.message) == CLOSE
        assert w.message.identifier == "velmar:InaccurateResult"
        assert w.filename == __file__  # attributed to the caller's line
    # The results are returned whatever the filter does.
    for T, B, blocks in results:
        assert np.all(np.isfinite(T)) and np.array_equal(np.diag(B), np.diag(REPEATED))
        assert blocks.tolist() == [1, 1, 1]


def test_warning_turned_into_an_error_ends_the_call_and_the_next_call_works():
    assert issubclass(velmar.InaccurateResultWarning, RuntimeWarning)
    with warnings.catch_warnings():
        warnings.simplefilter("error", velmar.InaccurateResultWarning)
        with pytest.raises(velmar.InaccurateResultWarning) as raised:
            velmar.block_diagonalize(REPEATED, sizes=[1, 1, 1])
        assert str(raised.value) == CLOSE
        assert raised.value.identifier == "velmar:InaccurateResult"
        T, B, blocks = velmar.block_diagonalize(np.diag([1.0, 2.0]))
        assert blocks.tolist() == [1, 1]


def test_warnings_come_before_an_error_of_the_same_call():
    # The last block's solve meets the common eigenvalue 1 + 1e-10 and warns;
    # the next one, X = 1e300 / 1e-10, overflows and ends the call.
    A = np.array([[1.0, 1e300, 0], [0, 1 + 1e-10, 1], [0, 0, 1 + 1e-10]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(velmar.NumericalError):
            velmar.block_diagonalize(A, sizes=[1, 1, 1])
    assert [str(w.message) for w in caught] == [CLOSE]


# ---- Memory ----------------------------------------------------------------------------

def run_child(script, threads=1, wrapper=()):
    """Runs a script in a fresh interpreter with one or more BLAS threads,
    under a wrapper command (unshare ...) when given."""
    env = {"OPENBLAS_NUM_THREADS": str(threads), "PATH": "/usr/bin:/bin"}
    if "PYTHONPATH" in os.environ:
        env["PYTHONPATH"] = os.pathsep.join(
            os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep) if p)
    return subprocess.run([*wrapper, sys.executable, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, env=env, timeout=120)


@functools.lru_cache(maxsize=None)
def module_peak(n):
    """The bytes the module holds at its peak for a random n×n A, which is
    what it reserves up front."""
    done = run_child(f"""
        import numpy as np, velmar
        velmar.block_diagonalize(np.random.default_rng(1).standard_normal(({n}, {n})))
        print(velmar._velmar.last_module_peak_bytes())
    """)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


# OpenBLAS takes a buffer of 128 MiB of address space for the calling
# thread on its first level-3 call, outside any host allocator, and under an
# address-space limit that leaves less it loops in its allocator for ever.
# The call's reservation leaves room for it: with 100 MiB beyond the
# module's peak the call is refused at once (before, with no room kept, it
# hung), with 300 MiB it runs (with the 256 MiB kept before, it was
# refused). A call of this order runs on a worker thread, whose stack,
# malloc arena and copy of A take some 60 MiB of the address space before
# the reservation is checked. With four BLAS threads the Schur reduction's
# pool has four threads, each mapping a buffer of its own: 300 MiB is
# refused (it hung before room was kept for them), 800 MiB runs.
@pytest.mark.parametrize("threads,room_mib,refused", [
    (1, 100, True), (1, 300, False), (4, 300, True), (4, 800, False)])
def test_address_space_limit_leaves_room_for_the_blas_buffer(threads, room_mib, refused):
    n = 1000
    done = run_child(f"""
        import resource, numpy as np, velmar
        A = np.asfortranarray(np.random.default_rng(1).standard_normal(({n}, {n})))
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
        limit = size + {module_peak(n)} + {room_mib} * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            print(int(velmar.block_diagonalize(A).blocks.sum()))
        except velmar.OutOfMemoryError as error:
            print(error.identifier, str(error))
    """, threads=threads)
    assert done.returncode == 0, done.stderr
    if refused:
        assert done.stdout.startswith("velmar:OutOfMemory Out of memory: the call needs 25 MB "
                                      "at its peak, and "), done.stdout
        assert done.stdout.endswith(" can be obtained (RLIMIT_AS, less room for the numeric "
                                    "libraries).\n"), done.stdout
    else:
        assert done.stdout == f"{n}\n"


# Inside another thread's real automatic call OpenBLAS's count reads 1 (the
# call holds the BLAS at one thread), but a call reserved meanwhile may run
# at the configured four: the room kept is for four threads. The same limit
# as in the (4, 300) case above, set on the data segments while a call of
# order 2000 is in its Schur stage, refuses the call at once; with room
# figured for one thread it was let through.
def test_reservation_inside_another_calls_scope_counts_the_configured_threads():
    n = 1000
    done = run_child(f"""
        import resource, threading, numpy as np, velmar
        big = np.asfortranarray(np.random.default_rng(2).standard_normal((2000, 2000)))
        A = np.asfortranarray(np.random.default_rng(1).standard_normal(({n}, {n})))
        inside = threading.Event()
        def progress(stage, fraction):
            if stage == "Schur form" and fraction > 0:
                inside.set()
        def other():
            try:
                velmar.block_diagonalize(big, progress=progress)
            except velmar.OutOfMemoryError:
                pass
            inside.set()
        thread = threading.Thread(target=other)
        thread.start()
        inside.wait()
        with open("/proc/self/status") as status:
            data = int(status.read().split("VmData:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_DATA, (data + {module_peak(n)} + 300 * 2**20,
                                                  resource.RLIM_INFINITY))
        try:
            print(int(velmar.block_diagonalize(A, sizes=[{n}]).blocks.sum()))
        except velmar.OutOfMemoryError as error:
            print(error.identifier, str(error))
        finally:
            resource.setrlimit(resource.RLIMIT_DATA, (resource.RLIM_INFINITY,) * 2)
        thread.join()
    """, threads=4)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("velmar:OutOfMemory Out of memory: the call needs "), done.stdout
    assert done.stdout.endswith(" can be obtained (RLIMIT_DATA, less room for the numeric "
                                "libraries).\n"), done.stdout


# The limits the system reports, made in a mount namespace of the child's
# own (so nothing outside it changes): MemAvailable, and a memory cgroup's
# limit less its usage (in v1 or v2 files, as the process's cgroup line
# names them). The call's peak, 98 MB, does not fit the 51.2 MB and 50 MB
# they leave, of which 24 MiB are kept for one BLAS thread: 26 and 25 MB
# can be obtained, exactly.
FAKE_LIMITS = {
    "MemAvailable": "printf 'MemTotal: 1000000 kB\\nMemAvailable: 50000 kB\\n' > meminfo\n"
                    "mount --bind meminfo /proc/meminfo",
    "the cgroup's memory.max": (
        "entry=$(awk -F: '$2 == \"\" || $2 ~ /(^|,)memory(,|$)/ { print; exit }' /proc/self/cgroup)\n"
        "controllers=$(echo \"$entry\" | cut -d: -f2); path=$(echo \"$entry\" | cut -d: -f3-)\n"
        "mount -t tmpfs none /sys/fs/cgroup\n"
        "if [ -z \"$controllers\" ]; then d=/sys/fs/cgroup$path; limit=memory.max; used=memory.current\n"
        "else d=/sys/fs/cgroup/memory$path; limit=memory.limit_in_bytes; used=memory.usage_in_bytes; fi\n"
        "mkdir -p \"$d\"; echo 150000000 > \"$d/$limit\"; echo 100000000 > \"$d/$used\""),
}


def can_make_namespaces():
    return os.geteuid() == 0 and subprocess.run(
        ["unshare", "--mount", "true"], capture_output=True).returncode == 0


OBTAINABLE = {"MemAvailable": "26 MB", "the cgroup's memory.max": "25 MB"}


@pytest.mark.parametrize("limited_by", FAKE_LIMITS)
def test_call_beyond_what_the_system_reports_is_refused(limited_by, tmp_path):
    if not can_make_namespaces():
        pytest.skip("needs root and a mount namespace of its own")
    setup = f"cd {shlex.quote(str(tmp_path))}\n{FAKE_LIMITS[limited_by]}\nexec \"$@\""
    done = run_child("""
        import numpy as np, velmar
        try:
            velmar.block_diagonalize(np.random.default_rng(1).standard_normal((2000, 2000)))
        except velmar.OutOfMemoryError as error:
            print(error.identifier, str(error))
    """, wrapper=("unshare", "--mount", "sh", "-ec", setup, "sh"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"velmar:OutOfMemory Out of memory: the call needs 98 MB at its "
                           f"peak, and {OBTAINABLE[limited_by]} can be obtained ({limited_by}, "
                           f"less room for the numeric libraries).\n"), done.stdout

def test_allocation_failure_is_a_memory_error_and_the_process_goes_on():
    # Address space limited to what the process has plus 64 MiB, then a call
    # that needs about 3 × 72 MB: the host's allocator fails inside the call.
    script = textwrap.dedent("""
        import resource, numpy as np, velmar
        A = np.asfortranarray(np.random.default_rng(1).standard_normal((3000, 3000)))
        velmar.block_diagonalize(np.eye(3))
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            velmar.block_diagonalize(A)
        except velmar.OutOfMemoryError as error:
            assert isinstance(error, MemoryError) and isinstance(error, velmar.VelmarError)
            print(error.identifier, str(error))
        print(velmar.block_diagonalize(np.diag([2.0, 1.0])).blocks.tolist())
    """)
    env = {"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin"}
    if "PYTHONPATH" in os.environ:
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    refused, after = done.stdout.splitlines()
    # Refused up front (the call's peak does not fit what the limit leaves),
    # or by the allocator inside the call.
    assert refused.startswith("velmar:OutOfMemory Out of memory"), refused
    assert after == "[1.0, 1.0]"


def test_a_block_list_beyond_32_bits_is_refused_without_being_read(tmp_path):
    # 2^32 + 2 sizes, in a sparse file that is never read: the module refuses
    # a list of more than 2^31 - 1 elements before reading it, as a size
    # mismatch, or before that as more memory than the machine has (it
    # reserves room for result 3, the list's copy: 34 GB). Described as
    # count / 2 columns, the column count wrapped to a negative number and
    # the list was taken as empty (the call succeeded with one block).
    count = 2**32 + 2
    sizes = np.memmap(tmp_path / "sizes", dtype=np.float64, mode="w+", shape=(count,))
    with pytest.raises((velmar.InputError, velmar.OutOfMemoryError)) as raised:
        velmar.block_diagonalize(np.eye(2), sizes=sizes)
    assert raised.value.identifier in ("velmar:SizeMismatch", "velmar:OutOfMemory")
    del sizes
