"""What users do with a block diagonalization, above the module's call:
the eigenvalues of each block, how far to trust T, a limit on cond(T), an
order of the blocks, the modal form of a state-space model and the
separation of the spectrum by a region.

Every function here computes with NumPy (and SciPy's LAPACK wrappers where
NumPy has no counterpart: the LU factorization with its condition estimate,
and the ordered Schur form); the module itself is reached only through
block_diagonalize. The same computations, with the same names, are the
Octave package's velmar_* functions and the velmar command's options.
"""

from __future__ import annotations

import functools
import math
import numbers
import warnings
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import (BlockDiagonalization, InaccurateResultWarning, InputError, NumericalError,
               block_diagonalize)

__all__ = [
    "Conditioning",
    "ConditionLimit",
    "ModalCoordinates",
    "Separation",
    "block_eigenvalues",
    "conditioning",
    "order_blocks",
    "limit_condition",
    "modal_coordinates",
    "split_by_region",
]

Matrix = npt.NDArray[Any]
Real = npt.NDArray[np.float64]
Complex = npt.NDArray[np.complex128]
OrderKey = Union[str, Callable[[Complex], Any]]

# The spectral projector norms come from one solve with T against PROBES
# sign vectors, shared by every block; blocks of order above EXACT_ABOVE get
# theirs from solves of their own (see conditioning).
PROBES = 64
EXACT_ABOVE = 2
# The sign vectors: column j of the probe matrix has the entries
# c_i * s_j mod M, i = 1..n, with c_i = 16807^i mod M and s_j = 48271^j
# mod M (the two Park-Miller multipliers, M = 2^31 - 1), turned into +1
# (at least 2^30) or -1. Every host computes the same matrix.
_MODULUS = 2147483647
_HALF = 1073741824
# The module's default bound, 1/sqrt(eps): a separation whose spectral
# projector is larger than this is reported as ill-conditioned.
DEFAULT_BOUND = 2.0**26
_EPS = float(np.finfo(np.float64).eps)

_MISMATCH = "velmar:SizeMismatch"


class Conditioning(NamedTuple):
    """How far to trust T: see conditioning()."""

    condition: float
    """LAPACK's estimate of the 1-norm condition number of T (inf when T is singular)."""
    projector_norms: Real
    """For each block, an estimate of the 2-norm of its spectral projector."""


class ConditionLimit(NamedTuple):
    """The result of limit_condition()."""

    result: BlockDiagonalization
    """The block diagonalization (T, B, blocks) chosen."""
    condition: float
    """LAPACK's estimate of cond_1(T) for that T: at most the target."""
    bound: float
    """The bound the module was given for it (nan when no bound met the
    target and T is the identity)."""


class Separation(NamedTuple):
    """The result of split_by_region()."""

    result: BlockDiagonalization
    """T, B and blocks = [first, n - first]: B = T^-1 A T for the caller's A."""
    first: int
    """The order of the first block: the number of eigenvalues in the region."""


class ModalCoordinates(NamedTuple):
    """The modal form of (A, B, C, D): see modal_coordinates()."""

    A: Matrix
    """T^-1 A T, block diagonal."""
    B: Matrix
    """T^-1 B, by a solve with T."""
    C: Matrix
    """C T."""
    D: Optional[Matrix]
    """D unchanged (a copy), or None when no D was given."""
    T: Matrix
    """The transformation, x = T z."""
    blocks: Real
    """The orders of the diagonal blocks of the new A."""


# ---- Blocks -------------------------------------------------------------------------

def partition(n: int, blocks: npt.ArrayLike) -> List[int]:
    """The diagonal blocks a block list describes for an n×n B, as the
    module reads its lists: every element but the first, truncated toward
    zero, zeros skipped, and in front the first block that they leave.
    An automatic-mode list, which adds up to n, describes itself."""
    raw = np.ravel(np.asarray(blocks))
    if raw.dtype.kind not in "biuf":
        raise TypeError(f"blocks must be real numbers, not an array of dtype {raw.dtype}")
    sizes = raw.astype(np.float64)
    if not np.all(np.isfinite(sizes)) or np.any(sizes[1:] <= -1):
        raise InputError(_MISMATCH, f"blocks does not describe the blocks of a {n}-by-{n} B")
    rest = [int(s) for s in sizes[1:] if int(s) != 0]
    first = n - sum(rest)
    if first < 0:
        raise InputError(_MISMATCH, f"blocks does not describe the blocks of a {n}-by-{n} B")
    return ([first] if first > 0 else []) + rest


