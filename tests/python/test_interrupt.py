"""Stopping a call and following it: Ctrl-C (KeyboardInterrupt), the
progress callback, and the worker thread that makes both possible."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.linalg

import velmar
from velmar import _velmar


def child_environment():
    env = {"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin"}
    if "PYTHONPATH" in os.environ:
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    return env


# The child: a call long enough to matter (its Schur form alone takes
# seconds with one BLAS thread), stopped as STOP says; then the next call,
# and the resident size until the abandoned work has freed its memory.
CHILD = textwrap.dedent("""
    import signal, sys, time, numpy as np, velmar
    # Python's own Ctrl-C handler, also where the test runs as a background
    # job, whose processes inherit SIGINT ignored and then keep it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    N = 2500
    stop = sys.argv[1]

    def resident_kb():
        with open("/proc/self/status") as status:
            return int(status.read().split("VmRSS:")[1].split()[0])

    A = np.asfortranarray(np.random.default_rng(4).standard_normal((N, N)))
    velmar.block_diagonalize(A[:200, :200])  # a worker call: libraries and buffers in place
    baseline = resident_kb()

    class Stop(Exception):
        pass

    def progress(stage, fraction):
        print("report", stage, fraction, flush=True)
        if stop == "callback":
            raise Stop()

    try:
        print("calling", flush=True)
        velmar.block_diagonalize(A, progress=progress)
        print("finished", flush=True)
    except (KeyboardInterrupt, Stop) as e:
        print("stopped", type(e).__name__, repr(time.monotonic()), flush=True)
    # The Schur stage reports often: the stopped work ends at its next
    # report, long before the Schur form would be done (seconds later).
    stopped_at = time.monotonic()
    while velmar._velmar.running_workers() != 0 and time.monotonic() < stopped_at + 60:
        time.sleep(0.01)
    print("ended", velmar._velmar.running_workers(), time.monotonic() - stopped_at, flush=True)
    del A
    print("next", velmar.block_diagonalize(np.diag([2.0, 1.0])).blocks.tolist(), flush=True)
    deadline = time.monotonic() + 600
    while velmar._velmar.running_workers() != 0 and time.monotonic() < deadline:
        time.sleep(0.2)
    print("memory", baseline, resident_kb(), velmar._velmar.running_workers(), flush=True)
