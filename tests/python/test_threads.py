"""Calls from several threads at once, and the GIL released during a call."""

import threading
import time
import warnings

import numpy as np
import scipy.linalg

import velmar


def workload(seed):
    """A thread's calls: automatic and prescribed, real and complex, with a
    warning and an error among them."""
    rng = np.random.default_rng(seed)
    n = 40 + 20 * (seed % 4)
    real = rng.standard_normal((n, n))
    schur = scipy.linalg.schur(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)),
                               output="complex")[0]
    return [
        (real, {}),
        (real, {"bound": 1e3}),
        (schur + np.tril(np.ones((n, n)), -1), {}),  # complex automatic
        (schur, {"sizes": [n // 2, n - n // 2]}),
        (np.array([[2.0, 1, 1], [0, 2, 1], [0, 0, 2]]), {"sizes": [1, 1, 1]}),  # warns twice
        (real, {"sizes": [1, 1]}),  # not quasi upper triangular
    ]


def run(calls):
    """The results of the calls: arrays, or the error's identifier."""
    outcomes = []
    for A, kwargs in calls:
        try:
            outcomes.append(tuple(velmar.block_diagonalize(A, **kwargs)))
        except velmar.VelmarError as error:
            outcomes.append(error.identifier)
    return outcomes


def same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def test_eight_threads_at_once_get_the_serial_results():
    threads = 8
    rounds = 10
    loads = [workload(seed) for seed in range(threads)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velmar.InaccurateResultWarning)
        serial = [run(calls) for calls in loads]
        start = threading.Barrier(threads)
        concurrent = [[] for _ in range(threads)]
        failures = []

        def worker(k):
            try:
                start.wait()
                for _ in range(rounds):
                    concurrent[k].append(run(loads[k]))
            except BaseException as error:  # reported below, in the main thread
                failures.append(error)

        pool = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    assert not failures
    for k in range(threads):
        assert len(concurrent[k]) == rounds
        for outcome in concurrent[k]:
            assert all(same(a, b) for a, b in zip(outcome, serial[k]))


def test_a_long_call_lets_other_threads_run():
    A = np.random.default_rng(5).standard_normal((500, 500))
    call = threading.Thread(target=velmar.block_diagonalize, args=(A,))
    ticks = []
    began = time.perf_counter()
    call.start()
    while call.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
    call.join()
    duration = time.perf_counter() - began
    # Holding the GIL through the call would leave one gap as long as the
    # call; released, this thread runs every millisecond or so.
    gaps = np.diff([began] + ticks)
    assert len(ticks) >= 10
    assert gaps.max() < duration / 4