def _square(M: npt.ArrayLike, name: str) -> Matrix:
    m = np.asarray(M)
    if m.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be a numeric array, not an array of dtype {m.dtype}")
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise InputError("velmar:OutputArguments", f"{name} must be a square matrix")
    m = m.astype(np.complex128 if m.dtype.kind == "c" else np.float64, copy=False)
    if not np.all(np.isfinite(m)):
        raise InputError("velmar:OutputArguments", "All matrices must have finite entries")
    return m


def _starts(sizes: Sequence[int]) -> List[int]:
    return [int(s) for s in np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(int)] \
        if sizes else []


# ---- Eigenvalues of each block ---------------------------------------------------------

def _power_of_two_above(x: float) -> float:
    return math.ldexp(1.0, math.frexp(x)[1]) if x > 0 else 1.0


def pair_eigenvalues(a: complex, b: complex, c: complex, d: complex,
                     real: bool) -> Tuple[complex, complex]:
    """The eigenvalues of [[a, b], [c, d]] in closed form, on entries scaled
    by a power of two: a real pair with the larger first computed without
    cancellation, a complex conjugate pair with the positive imaginary part
    first."""
    s = _power_of_two_above(max(abs(a), abs(b), abs(c), abs(d)))
    a, b, c, d = a / s, b / s, c / s, d / s
    p = 0.5 * (a - d)
    if real:
        ra, rb, rc, rd, rp = a.real, b.real, c.real, d.real, p.real
        disc = rp * rp + rb * rc
        if disc >= 0:
            root = math.sqrt(disc)
            z = rp + root if rp >= 0 else rp - root
            first = rd + z
            second = rd - (rb / z) * rc if z != 0 else rd
            return complex(first * s), complex(second * s)
        mean = 0.5 * (ra + rd)
        # A standardized Schur block has a = d: the root of -bc without forming bc.
        im = math.sqrt(abs(rb)) * math.sqrt(abs(rc)) if rp == 0 else math.sqrt(-disc)
        return complex(mean * s, im * s), complex(mean * s, -im * s)
    croot = complex(np.sqrt(complex(p * p + b * c)))
    w = p + croot if abs(p + croot) >= abs(p - croot) else p - croot
    first_c = d + w
    second_c = d - (b / w) * c if w != 0 else d
    return complex(first_c * s), complex(second_c * s)


def _diagonal_pieces(M: Matrix) -> Optional[List[int]]:
    """The orders of the 1×1 and 2×2 diagonal pieces of a quasi upper
    triangular M, or None when M is not quasi upper triangular."""
    r = M.shape[0]
    if r > 2 and np.any(np.tril(M, -2) != 0):
        return None
    sub = np.diagonal(M, -1) != 0
    if np.any(sub[:-1] & sub[1:]):
        return None
    pieces: List[int] = []
    i = 0
    while i < r:
        if i + 1 < r and sub[i]:
            pieces.append(2)
            i += 2
        else:
            pieces.append(1)
            i += 1
    return pieces


def eigenvalues_of_block(M: Matrix) -> Complex:
    """The eigenvalues of one diagonal block. A quasi upper triangular block
    (as every block of velmar's B is) gives them from its diagonal: its 1×1
    pieces exactly, its 2×2 pieces in closed form, in the order of the
    diagonal. Any other block goes to LAPACK (numpy.linalg.eigvals)."""
    real = M.dtype.kind != "c"
    pieces = _diagonal_pieces(M)
    if pieces is None:
        return np.asarray(np.linalg.eigvals(M), dtype=np.complex128)
    values = np.empty(M.shape[0], dtype=np.complex128)
    i = 0
    for p in pieces:
        if p == 1:
            values[i] = M[i, i]
        else:
            values[i], values[i + 1] = pair_eigenvalues(
                complex(M[i, i]), complex(M[i, i + 1]), complex(M[i + 1, i]),
                complex(M[i + 1, i + 1]), real)
        i += p
    return values