""")


@pytest.mark.parametrize("stop", ["sigint", "callback"])
def test_a_stopped_call_returns_at_once_and_its_memory_comes_back(stop):
    child = subprocess.Popen([sys.executable, "-c", CHILD, stop], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_environment())
    try:
        lines = []
        signalled = None
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            # One SIGINT: the Schur stage reports 0.0 several times while the
            # Hessenberg form is computed.
            if stop == "sigint" and signalled is None and line.startswith("report Schur form 0.0"):
                time.sleep(0.5)  # well inside the Schur form
                signalled = time.monotonic()
                child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=900)
    finally:
        child.kill()
    assert child.returncode == 0, "\n".join(lines) + stderr
    stopped = [l for l in lines if l.startswith("stopped")]
    assert stopped, "the call was not stopped:\n" + "\n".join(lines)
    kind, at = stopped[0].split()[1:]
    assert kind == ("KeyboardInterrupt" if stop == "sigint" else "Stop")
    if signalled is not None:
        # About 50 ms here; the bound is for slow, loaded machines.
        assert float(at) - signalled < 5.0, f"{float(at) - signalled:.2f} s after SIGINT"
    # Reports of the Schur stage alone reached the callback, none after the
    # stop; the callback that raised saw only the first.
    reports = [l for l in lines[:lines.index(stopped[0])] if l.startswith("report")]
    assert reports[0] == "report Schur form 0.0"
    assert all(l.startswith("report Schur form ") for l in reports), reports
    assert not [l for l in lines[lines.index(stopped[0]):] if l.startswith("report")]
    if stop == "callback":
        assert reports == ["report Schur form 0.0"]
    # The work ends within the host's grace wait (a quarter of a second)
    # after the stop; work that is never told to stop runs on for seconds.
    ended = [l.split() for l in lines if l.startswith("ended")]
    assert ended and ended[0][1] == "0", "the stopped work ran on:\n" + "\n".join(lines)
    assert float(ended[0][2]) < 0.5, f"the stopped work ran {float(ended[0][2]):.2f} s on"

    assert "next [1.0, 1.0]" in lines
    _, baseline, after, running = lines[-1].split()
    # The call held four 2500 x 2500 matrices (200 MB: the worker's copy of
    # A, T, the working matrix and B) at its peak; A itself (one matrix) was
    # freed after the stop, with the worker still running.
    matrix_kb = 2500 * 2500 * 8 // 1024
    assert int(running) == 0
    assert int(after) - (int(baseline) - matrix_kb) < matrix_kb // 2, lines[-1]


@pytest.mark.parametrize("n,on_worker", [(127, False), (128, True)])
def test_calls_from_order_128_on_run_on_a_worker(n, on_worker):
    # Another thread watches the count of running workers while the calls
    # run (the GIL is released meanwhile): a direct call never shows one, a
    # call on a worker shows its own throughout.
    A = np.asfortranarray(np.random.default_rng(5).standard_normal((n, n)))
    deadline = time.monotonic() + 60
    while _velmar.running_workers() != 0 and time.monotonic() < deadline:
        time.sleep(0.01)  # work an earlier test abandoned
    assert _velmar.running_workers() == 0
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.append(_velmar.running_workers())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(20):
            velmar.block_diagonalize(A)
    finally:
        done.set()
        watcher.join()
    assert (max(seen) > 0) == on_worker


def test_the_worker_gives_the_results_of_a_direct_call():
    rng = np.random.default_rng(7)
    real = np.asfortranarray(rng.standard_normal((60, 60)))
    schur = np.asfortranarray(scipy.linalg.schur(rng.standard_normal((60, 60))
                                                 + 1j * rng.standard_normal((60, 60)),
                                                 output="complex")[0])
    sizes = np.array([20.0, 20.0, 20.0])
    for a, bound, list_ in [(real, None, None), (real, 10.0, None), (schur, None, sizes),
                            (np.zeros((0, 0)), None, None), (real, 0.5, None)]:
        direct = _velmar.call(a, bound, list_, None, False)
        worker = _velmar.call(a, bound, list_, None, True)
        assert direct[3:] == worker[3:]  # warnings and failure
        for x, y in zip(direct[:3], worker[:3]):
            assert (x is None and y is None) or np.array_equal(x, y)


def test_progress_reports_each_stage_at_its_start_and_end_in_order():
    rng = np.random.default_rng(8)
    reports = []
    velmar.block_diagonalize(rng.standard_normal((5, 5)),
                             progress=lambda stage, fraction: reports.append((stage, fraction)))
    assert reports == [("Schur form", 0.0), ("Schur form", 1.0), ("split", 0.0), ("split", 1.0)]
    reports.clear()
    velmar.block_diagonalize(np.triu(rng.standard_normal((6, 6))), sizes=[3, 3],
                             progress=lambda stage, fraction: reports.append((stage, fraction)))
    assert reports == [("decoupling", 0.0), ("decoupling", 1.0)]
    # A call refused before the work reports nothing.
    reports.clear()
    with pytest.raises(velmar.InputError):
        velmar.block_diagonalize(np.ones((2, 3)), progress=lambda *r: reports.append(r))
    assert reports == []


def test_an_exception_of_the_progress_callback_ends_the_call():
    def refuse(stage, fraction):
        if stage == "split":
            raise ValueError("enough")

    with pytest.raises(ValueError, match="enough"):
        velmar.block_diagonalize(np.random.default_rng(9).standard_normal((8, 8)), progress=refuse)
    with pytest.raises(TypeError, match="progress must be callable"):
        velmar.block_diagonalize(np.eye(2), progress=1)
    assert velmar.block_diagonalize(np.diag([2.0, 1.0])).blocks.tolist() == [1.0, 1.0]


# Ctrl-C during the search of the bound: the binding runs Python's signal
# handlers at each report of the analysis's Schur reduction (order 1000 and
# more; its first 0.3 s are inside it) and of the module's calls, and the
# core stops at once when one raised.
SEARCH_CHILD = textwrap.dedent("""
    import os, signal, threading, time, numpy as np, velmar
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in CHILD
    A = np.random.default_rng(0).standard_normal((1500, 1500))
    at = []
    threading.Timer(0.3, lambda: (at.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
    try:
        velmar.limit_condition(A, 1e3)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("stopped", time.monotonic() - at[0], flush=True)
    print("next", velmar.limit_condition(np.diag([2.0, 1.0]), 10).result.blocks.tolist(), flush=True)
""")


def test_ctrl_c_stops_the_search_of_the_bound():
    completed = subprocess.run([sys.executable, "-c", SEARCH_CHILD], capture_output=True, text=True,
                               env=child_environment(), timeout=600)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    lines = completed.stdout.splitlines()
    assert lines[0].startswith("stopped"), lines
    assert float(lines[0].split()[1]) < 5.0  # well under 0.1 s here
    assert lines[1] == "next [1.0, 1.0]" and completed.stderr == ""
