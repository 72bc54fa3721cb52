#!/usr/bin/env python3
"""The velmar Python package against scipy.linalg.schur, side by side in one run.

    python3 bench/python_bench.py [--quick]

velmar.block_diagonalize(A) (the Schur form and the split into blocks) and
scipy.linalg.schur(A) (the Schur form alone, through the same OpenBLAS LAPACK)
are timed on the same random A at n = 4, 200 and 1000, their repetitions
interleaved so that the machine's load drifts over both alike; the ratio is
of the medians (the ratio of the fastest repetitions is shown beside it).
Each thread setting runs in its own process, because OpenBLAS reads its
thread count when it loads: OpenBLAS's default (every core) and one thread
(OPENBLAS_NUM_THREADS=1).

Peak memory: in a fresh process per case, the rise of the process's peak
resident memory (VmHWM, reset through /proc/self/clear_refs just before the
call) over its resident memory before the call, against the module's own
peak (the bytes of blocks and arrays the module held at once, from the host's
accounting) plus the result arrays. A is created, and the same call made on
another A, before the measurement, so that the numeric libraries' buffers are
in place; glibc's mmap threshold is fixed, so that every large block goes
back to the system when it is freed.

The cost of being interruptible: at n = 200 and 1000, where a call runs on
a worker thread (so that Ctrl-C stops it at once), against the same call
run directly on the calling thread, through the extension's private switch,
interleaved the same way.

Targets: n = 4 no slower than schur; n = 200 and 1000 at most 1.25 × schur;
an interruptible call at most 1.02 × a direct one; peak memory at most the
module's own peak plus the results plus the worker's copy of A. The velmar
package is imported as usual: put the build tree's package first with
PYTHONPATH=build-python/python, or run the script with an environment's
python. Prints markdown.
"""

import argparse
import ctypes
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)

TARGET_RATIO = {4: 1.0, 200: 1.25, 1000: 1.25}
TARGET_WORKER_RATIO = 1.02
WORKER_ORDERS = (200, 1000)
# (calls per repetition, repetitions) per order, full run and --quick.
PLAN = {4: (2000, 21), 200: (3, 15), 1000: (1, 7)}
QUICK_PLAN = {4: (500, 7), 200: (1, 5), 1000: (1, 3)}


def random_matrix(n, seed=1):
    import numpy as np
    return np.asfortranarray(np.random.default_rng(seed).standard_normal((n, n)))


# ---- Child: timing -----------------------------------------------------------------

def time_calls(function, A, calls):
    begin = time.perf_counter()
    for _ in range(calls):
        function(A)
    return (time.perf_counter() - begin) / calls


def run_timing(plan):
    import scipy.linalg
    import velmar
    rows = []
    for n, (calls, repetitions) in plan.items():
        A = random_matrix(n)
        velmar.block_diagonalize(A)
        scipy.linalg.schur(A)
        ours, theirs = [], []
        for _ in range(repetitions):
            ours.append(time_calls(velmar.block_diagonalize, A, calls))
            theirs.append(time_calls(scipy.linalg.schur, A, calls))
        row = {"n": n, "velmar": statistics.median(ours), "schur": statistics.median(theirs),
               "velmar_min": min(ours), "schur_min": min(theirs),
               "repetitions": repetitions, "calls": calls}
        if n in WORKER_ORDERS:
            on_worker, direct = [], []
            for _ in range(repetitions):
                on_worker.append(time_calls(lambda a: velmar._velmar.call(a, None, None, None, True),
                                            A, calls))
                direct.append(time_calls(lambda a: velmar._velmar.call(a, None, None, None, False),
                                         A, calls))
            row.update({"worker": statistics.median(on_worker), "direct": statistics.median(direct),
                        "worker_min": min(on_worker), "direct_min": min(direct)})
        rows.append(row)
    return rows