def block_eigenvalues(B: npt.ArrayLike, blocks: npt.ArrayLike) -> List[Complex]:
    """The eigenvalues of each diagonal block of B, in the order of the
    blocks: a list of 1-D complex128 arrays. See eigenvalues_of_block."""
    b = _square(B, "B")
    sizes = partition(b.shape[0], blocks)
    return [eigenvalues_of_block(b[s:s + r, s:s + r]) for s, r in zip(_starts(sizes), sizes)]


# ---- How far to trust T ----------------------------------------------------------------

@functools.lru_cache(maxsize=8)
def _probe_signs(n: int) -> Real:
    c = np.empty(n, dtype=np.int64)
    x = 1
    for i in range(n):
        x = (16807 * x) % _MODULUS
        c[i] = x
    s = np.empty(PROBES, dtype=np.int64)
    y = 1
    for j in range(PROBES):
        y = (48271 * y) % _MODULUS
        s[j] = y
    # c_i * s_j < 2^62: exact in int64.
    signs = np.where((c[:, None] * s[None, :]) % _MODULUS >= _HALF, 1.0, -1.0)
    signs = np.asfortranarray(signs)
    signs.flags.writeable = False
    return signs


def probe_signs(n: int) -> Real:
    """The n×64 matrix of ±1 that conditioning() solves against (a copy)."""
    return _probe_signs(n).copy(order="F")


def _lapack(T: Matrix) -> Any:
    try:
        import scipy.linalg.lapack as lapack  # type: ignore[import]
    except ImportError as error:  # pragma: no cover - SciPy is there where tested
        raise ImportError("velmar: this function needs SciPy (Debian: python3-scipy)") from error
    return lapack


def _lu(T: Matrix) -> Tuple[Any, Optional[Tuple[Matrix, Any]], float]:
    """LU factors of T and LAPACK's estimate of cond_1(T) (dgetrf/dgecon,
    zgetrf/zgecon): (lapack, (lu, pivots) or None when T is singular, condition)."""
    lapack = _lapack(T)
    n = T.shape[0]
    if n == 0:
        return lapack, None, 0.0
    prefix = "z" if T.dtype.kind == "c" else "d"
    lu, piv, info = getattr(lapack, prefix + "getrf")(T)
    if info > 0:
        return lapack, None, math.inf
    anorm = float(np.linalg.norm(T, 1))
    rcond, info = getattr(lapack, prefix + "gecon")(lu, anorm, norm="1")
    condition = math.inf if info != 0 or rcond == 0 else 1.0 / float(rcond)
    return lapack, (lu, piv), condition


def condition_estimate(T: npt.ArrayLike) -> float:
    """LAPACK's estimate of the 1-norm condition number of T (dgetrf and
    dgecon, or zgetrf and zgecon): never above the true cond_1(T) by more
    than rounding, usually within a factor 3 of it; inf for a singular T."""
    return _lu(_square(T, "T"))[2]


def _upper_factor(X: Matrix) -> Matrix:
    return np.asarray(np.linalg.qr(X, mode="r"))


