"""The Python package's analysis of a result against the work it sits on,
side by side in one run, with OpenBLAS's default threads and with one:

  conditioning(T, blocks)  ÷  scipy.linalg.lu_factor(T)       n = 1000
  limit_condition(A, X)    ÷  block_diagonalize(A)            n = 500

T is velmar's for a random A; the searches use a random A (target 1e3,
between cond_1 of its Schur vectors and of its finest split, and 1e4, above
both) and graded pairs that make the search bisect (target 1e4), as
bench/analysis_bench.cpp does for the command. Medians of interleaved
repetitions; prints a markdown table.

    PYTHONPATH=build/python python3 bench/analysis_bench.py [--quick]
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np


def graded_pairs(n):
    U = np.zeros((n, n))
    for k in range(0, n - 1, 2):
        gap = 10.0 ** (-8.0 * k / max(1, n - 2))
        lam = 1.0 + 3.0 * k / n
        U[k, k], U[k, k + 1], U[k + 1, k + 1] = lam, 1.0, lam + gap
    Q = np.linalg.qr(np.random.default_rng(3).standard_normal((n, n)))[0]
    return np.asfortranarray(Q @ U @ Q.T)


def measure(repetitions):
    import scipy.linalg
    import velmar

    rng = np.random.default_rng(1)
    A1000 = np.asfortranarray(rng.standard_normal((1000, 1000)))
    result = velmar.block_diagonalize(A1000)
    A500 = np.asfortranarray(rng.standard_normal((500, 500)))
    G500 = graded_pairs(500)
    pairs = {
        "projector norms + cond_1(T) ÷ lu_factor(T), n = 1000 (≤ 1.5)": (
            lambda: velmar.conditioning(result.T, result.blocks),
            lambda: scipy.linalg.lu_factor(result.T)),
        "limit_condition ÷ block_diagonalize, n = 500, random A, 1e3 (≤ 3)": (
            lambda: velmar.limit_condition(A500, 1e3), lambda: velmar.block_diagonalize(A500)),
        "limit_condition ÷ block_diagonalize, n = 500, random A, 1e4 (≤ 3)": (
            lambda: velmar.limit_condition(A500, 1e4), lambda: velmar.block_diagonalize(A500)),
        "limit_condition ÷ block_diagonalize, n = 500, graded pairs, 1e4 (≤ 3)": (
            lambda: velmar.limit_condition(G500, 1e4), lambda: velmar.block_diagonalize(G500)),
    }
    rows = []
    for name, (numerator, denominator) in pairs.items():
        times = {0: [], 1: []}
        for _ in range(repetitions):
            for which, call in ((0, numerator), (1, denominator)):
                start = time.perf_counter()
                call()
                times[which].append(time.perf_counter() - start)
        a, b = statistics.median(times[0]), statistics.median(times[1])
        rows.append(f"| {name} | {a * 1e3:.1f} ms | {b * 1e3:.1f} ms | {a / b:.3f} |")
    return rows


def main():
    if os.environ.get("VELMAR_ANALYSIS_BENCH_CHILD"):
        for row in measure(int(os.environ["VELMAR_ANALYSIS_BENCH_CHILD"])):
            print(row)
        return
    repetitions = 3 if "--quick" in sys.argv else 7
    print("| threads | what | time | against | ratio |")
    print("|---|---|---:|---:|---:|")
    for threads in ("default", "1"):
        env = dict(os.environ, VELMAR_ANALYSIS_BENCH_CHILD=str(repetitions))
        if threads == "1":
            env["OPENBLAS_NUM_THREADS"] = "1"
        else:
            env.pop("OPENBLAS_NUM_THREADS", None)
        out = subprocess.run([sys.executable, __file__], env=env, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        for row in out.splitlines():
            print(f"| {threads} {row}")


if __name__ == "__main__":
    main()