# ---- Child: memory ---------------------------------------------------------------------

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def memory_case(case, n, seed):
    """The call of a memory case on an A made from `seed`."""
    import numpy as np
    import scipy.linalg
    import velmar
    if case == "complex prescribed":
        rng = np.random.default_rng(seed)
        A = np.asfortranarray(np.triu(rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
                              + np.diag(np.arange(n) * 3.0))
        return lambda: velmar.block_diagonalize(A, sizes=[n // 2, n - n // 2])
    if case == "real, C-ordered A":
        A = np.ascontiguousarray(random_matrix(n, seed))
        return lambda: velmar.block_diagonalize(A)
    A = random_matrix(n, seed)
    if case == "scipy.linalg.schur":
        return lambda: scipy.linalg.schur(A)
    return lambda: velmar.block_diagonalize(A)


def run_memory(case, n):
    import velmar
    # Warm-up: the same call on another A, so that the numeric libraries'
    # own buffers (OpenBLAS's, one per thread) are in place; its results are
    # gone again before the measurement. The parent sets a fixed mmap
    # threshold, so that glibc returns every large block to the system when
    # it is freed and the resident memory follows what is live.
    memory_case(case, n, seed=9)()
    call = memory_case(case, n, seed=1)

    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    results = call()
    peak = status_kib("VmHWM")
    row = {"case": case, "n": n, "rise": (peak - before) * 1024,
           "results": sum(r.nbytes for r in results)}
    if case != "scipy.linalg.schur":
        row["module_peak"] = velmar._velmar.last_module_peak_bytes()
    return row


# ---- Parent -----------------------------------------------------------------------------

def child(arguments, threads):
    env = dict(os.environ)
    env["MALLOC_MMAP_THRESHOLD_"] = str(128 * 1024)  # glibc's default, but fixed
    env.pop("OPENBLAS_NUM_THREADS", None)
    env.pop("OMP_NUM_THREADS", None)
    if threads == "1":
        env["OPENBLAS_NUM_THREADS"] = "1"
    done = subprocess.run([sys.executable, os.path.abspath(__file__)] + arguments, env=env,
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"python_bench: child {arguments} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def describe_machine(commit_label):
    import numpy
    import scipy
    import velmar
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    try:
        openblas = ctypes.CDLL("libopenblas.so.0")
        openblas.openblas_get_config.restype = ctypes.c_char_p
        blas = openblas.openblas_get_config().decode()
        default_threads = openblas.openblas_get_num_threads()
    except OSError:
        blas, default_threads = "not OpenBLAS", "?"
    if commit_label:
        commit, dirty = commit_label, ""
    else:
        commit = subprocess.run(["git", "-C", PROJECT, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip() or "unknown"
        dirty = subprocess.run(["git", "-C", PROJECT, "status", "--porcelain",
                                "--untracked-files=no"], capture_output=True, text=True).stdout.strip()
    return {
        "CPU": f"{cpu}, {os.cpu_count()} processors",
        "BLAS / LAPACK": blas,
        "OpenBLAS default threads": str(default_threads),
        "Python / NumPy / SciPy": f"{platform.python_version()} / {numpy.__version__} / {scipy.__version__}",
        "velmar": f"{velmar.__version__} from {os.path.dirname(velmar.__file__)}",
        "Commit": commit + (" with uncommitted changes in the tree" if dirty else ""),
    }


def format_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.2f} {unit}"
    return f"{seconds * 1e9:.0f} ns"


def mib(nbytes):
    return f"{nbytes / 2**20:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--commit", help="the commit measured, when the package was built "
                        "from another tree than this script's (default: this tree's HEAD)")
    parser.add_argument("--timing", choices=["full", "quick"], help=argparse.SUPPRESS)
    parser.add_argument("--memory", nargs=2, metavar=("CASE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.timing:
        json.dump(run_timing(QUICK_PLAN if args.timing == "quick" else PLAN), sys.stdout)
        return
    if args.memory:
        json.dump(run_memory(args.memory[0], int(args.memory[1])), sys.stdout)
        return

    machine = describe_machine(args.commit)
    load_before = os.getloadavg()
    began = time.time()
    timing = {threads: child(["--timing", "quick" if args.quick else "full"], threads)
              for threads in ("default", "1")}
    cases = [("real", 200), ("real", 1000), ("real, C-ordered A", 1000),
             ("complex prescribed", 1000), ("scipy.linalg.schur", 1000)]
    memory = {threads: [child(["--memory", case, str(n)], threads) for case, n in cases]
              for threads in ("default", "1")}
    load_after = os.getloadavg()

    print("## Machine and run\n")
    print("| | |\n|:---|:---|")
    for key, value in machine.items():
        print(f"| {key} | {value} |")
    print(f"| Load average before / after | {' '.join(f'{x:.2f}' for x in load_before)} / "
          f"{' '.join(f'{x:.2f}' for x in load_after)} |")
    print(f"| Run | {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(began))}, "
          f"{time.time() - began:.0f} s |")

    print("\n## Time: velmar.block_diagonalize(A) against scipy.linalg.schur(A)\n")
    print("Medians of the repetitions; random dense float64 A in Fortran order.\n")
    print("| threads | n | velmar | schur | ratio | fastest-run ratio | target | met |")
    print("|:---|---:|---:|---:|---:|---:|---:|:---:|")
    for threads, rows in timing.items():
        for row in rows:
            ratio = row["velmar"] / row["schur"]
            fastest = row["velmar_min"] / row["schur_min"]
            target = TARGET_RATIO[row["n"]]
            print(f"| {threads} | {row['n']} | {format_time(row['velmar'])} | "
                  f"{format_time(row['schur'])} | {ratio:.3f} | {fastest:.3f} | ≤ {target:g} | "
                  f"{'yes' if ratio <= target else 'no'} |")

    print("\n## The cost of being interruptible: a call on a worker thread against a direct one\n")
    print("The same calls through the extension (velmar._velmar.call with worker=True and "
          "worker=False); medians of the repetitions.\n")
    print("| threads | n | worker | direct | ratio | fastest-run ratio | target | met |")
    print("|:---|---:|---:|---:|---:|---:|---:|:---:|")
    for threads, rows in timing.items():
        for row in rows:
            if "worker" not in row:
                continue
            ratio = row["worker"] / row["direct"]
            fastest = row["worker_min"] / row["direct_min"]
            print(f"| {threads} | {row['n']} | {format_time(row['worker'])} | "
                  f"{format_time(row['direct'])} | {ratio:.3f} | {fastest:.3f} | "
                  f"≤ {TARGET_WORKER_RATIO:g} | {'yes' if ratio <= TARGET_WORKER_RATIO else 'no'} |")

    print("\n## Peak memory of one call\n")
    print("Rise of the peak resident memory during the call; the module's own peak "
          "(blocks and arrays it held at once) and the result arrays from the same call. A call "
          "of order 128 or more runs on a worker thread with its own copy of a real A, which the "
          "limit adds.\n")
    print("| threads | case | n | peak rise | module's own peak | results | "
          "rise ÷ (module + results + copy of A) | met |")
    print("|:---|:---|---:|---:|---:|---:|---:|:---:|")
    for threads, rows in memory.items():
        for row in rows:
            if "module_peak" in row:
                copy = 8 * row["n"] ** 2 if row["n"] >= 128 and row["case"].startswith("real") else 0
                limit = row["module_peak"] + row["results"] + copy
                share = f"{row['rise'] / limit:.2f}"
                met = "yes" if row["rise"] <= limit else "no"
                module_peak = mib(row["module_peak"])
            else:
                share, met, module_peak = "—", "—", "—"
            print(f"| {threads} | {row['case']} | {row['n']} | {mib(row['rise'])} | {module_peak} | "
                  f"{mib(row['results'])} | {share} | {met} |")


if __name__ == "__main__":
    main()