def _small_block_norms(t: Matrix, Z: Matrix, starts: npt.NDArray[Any], r: int) -> Real:
    """The estimates for all blocks of order r (1 or 2) that start at
    `starts`: ||R·Z_k||₂ / 8 with R the triangular factor of the block's
    columns x of T (Gram-Schmidt with one reorthogonalization) and Z_k its
    rows of T⁻¹G, the largest singular value of the 1- or 2-row R·Z_k in
    closed form; at least 1, the least norm of a projector."""
    a = t[:, starts]
    x1 = np.sqrt(np.sum(np.abs(a) ** 2, axis=0))
    z1 = Z[starts, :]
    if r == 1:
        values: Real = np.maximum(1.0, x1 * np.sqrt(np.sum(np.abs(z1) ** 2, axis=1) / PROBES))
        return values
    rest = t[:, starts + 1].copy()
    r12 = np.zeros(len(starts), dtype=t.dtype)
    for _ in range(2):
        c = np.sum(a.conj() * rest, axis=0) / x1
        rest -= (c / x1)[None, :] * a
        r12 += c
    r22 = np.sqrt(np.sum(np.abs(rest) ** 2, axis=0))
    z2 = Z[starts + 1, :]
    u = x1[:, None] * z1 + r12[:, None] * z2
    v = r22[:, None] * z2
    m11 = np.sum(np.abs(u) ** 2, axis=1)
    m22 = np.sum(np.abs(v) ** 2, axis=1)
    m12 = np.sum(u * v.conj(), axis=1)
    largest = 0.5 * (m11 + m22) + np.sqrt((0.5 * (m11 - m22)) ** 2 + np.abs(m12) ** 2)
    estimates: Real = np.maximum(1.0, np.sqrt(largest / PROBES))
    return estimates


def conditioning(T: npt.ArrayLike, blocks: npt.ArrayLike) -> Conditioning:
    """How far to trust T: cond_1(T) and each block's spectral projector.

    ``condition`` is LAPACK's estimate of cond_1(T) (dgecon on the LU
    factors of T). ``projector_norms[k]`` is the 2-norm of the spectral
    projector of block k, P_k = T(:,k)·(T⁻¹)(k,:) for the block's columns
    and rows k: how sensitive that block's invariant subspace and the mean
    of its eigenvalues are (1 when the subspace is orthogonal to the
    others; cond_2(T) is at least the largest of them). T⁻¹ is not formed:
    one LU factorization of T serves both.

    The norms of 1×1 and 2×2 blocks are estimates from one solve with
    T against 64 fixed sign vectors G (the same in every velmar host):
    rows k of T⁻¹G give ||T(:,k)·(T⁻¹G)(k,:)||₂ / 8, which is the norm
    itself up to a random factor of mean square 1 (for a 1×1 block, the
    square root of a chi-square with 64 degrees of freedom over 64: within
    0.7 and 1.3 of the norm but for about 1 block in 1000, within a factor 2
    but for about 1 in 10^10). Larger blocks get the exact norm from solves
    with T^H for their own rows of T⁻¹. The estimates depend on T alone,
    never on a random state. For a singular T both are inf.
    """
    t = _square(T, "T")
    n = t.shape[0]
    sizes = partition(n, blocks)
    lapack, factors, condition = _lu(t)
    norms = np.empty(len(sizes))
    if factors is None:
        norms.fill(math.inf if n else 0.0)
        return Conditioning(condition, norms)
    lu, piv = factors
    prefix = "z" if t.dtype.kind == "c" else "d"
    getrs = getattr(lapack, prefix + "getrs")
    Z, _ = getrs(lu, piv, _probe_signs(n))
    starts = _starts(sizes)
    for r in sorted(set(sizes)):
        chosen = [s for s, size in zip(starts, sizes) if size == r]
        where = [k for k, size in enumerate(sizes) if size == r]
        if r <= EXACT_ABOVE:
            norms[where] = _small_block_norms(t, Z, np.asarray(chosen), r)
        else:
            for k, s in zip(where, chosen):
                E = np.zeros((n, r), dtype=t.dtype, order="F")
                E[s:s + r, :] = np.eye(r)
                # Y = T^-H E: the block's rows of T^-1, conjugate-transposed.
                Y, _ = getrs(lu, piv, E, trans=2 if prefix == "z" else 1)
                RX = _upper_factor(t[:, s:s + r])
                RY = _upper_factor(Y)
                norms[k] = float(np.linalg.svd(RX @ RY.conj().T, compute_uv=False)[0])
    return Conditioning(condition, norms)


# ---- Ordered blocks ------------------------------------------------------------------------

