"""Checks shared by the Python suites: scaled residuals the LAPACK way, T
itself (finite, invertible, unit columns where promised), exact structure
of B and T, block eigenvalues against SciPy's, and the velmar command's
figures in exact digits for the comparisons of hosts."""

import os
import re
import subprocess

import numpy as np
import scipy.linalg
import scipy.optimize

# One threshold for every scaled ratio, as in the module's own suites.
THRESHOLD = 30.0
EPS = np.finfo(np.float64).eps
# The floor of the denominators, as LAPACK's test routines have it, so that
# a zero A cannot make any result pass.
SMALLEST = np.finfo(np.float64).tiny / EPS


def norm1(M):
    return np.linalg.norm(M, 1) if M.size else 0.0


def similarity_residual(A, T, B):
    """‖A·T − T·B‖₁ / (n·‖A‖₁·‖T‖₁·eps)."""
    n = A.shape[0]
    if n == 0:
        return 0.0
    scale = max(SMALLEST, n * norm1(A) * norm1(T) * EPS)
    return norm1(A @ T - T @ B) / scale


def transformation_defect(T, unit_columns):
    """The companion of similarity_residual, which is 0 for T = 0 and small
    for a singular T: what T itself must be. Every entry finite, cond₁(T)
    finite, and with unit_columns (where the mode promises it: the automatic
    mode scales every column of T) every column of unit 2-norm,
    |‖t_j‖₂ − 1| / (n·eps) below the threshold. "" for such a T, otherwise
    the first defect found."""
    n = T.shape[0]
    if n == 0:
        return ""
    if not np.all(np.isfinite(T)):
        return "T has infinite or NaN entries"
    try:
        condition = np.linalg.norm(T, 1) * np.linalg.norm(np.linalg.inv(T), 1)
    except np.linalg.LinAlgError:
        return "T is singular"
    if not np.isfinite(condition):
        return "cond₁(T) is not finite"
    if unit_columns:
        off = np.abs(np.linalg.norm(T, axis=0) - 1) / (n * EPS)
        if not np.all(off < THRESHOLD):
            j = int(np.argmax(off))
            return f"column {j} of T has 2-norm {np.linalg.norm(T[:, j])!r}, not 1"
    return ""


def effective_sizes(n, sizes):
    """The blocks a list describes: the processed sizes (all but the first,
    truncated, zeros skipped), and in front the first block they leave."""
    rest = [int(s) for s in np.ravel(sizes)[1:] if int(s) != 0]
    first = n - sum(rest)
    return ([first] if first > 0 else []) + rest


def block_slices(sizes):
    slices, at = [], 0
    for s in sizes:
        slices.append(slice(at, at + int(s)))
        at += int(s)
    return slices


def outside_blocks(M, sizes):
    """The entries of M outside the diagonal blocks (a copy, others zeroed)."""
    mask = np.ones(M.shape, dtype=bool)
    for s in block_slices(sizes):
        mask[s, s] = False
    return M[mask]


def eigenvalue_ratio(A, B, sizes):
    """The largest distance between the eigenvalues of B's diagonal blocks
    and SciPy's eigenvalues of A, matched one to one, each scaled by
    n·‖A‖₁·eps times the eigenvalue's condition number (from SciPy's left
    and right eigenvectors)."""
    n = A.shape[0]
    block_values = np.concatenate(
        [scipy.linalg.eigvals(B[s, s]) for s in block_slices(sizes)] or [np.zeros(0)])
    values, left, right = scipy.linalg.eig(A, left=True, right=True)
    assert block_values.shape == values.shape
    condition = 1.0 / np.abs(np.sum(left.conj() * right, axis=0))
    rows, cols = scipy.optimize.linear_sum_assignment(
        np.abs(block_values[:, None] - values[None, :]))
    error = np.abs(block_values[rows] - values[cols])
    scale = np.maximum(SMALLEST, n * norm1(A) * EPS * condition[cols])
    return float(np.max(error / scale)) if n else 0.0


