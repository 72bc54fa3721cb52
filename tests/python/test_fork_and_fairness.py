"""fork() while another thread is inside a call, and the fair admission of
the two kinds of call: real automatic calls, which hold the BLAS at one
thread, and complex and prescribed calls, which keep its configured threads
and never run beside them.

Each scenario runs in a fresh interpreter with a fixed OPENBLAS_NUM_THREADS
and under a timeout, so that a hang fails its test instead of stopping the
suite."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_scenario(script, blas_threads, timeout, *args):
    environment = dict(os.environ)
    environment["OPENBLAS_NUM_THREADS"] = str(blas_threads)
    environment["PYTHONPATH"] = os.pathsep.join(
        [HERE] + [p for p in [environment.get("PYTHONPATH")] if p])
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                              env=environment, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the scenario did not end within {timeout} s; it printed:\n"
                    f"{expired.stdout}\n{expired.stderr}")
    assert done.returncode == 0, f"exit {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


# The parent starts a long call of the given kind on another thread and,
# once that call is inside its thread scope (its progress reports say so),
# forks several times while it runs. Each child makes a call of every kind,
# checks them and that the BLAS has its configured thread count back, and
# exits as a program does (its exit waits for no call of the parent's); a
# child that hangs is ended by SIGALRM. The parent's own call must end too.
#
# OpenBLAS 0.3.21 keeps its buffer allocator's lock across fork: a child
# forked while another thread held it (inside any BLAS routine, about 2 % of
# forks beside busy BLAS threads, with or without this module) hangs at its
# first BLAS call. So each child first makes a plain NumPy product and says
# so through a pipe; a child that hung before saying so is counted apart.
FORK_DURING_A_CALL = """
    import ctypes, os, signal, sys, threading, time
    import numpy as np
    import velmar
    from support import similarity_residual, transformation_defect, THRESHOLD

    kind, forks = sys.argv[1], int(sys.argv[2])
    blas_threads = int(os.environ["OPENBLAS_NUM_THREADS"])
    try:
        openblas = ctypes.CDLL("libopenblas.so.0")  # the module's BLAS, loaded already
    except OSError:
        openblas = None  # another BLAS: its thread count is not checked
    rng = np.random.default_rng(3)
    if kind == "real":
        # The own Schur reduction: reports from inside the scope.
        A = rng.standard_normal((1200, 1200))
        inside = lambda stage, fraction: stage == "split" or fraction > 0
    else:
        # The complex mode's first report comes from inside its scope.
        A = rng.standard_normal((700, 700)) + 1j * rng.standard_normal((700, 700))
        inside = lambda stage, fraction: True
    entered, finished = threading.Event(), threading.Event()

    def progress(stage, fraction):
        if inside(stage, fraction):
            entered.set()

    def call():
        velmar.block_diagonalize(A, progress=progress)
        finished.set()

    def child_calls(said):
        signal.alarm(30)
        probe = np.ones((128, 128))
        probe @ probe
        os.write(said, b"BLAS free")
        small = np.random.default_rng(7)
        real = small.standard_normal((60, 60))
        cplx = real + 1j * small.standard_normal((60, 60))
        upper = np.triu(cplx)
        failures = []
        for M, kwargs in [(cplx, {}), (upper, {"sizes": [30, 30]}), (real, {})]:
            T, B, _ = velmar.block_diagonalize(M, **kwargs)
            ratio = similarity_residual(M, T, B)
            defect = transformation_defect(T, unit_columns="sizes" not in kwargs)
            if not ratio < THRESHOLD or defect:
                failures.append(f"{kwargs}: ratio {ratio}, {defect}")
        if openblas is not None:
            count = openblas.openblas_get_num_threads()
            if count != blas_threads:
                failures.append(f"the BLAS runs {count} threads, not {blas_threads}")
        print("; ".join(failures), flush=True)
        return 1 if failures else 0

    worker = threading.Thread(target=call)
    worker.start()
    assert entered.wait(120), "the call never reported from inside"
    children = []
    for k in range(forks):
        if finished.is_set():
            break
        heard, said = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(heard)
            sys.exit(child_calls(said))
        os.close(said)
        children.append((pid, heard))
        time.sleep(0.05)
    assert children, "the call ended before the first fork"
    ours, openblas_lock = [], 0
    for pid, heard in children:
        status = os.waitpid(pid, 0)[1]
        past_probe = os.read(heard, 64) == b"BLAS free"
        os.close(heard)
        if status != 0 and not past_probe and os.WIFSIGNALED(status):
            openblas_lock += 1
        elif status != 0:
            ours.append(status)
    worker.join()
    assert finished.is_set()
    assert not ours, f"{len(ours)} of {len(children)} children failed: statuses {ours}"
    assert openblas_lock <= len(children) // 2, f"{openblas_lock} children hung in OpenBLAS"
    print(f"{len(children)} children, {openblas_lock} hung in OpenBLAS's lock")
"""


@pytest.mark.parametrize("kind, blas_threads", [
    # The real call holds the BLAS at one thread: OpenBLAS's threads are
    # idle, and the child's must come back.
    ("real", 2),
    # At one BLAS thread: with several, OpenBLAS's own fork handler (it
    # joins its threads) can hang while another thread is inside a threaded
    # BLAS routine, with or without this module.
    ("complex", 1),
])
def test_calls_in_a_child_forked_during_a_call_of_another_thread(kind, blas_threads):
    run_scenario(FORK_DURING_A_CALL, blas_threads, 300, kind, 6)


# Two threads stream complex calls back to back; once both have made one, a
# real automatic call is timed. Admitted first come, first served, it waits
# only for the two complex calls running when it came. The stream stops
# after the real call, or after STREAM_LIMIT s, so that a real call kept out
# for as long as the stream lasts shows as a call that took that long.
STREAM_BESIDE_A_REAL_CALL = """
    import threading, time
    import numpy as np
    import velmar

    STREAM_LIMIT = 40.0
    rng = np.random.default_rng(5)
    C = rng.standard_normal((400, 400)) + 1j * rng.standard_normal((400, 400))
    R = rng.standard_normal((1000, 1000))

    def timed(M):
        start = time.perf_counter()
        velmar.block_diagonalize(M)
        return time.perf_counter() - start

    complex_alone = min(timed(C) for _ in range(2))
    real_alone = timed(R)
    stop = threading.Event()
    made = [0, 0]

    def stream(k):
        deadline = time.perf_counter() + STREAM_LIMIT
        while not stop.is_set() and time.perf_counter() < deadline:
            velmar.block_diagonalize(C)
            made[k] += 1

    streams = [threading.Thread(target=stream, args=(k,)) for k in range(2)]
    for s in streams:
        s.start()
    while min(made) < 1:
        time.sleep(0.01)
    real_in_stream = timed(R)
    stop.set()
    for s in streams:
        s.join()
    print(f"{complex_alone} {real_alone} {real_in_stream}")
"""


def test_a_real_call_beside_a_stream_of_complex_calls_waits_only_for_those_ahead():
    figures = run_scenario(STREAM_BESIDE_A_REAL_CALL, 2, 300).split()
    complex_alone, real_alone, real_in_stream = map(float, figures[:3])
    # Ahead of the real call: at most the two complex calls it found running.
    # The bound is loose for a loaded machine, and far below the stream's
    # 40 s that a call kept out for the stream's length would take.
    bound = max(5.0, 4 * (real_alone + 2 * complex_alone))
    assert real_in_stream < bound, (
        f"the real call took {real_in_stream:.2f} s beside the stream (alone {real_alone:.2f} s, "
        f"a complex call {complex_alone:.2f} s)")