def _block_keys(values: List[Complex], key: OrderKey) -> List[Any]:
    if callable(key):
        return [key(v) for v in values]
    if key == "real":
        return [float(np.max(v.real)) for v in values]
    if key == "modulus":
        return [float(np.max(np.abs(v))) for v in values]
    raise ValueError(f"key must be 'real', 'modulus' or a callable, not {key!r}")


def order_blocks(T: npt.ArrayLike, B: npt.ArrayLike, blocks: npt.ArrayLike, key: OrderKey,
                 descending: bool = False) -> BlockDiagonalization:
    """The same block diagonalization with its blocks in another order.

    The key of a block is the largest real part of its eigenvalues
    (``"real"``), their largest modulus (``"modulus"``), or ``key(values)``
    for a callable, which receives the block's eigenvalues (a 1-D complex
    array, see block_eigenvalues). Blocks are sorted by their keys,
    ascending or with ``descending=True`` (slowest modes of a stable
    continuous-time system first: ``"real", descending=True``); blocks with
    equal keys keep their order.

    The order is applied as a permutation: T's block columns and B's rows
    and columns are copied, nothing is computed, so B = T⁻¹·A·T holds for
    the new T and B exactly as for the old ones. The new block list is the
    partition in the new order (whole numbers adding up to n).
    """
    t = _square(T, "T")
    b = _square(B, "B")
    n = b.shape[0]
    if t.shape != b.shape:
        raise InputError(_MISMATCH, f"T must be {n}-by-{n} like B, not {t.shape[0]}-by-{t.shape[1]}")
    sizes = partition(n, blocks)
    starts = _starts(sizes)
    values = [eigenvalues_of_block(b[s:s + r, s:s + r]) for s, r in zip(starts, sizes)]
    keys = _block_keys(values, key)
    order: List[int] = sorted(range(len(sizes)), key=keys.__getitem__, reverse=descending)
    index = np.concatenate([np.arange(starts[k], starts[k] + sizes[k]) for k in order]
                           or [np.zeros(0, dtype=int)]).astype(np.intp)
    new_t = np.asfortranarray(t[:, index])
    new_b = np.asfortranarray(b[np.ix_(index, index)])
    new_blocks = np.array([sizes[k] for k in order], dtype=np.float64)
    return BlockDiagonalization(new_t, new_b, new_blocks)


# ---- A limit on cond(T) ----------------------------------------------------------------------

def _as_target(target: Any) -> float:
    if isinstance(target, numbers.Real) or (
            isinstance(target, np.ndarray) and target.ndim == 0 and target.dtype.kind in "biuf"):
        value = float(target)
        if value >= 1:
            return value
        raise InputError("velmar:InputArguments",
                         "The condition target must be at least 1 (cond(T) is never below 1).")
    raise TypeError(f"target must be a real number, not {type(target).__name__}")


def _valid_input(A: npt.ArrayLike) -> Matrix:
    """A as the module takes it; anything the module refuses is refused by
    the module itself, with its error."""
    a = np.asarray(A)
    if (a.ndim != 2 or a.shape[0] != a.shape[1] or a.dtype.kind not in "biufc"
            or not np.all(np.isfinite(a))):
        block_diagonalize(A)  # raises the module's error (or the TypeError)
    return np.asfortranarray(a.astype(np.complex128 if a.dtype.kind == "c" else np.float64,
                                      copy=False))


def schur_form(a: Matrix) -> Tuple[Matrix, Matrix]:
    """U and the (quasi) upper triangular S with A = U S U^H: real Schur
    form for real A, complex for complex A, with the entries that LAPACK
    leaves below it cleared."""
    lapack = _lapack(a)
    if a.dtype.kind == "c":
        s, _, _, u, _, info = lapack.zgees(lambda x: None, a)
        s = np.triu(s)
    else:
        s, _, _, _, u, _, info = lapack.dgees(lambda x, y: None, a)
        s = np.triu(s, -1)
    if info != 0:
        raise NumericalError("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed")
    return np.asfortranarray(u), np.asfortranarray(s)


# The bounds a search tries: from 1 to at most 2^104, at most this many trials.
_LARGEST_BOUND = 2.0**104
_TRIALS = 8