def check_decomposition(A, result, sizes, unit_columns):
    """Residual, T itself (unit columns where the mode promises them), exact
    zeros outside the blocks and block eigenvalues."""
    T, B, _ = result
    assert similarity_residual(A, T, B) < THRESHOLD
    assert transformation_defect(T, unit_columns) == ""
    assert sum(sizes) == A.shape[0]
    assert np.all(outside_blocks(B, sizes) == 0)
    assert eigenvalue_ratio(A, B, sizes) < THRESHOLD


# ---- Other hosts' figures, bit for bit ----------------------------------------------------

# The velmar command of the same build (CTest sets it).
COMMAND = os.environ.get("VELMAR_COMMAND")


def same(x, y):
    """Bit for bit: the same dtype, shape and values (NaNs where the other has them)."""
    x, y = np.asarray(x), np.asarray(y)
    return x.dtype == y.dtype and x.shape == y.shape and np.array_equal(x, y, equal_nan=True)


def write_matrix(path, M):
    """M as a Matrix Market array file with the shortest digits that read
    back as the same doubles."""
    M = np.asarray(M)
    field = "complex" if np.iscomplexobj(M) else "real"
    lines = [f"%%MatrixMarket matrix array {field} general", f"{M.shape[0]} {M.shape[1]}"]
    for x in M.ravel(order="F"):
        lines.append(f"{x.real!r} {x.imag!r}" if field == "complex" else repr(float(x)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def read_matrix(path):
    with open(path) as f:
        lines = [line for line in f if not line.startswith("%")]
    rows, cols = (int(x) for x in lines[0].split())
    values = [[float(x) for x in line.split()] for line in lines[1:]]
    if values and len(values[0]) == 2:
        data = np.array([complex(re_, im) for re_, im in values])
    else:
        data = np.array([v[0] for v in values], dtype=np.float64)
    return data.reshape((rows, cols), order="F")


def parse_value(text):
    m = re.fullmatch(r"(\S+)(?: ([+-]) (\S+)i)?", text.strip())
    assert m, text
    if m.group(2) is None:
        return complex(float(m.group(1)), 0.0)
    imag = float(m.group(3))
    return complex(float(m.group(1)), -imag if m.group(2) == "-" else imag)


def parse_eigenvalues(summary):
    """Each block's eigenvalues from the command's summary in exact digits."""
    text = summary.split("Eigenvalues of each block", 1)[1].split("(projector:", 1)[0]
    text = " ".join(line.strip() for line in text.splitlines()[1:])
    blocks = re.split(r"block \d+ \(rows? [\d-]+\)\s+projector \S+:", text)[1:]
    return [np.array([parse_value(v) for v in block.split(",")]) for block in blocks]


def run_command(tmp_path, A, *options, model=None):
    """The command's T, B, blocks (and Bm, Cm with a model), its eigenvalues
    and its mode line, for A written with exact digits."""
    folder = tmp_path / f"run{len(list(tmp_path.iterdir()))}"
    folder.mkdir()
    write_matrix(folder / "A.mtx", A)
    arguments = [COMMAND, "--quiet", "--summary", "--format", "exact",
                 "--output", str(folder / "out"), *options]
    if model is not None:
        write_matrix(folder / "B.mtx", model[0])
        write_matrix(folder / "C.mtx", model[1])
        arguments += ["--modal-coordinates", f"{folder / 'B.mtx'},{folder / 'C.mtx'}"]
    completed = subprocess.run(arguments + [str(folder / "A.mtx")], capture_output=True,
                               text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    out = {name: read_matrix(folder / "out" / f"{name}.mtx")
           for name in ("T", "B", "blocks", "Bm", "Cm") if (folder / "out" / f"{name}.mtx").exists()}
    out["blocks"] = out["blocks"].ravel()
    out["eigenvalues"] = parse_eigenvalues(completed.stdout)
    out["mode"] = next(line for line in completed.stdout.splitlines() if line.startswith("Mode:"))
    return out