def limit_condition(A: npt.ArrayLike, target: float) -> ConditionLimit:
    """The finest automatic split whose cond_1(T) estimate is at most target.

    Searches the bound of the automatic mode: A is brought to Schur form
    once (LAPACK dgees, zgees for complex A), and each trial hands that
    form S to the module with one bound (its Schur decomposition of an
    already triangular S costs a fraction of A's), folds the Schur vectors
    U into T = U·T_S and takes LAPACK's estimate of cond_1(T). The first
    trial is the bound = target; then the search bisects log(bound) between
    a bound that met the target and one that did not, within 1 and
    min(2^104, (n·target)^2) (no split beyond that can keep cond_1(T) at the
    target), until the two are within a factor 2 or after 8 trials. Of the
    trials that met the target it returns the one with the most blocks (the
    smaller estimate among equals).

    What it guarantees: the returned ``condition`` is LAPACK's estimate of
    cond_1(T) for the returned T (dgecon; the estimate is a lower bound of
    the true value, usually within a factor 3) and is at most target. The
    search is over the bound, not over all splits: another split, which no
    bound gives, can be finer. When no bound meets the target (at bound 1
    cond_1(T) is still above it), the result is T = I, B = A and one block,
    with condition 1 and bound nan.

    Returns ConditionLimit(result, condition, bound); ``result`` is a
    BlockDiagonalization. The module's warnings of the chosen trial are
    issued; those of the other trials are not. Complex A needs the
    module's complex automatic mode.
    """
    return _search(_valid_input(A), target, stacklevel=3)


def _search(a: Matrix, target: float, stacklevel: int = 2) -> ConditionLimit:
    limit = _as_target(target)
    n = a.shape[0]
    if n == 0:
        return ConditionLimit(block_diagonalize(a), 0.0, limit)
    u, s = schur_form(a)
    highest = min(_LARGEST_BOUND, max(limit, (n * limit) ** 2))
    trials: List[Tuple[float, BlockDiagonalization, float, List[Any]]] = []

    def trial(bound: float) -> bool:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ts, b, blocks = block_diagonalize(s, bound)
        t = np.asfortranarray(u @ ts)
        condition = _lu(t)[2]
        trials.append((bound, BlockDiagonalization(t, b, blocks), condition, caught))
        return condition <= limit

    low, high = None, None  # a bound that met the target, one that did not
    first = min(limit, highest)
    if trial(first):
        low = first
        if first < highest:
            if trial(highest):
                low = highest
            else:
                high = highest
    else:
        high = first
        if first > 1.0 and trial(1.0):
            low = 1.0
    while low is not None and high is not None and high > 2 * low and len(trials) < _TRIALS:
        middle = math.sqrt(low * high)
        if trial(middle):
            low = middle
        else:
            high = middle
    good = [x for x in trials if x[2] <= limit]
    if not good:
        eye = np.asfortranarray(np.eye(n, dtype=a.dtype))
        return ConditionLimit(
            BlockDiagonalization(eye, a.copy(order="F"), np.array([float(n)])), 1.0, math.nan)
    bound, result, condition, caught = max(good, key=lambda x: (len(x[1].blocks), -x[2]))
    for w in caught:
        warnings.warn(w.message, stacklevel=stacklevel)
    return ConditionLimit(result, condition, bound)


# ---- The modal form of a model ----------------------------------------------------------------

def _model_matrix(M: npt.ArrayLike, name: str, rows: Optional[int], cols: Optional[int],
                  what: str) -> Matrix:
    m = np.asarray(M)
    if m.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be a numeric array, not an array of dtype {m.dtype}")
    if m.ndim != 2:
        raise InputError(_MISMATCH, f"{name} must be a 2-D array ({what}), not {m.ndim}-D")
    if (rows is not None and m.shape[0] != rows) or (cols is not None and m.shape[1] != cols):
        want = f"{rows if rows is not None else 'any'}-by-{cols if cols is not None else 'any'}"
        raise InputError(_MISMATCH, f"{name} must be {want} ({what}), "
                                    f"not {m.shape[0]}-by-{m.shape[1]}")
    m = m.astype(np.complex128 if m.dtype.kind == "c" else np.float64, copy=False)
    if not np.all(np.isfinite(m)):
        raise InputError("velmar:OutputArguments", "All matrices must have finite entries")
    return m


def modal_coordinates(A: npt.ArrayLike, B: npt.ArrayLike, C: npt.ArrayLike,
               D: Optional[npt.ArrayLike] = None, *, bound: Optional[float] = None,
               limit_condition: Optional[float] = None, sizes: Optional[npt.ArrayLike] = None,
               order: Optional[OrderKey] = None, descending: bool = False) -> ModalCoordinates:
    """The modal form of the state-space model x' = A x + B u, y = C x + D u.

    In the coordinates x = T z the model is z' = Am z + Bm u, y = Cm z + D u
    with Am = T⁻¹·A·T block diagonal (one block per group of modes), Bm =
    T⁻¹·B (a solve with T, T⁻¹ is not formed) and Cm = C·T; D is unchanged.
    T comes from block_diagonalize(A, bound), from limit_condition(A,
    limit_condition) or, for a quasi upper triangular A, from
    block_diagonalize(A, sizes=sizes); ``order`` and ``descending`` then
    order the blocks as order_blocks does. Real and complex data.

    Shapes: A n×n, B n×m, C p×n, D p×m; each must be a 2-D array (a single
    input is an n×1 B). A mismatch raises InputError velmar:SizeMismatch
    naming the argument. bound, limit_condition and sizes exclude one another
    (TypeError).

    Returns ModalCoordinates(A, B, C, D, T, blocks).
    """
    if sum(x is not None for x in (bound, limit_condition, sizes)) > 1:
        raise TypeError("modal_coordinates() takes one of bound, limit_condition and sizes")
    a = _valid_input(A)
    n = a.shape[0]
    b = _model_matrix(B, "B", n, None, "the input matrix, one row per state")
    c = _model_matrix(C, "C", None, n, "the output matrix, one column per state")
    d = None if D is None else _model_matrix(D, "D", c.shape[0], b.shape[1],
                                             "one row per output, one column per input")
    if limit_condition is not None:
        split = _search(a, limit_condition, stacklevel=3).result
    elif sizes is not None:
        split = block_diagonalize(a, sizes=sizes)
    else:
        split = block_diagonalize(a, bound)
    if order is not None:
        split = order_blocks(split.T, split.B, split.blocks, order, descending)
    else:
        split = BlockDiagonalization(split.T, split.B,
                                     np.array(partition(n, split.blocks), dtype=np.float64))
    t = split.T
    bm = np.linalg.solve(t, b) if n else np.zeros(b.shape, dtype=np.result_type(t, b))
    cm = c @ t
    return ModalCoordinates(split.B, np.asfortranarray(bm), np.asfortranarray(cm),
                     None if d is None else d.copy(order="F"), t, split.blocks)


# ---- Separation by a region ----------------------------------------------------------------------

Region = Union[str, Callable[[complex], bool]]
_REGIONS: Dict[str, Callable[[complex], bool]] = {
    "left": lambda z: z.real < 0,        # continuous-time stable
    "right": lambda z: z.real > 0,       # continuous-time unstable
    "inside": lambda z: abs(z) < 1,      # discrete-time stable
    "outside": lambda z: abs(z) > 1,     # discrete-time unstable
}
# How far from the boundary an eigenvalue must be: the boundary's distance
# function for each region.
_DISTANCE: Dict[str, Callable[[complex], float]] = {
    "left": lambda z: abs(z.real),
    "right": lambda z: abs(z.real),
    "inside": lambda z: abs(abs(z) - 1),
    "outside": lambda z: abs(abs(z) - 1),
}

BOUNDARY_MESSAGE = ("An eigenvalue lies on the boundary of the region: it was not counted "
                    "in it. Results may be inaccurate.")
ILL_CONDITIONED_MESSAGE = ("The two parts of the spectrum are too close to separate well: "
                           "the spectral projector exceeds 2^26. Results may be inaccurate.")
REORDER_MESSAGE = ("Reordering the Schur form changed eigenvalues near the boundary of the "
                   "region. Results may be inaccurate.")


def split_by_region(A: npt.ArrayLike, region: Region) -> Separation:
    """Separate the spectrum of A into the eigenvalues in a region and the rest.

    ``region``: ``"left"`` (Re λ < 0, continuous-time stable), ``"right"``
    (Re λ > 0), ``"inside"`` (|λ| < 1, discrete-time stable), ``"outside"``
    (|λ| > 1), or a callable that takes an eigenvalue (a complex number) and
    returns True when it belongs to the first block. For real A a complex
    conjugate pair goes to the first block when either of the two does.

    A is brought to an ordered Schur form (LAPACK dgees or zgees with the
    selection: the eigenvalues in the region first), the prescribed mode
    decouples its two blocks, and the Schur vectors are folded into T, so
    that B = T⁻¹·A·T holds for A itself. The boundary counts as outside
    each region.

    Warns with InaccurateResultWarning (velmar:InaccurateResult) when an
    eigenvalue lies on the boundary (within n·eps·||A||₁; not for a
    callable), when the separation is ill-conditioned (its spectral
    projector, sqrt(1 + ||R||_F²) for the coupling R solved for, exceeds the
    module's default bound 2^26), and as the prescribed mode does when the
    two parts have common or very close eigenvalues.

    Returns Separation(result, first): ``result`` is a BlockDiagonalization
    with blocks [first, n - first]; ``first`` is the order of the first block.
    """
    if isinstance(region, str):
        if region not in _REGIONS:
            raise ValueError("region must be 'left', 'right', 'inside', 'outside' or a callable, "
                             f"not {region!r}")
        select: Callable[[complex], bool] = _REGIONS[region]
    elif callable(region):
        select = region
    else:
        raise TypeError(f"region must be a string or a callable, not {type(region).__name__}")
    a = _valid_input(A)
    n = a.shape[0]
    lapack = _lapack(a)
    tolerance = n * _EPS * float(np.linalg.norm(a, 1)) if n else 0.0
    if isinstance(region, str):
        # Eigenvalues within the tolerance of the boundary are not in the region.
        inside, distance = select, _DISTANCE[region]
        select = lambda z: inside(z) and distance(z) > tolerance  # noqa: E731
    if a.dtype.kind == "c":
        s, sdim, _, u, _, info = lapack.zgees(lambda z: bool(select(complex(z))), a, sort_t=1)
        s = np.triu(s)
    else:
        s, sdim, _, _, u, _, info = lapack.dgees(
            lambda re, im: bool(select(complex(re, im))), a, sort_t=1)
        s = np.triu(s, -1)
    if n and info == n + 1:
        raise NumericalError("velmar:UnexpectedFailure",
                             "The eigenvalues could not be reordered: they are too close to "
                             "separate.")
    if n and info == n + 2:
        warnings.warn(InaccurateResultWarning(REORDER_MESSAGE), stacklevel=2)
    elif info != 0:
        raise NumericalError("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed")
    first = int(sdim)
    u = np.asfortranarray(u)
    s = np.asfortranarray(s)
    if isinstance(region, str) and n:
        values = eigenvalues_of_block(s)
        if any(_DISTANCE[region](complex(z)) <= tolerance for z in values):
            warnings.warn(InaccurateResultWarning(BOUNDARY_MESSAGE), stacklevel=2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ts, b, blocks = block_diagonalize(s, sizes=[first, n - first])
    for w in caught:
        warnings.warn(w.message, stacklevel=2)
    coupling = float(np.linalg.norm(ts[:first, first:]))
    if math.sqrt(1.0 + coupling * coupling) > DEFAULT_BOUND:
        warnings.warn(InaccurateResultWarning(ILL_CONDITIONED_MESSAGE), stacklevel=2)
    t = np.asfortranarray(u @ ts)
    return Separation(BlockDiagonalization(t, b, blocks), first)
