"""What users do with a block diagonalization, above the module's call:
the eigenvalues of each block, how far to trust T, a limit on cond(T), an
order of the blocks, the modal form of a state-space model and the
separation of the spectrum by a region.

Every computation here is velmar's analysis core (analysis/analysis.h),
the one that the velmar command and the Octave package's velmar_*
functions call too, so the three hosts give the same figures; this file
converts the arguments, issues the core's warnings, raises its errors as
the package's exceptions and wraps the results in their named tuples. The
core's trials of the automatic mode and its prescribed calls are module
calls made as block_diagonalize makes them; a Python key or region is
called back from the core. Only NumPy is needed.
"""

from __future__ import annotations

import numbers
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import (_ERRORS, BlockDiagonalization, _as_bound, _as_sizes, _report, _velmar)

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
Region = Union[str, Callable[[complex], Any]]

_KEYS = ("real", "modulus")
_REGIONS = ("left", "right", "inside", "outside")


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


# ---- Arguments ------------------------------------------------------------------------

def _matrix(M: npt.ArrayLike, name: str) -> Matrix:
    """M as the core takes it: float64 or complex128 in Fortran order when
    it is 2-D; any other array unchanged, for the core to refuse with its
    message. Entries beyond the doubles become infinities, which the core
    refuses, without NumPy's cast warning."""
    m = np.asarray(M)
    kind = m.dtype.kind
    if kind not in "biufc":
        raise TypeError(f"{name} must be a numeric array, not an array of dtype {m.dtype}")
    if m.ndim != 2:
        return m
    with np.errstate(over="ignore"):
        m = np.asarray(m, dtype=np.complex128 if kind == "c" else np.float64, order="F")
    if not m.flags.aligned:
        m = m.copy(order="F")
    return m


def _square(M: npt.ArrayLike, name: str) -> Matrix:
    """_matrix() of a matrix that must be square, refused as the core
    refuses it otherwise (its entries are the core's to check)."""
    m = _matrix(M, name)
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise _ERRORS["velmar:OutputArguments"]("velmar:OutputArguments",
                                                f"{name} must be a square matrix")
    return m


def _blocks(blocks: npt.ArrayLike) -> Real:
    b = np.asarray(blocks)
    if b.dtype.kind not in "biuf":
        raise TypeError(f"blocks must be real numbers, not an array of dtype {b.dtype}")
    return _as_sizes(b)


def _real_number(x: Any, what: str) -> float:
    if isinstance(x, numbers.Real) or (
            isinstance(x, np.ndarray) and x.ndim == 0 and x.dtype.kind in "biuf"):
        return float(x)
    raise TypeError(f"{what} must be a real number, not {type(x).__name__}")


def _as_descending(descending: Any) -> bool:
    if isinstance(descending, (bool, np.bool_)):
        return bool(descending)
    raise TypeError(f"descending must be True or False, not {descending!r}")


def _as_key(key: Any) -> Any:
    """"real", "modulus", or the callable wrapped so that it hands the core
    a real number."""
    if isinstance(key, str):
        if key not in _KEYS:
            raise ValueError(f"key must be 'real', 'modulus' or a callable, not {key!r}")
        return key
    if not callable(key):
        raise TypeError(f"key must be 'real', 'modulus' or a callable, not {type(key).__name__}")

    def value(values: Complex) -> float:
        return _real_number(key(values), "the key of a block")

    return value


def _as_region(region: Any) -> Any:
    if isinstance(region, str):
        if region not in _REGIONS:
            raise ValueError("region must be 'left', 'right', 'inside', 'outside' or a callable, "
                             f"not {region!r}")
        return region
    if not callable(region):
        raise TypeError(f"region must be a string or a callable, not {type(region).__name__}")
    return lambda z: bool(region(z))


def _finish(outcome: Tuple[Any, Any, Any]) -> Any:
    """The value of a core call; its warnings issued at the caller of the
    public function, its failure raised as the package's exception."""
    value, raised, failure = outcome
    _report(raised, failure, stacklevel=4)
    return value


# ---- Blocks -------------------------------------------------------------------------

def partition(n: int, blocks: npt.ArrayLike) -> List[int]:
    """The diagonal blocks a block list describes for an n×n B, as the
    module reads its lists: every element but the first, truncated toward
    zero, zeros skipped, and in front the first block that they leave.
    An automatic-mode list, which adds up to n, describes itself."""
    sizes: List[int] = _finish(_velmar.partition(n, _blocks(blocks)))
    return sizes


def block_eigenvalues(B: npt.ArrayLike, blocks: npt.ArrayLike) -> List[Complex]:
    """The eigenvalues of each diagonal block of B, in the order of the
    blocks: a list of 1-D complex128 arrays.

    A quasi upper triangular block (as every block of velmar's B is) gives
    them from its diagonal: its 1×1 pieces exactly, its 2×2 pieces in closed
    form on entries scaled by a power of two (entries up to the largest
    double give their representable eigenvalues), in the order of the
    diagonal, a complex conjugate pair with the positive imaginary part
    first. Any other block goes to LAPACK (dgeev, zgeev). A block list that
    cuts a 2×2 diagonal block is refused (InputError velmar:SizeMismatch),
    as the prescribed mode refuses it.
    """
    values: List[Complex] = _finish(_velmar.block_eigenvalues(_matrix(B, "B"), _blocks(blocks)))
    return values


# ---- How far to trust T ----------------------------------------------------------------

def probe_signs(n: int) -> Real:
    """The n×64 matrix of ±1 that conditioning() solves against: entry
    (i, j) is +1 when c_i·s_j mod M is at least 2^30, with M = 2^31 − 1,
    c_i = 16807^i mod M and s_j = 48271^j mod M (i, j from 1)."""
    signs: Real = _velmar.probe_signs(n)
    return signs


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
    rows k of T⁻¹G give ||R_k·(T⁻¹G)(k,:)||₂ / 8 with R_k the triangular
    factor of T(:,k), which is the norm itself up to a random factor of
    mean square 1 (for a 1×1 block, the square root of a chi-square with 64
    degrees of freedom over 64: within 0.7 and 1.3 of the norm but for
    about 1 block in 1000, within a factor 2 but for about 1 in 10^10), and
    never below 1. Larger blocks get the exact norm from solves with T^H
    for their own rows of T⁻¹. The estimates depend on T alone, never on a
    random state, and not on its scale: T and c·T give the same figures.
    For a singular T both are inf; for an empty T the condition is 0.
    """
    condition, norms = _finish(_velmar.conditioning(_matrix(T, "T"), _blocks(blocks)))
    return Conditioning(condition, norms)


# ---- Ordered blocks ------------------------------------------------------------------------

def order_blocks(T: npt.ArrayLike, B: npt.ArrayLike, blocks: npt.ArrayLike, key: OrderKey,
                 descending: bool = False) -> BlockDiagonalization:
    """The same block diagonalization with its blocks in another order.

    The key of a block is the largest real part of its eigenvalues
    (``"real"``), their largest modulus (``"modulus"``), or ``key(values)``
    for a callable, which receives the block's eigenvalues (a 1-D complex
    array, see block_eigenvalues) and returns a real number. Blocks are
    sorted by their keys, ascending or with ``descending=True`` (slowest
    modes of a stable continuous-time system first: ``"real",
    descending=True``); blocks with equal keys keep their order. A NaN key
    is an InputError (velmar:InputArguments); what the callable raises
    reaches the caller.

    The order is applied as a permutation: T's block columns and B's rows
    and columns are copied, nothing is computed, so B = T⁻¹·A·T holds for
    the new T and B exactly as for the old ones. The new block list is the
    partition in the new order (whole numbers adding up to n).
    """
    how = _as_key(key)
    down = _as_descending(descending)
    t, b, sizes = _finish(_velmar.order_blocks(_matrix(T, "T"), _matrix(B, "B"), _blocks(blocks),
                                               how, down))
    return BlockDiagonalization(t, b, sizes)


# ---- A limit on cond(T) ----------------------------------------------------------------------

def limit_condition(A: npt.ArrayLike, target: float) -> ConditionLimit:
    """The finest automatic split whose cond_1(T) estimate is at most target.

    Searches the bound of the automatic mode. A is brought to Schur form
    once, the very form that block_diagonalize(A) splits (LAPACK dgees with
    the module's workspace below order 1000 and the module's own reduction
    from 1000 on; zgees for complex A), and each trial hands that form S to
    the module with one bound, folds the Schur vectors U into T = U·T_S and
    takes LAPACK's estimate of cond_1(T). So a trial at bound b gives the
    blocks of block_diagonalize(A, b). At most 8 trials: the first at
    bound = target (capped at min(2^104, (n·target)^2), beyond which no
    split keeps cond_1(T) at the target); when it meets the target the
    search goes up toward that ceiling, and when it does not, down toward
    1, trying bounds between 1 and the target before it answers that none
    meets it; between a bound that met the target and one that did not it
    bisects log(bound) until they are within a factor 2. Of the trials that
    met the target it returns the one with the most blocks (the smaller
    estimate among equals, the earlier trial among equal both).

    What it guarantees: the returned ``condition`` is LAPACK's estimate of
    cond_1(T) for the returned T (dgecon; a lower bound of the true value,
    usually within a factor 3) and is at most target. The estimate is not
    monotone in the bound, and the search tries a finite set of bounds: a
    bound it does not try, or a split that no bound gives, can be finer.
    When no trial meets the target, the result is T = I, B = A and one
    block, with condition 1 and bound nan. An empty A gives empty results,
    condition 0 and bound target.

    Returns ConditionLimit(result, condition, bound); ``result`` is a
    BlockDiagonalization. The module's warnings of the chosen trial are
    issued; those of the other trials are not. A target below 1 (or nan)
    is an InputError (velmar:InputArguments); any target up to the largest
    double is searched.
    """
    limit = _real_number(target, "target")
    t, b, blocks, condition, bound, _ = _finish(_velmar.limit_condition(_matrix(A, "A"), limit))
    return ConditionLimit(BlockDiagonalization(t, b, blocks), condition, bound)


# ---- The modal form of a model ----------------------------------------------------------------

def _model_matrix(M: npt.ArrayLike, name: str, what: str) -> Matrix:
    m = _matrix(M, name)
    if m.ndim != 2:
        raise _ERRORS["velmar:SizeMismatch"](
            "velmar:SizeMismatch", f"{name} must be a 2-D array ({what}), not {m.ndim}-D")
    return m


def modal_coordinates(A: npt.ArrayLike, B: npt.ArrayLike, C: npt.ArrayLike,
                      D: Optional[npt.ArrayLike] = None, *, bound: Optional[float] = None,
                      limit_condition: Optional[float] = None,
                      sizes: Optional[npt.ArrayLike] = None,
                      order: Optional[OrderKey] = None,
                      descending: bool = False) -> ModalCoordinates:
    """The modal form of the state-space model x' = A x + B u, y = C x + D u.

    In the coordinates x = T z the model is z' = Am z + Bm u, y = Cm z + D u
    with Am = T⁻¹·A·T block diagonal (one block per group of modes), Bm =
    T⁻¹·B (an LU solve with T, dgesv or zgesv; T⁻¹ is not formed) and Cm =
    C·T; D is unchanged. T comes from block_diagonalize(A, bound), from
    limit_condition(A, limit_condition) or, for a quasi upper triangular A,
    from block_diagonalize(A, sizes=sizes); ``order`` and ``descending``
    then order the blocks as order_blocks does. Real and complex data.

    Shapes: A n×n, B n×m, C p×n, D p×m; each must be a 2-D array (a single
    input is an n×1 B). A mismatch raises InputError velmar:SizeMismatch
    naming the argument. bound, limit_condition and sizes exclude one another
    (TypeError). A Bm or Cm that cannot be represented (an entry beyond the
    doubles) raises NumericalError velmar:UnexpectedFailure, as the module
    never returns infinities.

    Returns ModalCoordinates(A, B, C, D, T, blocks).
    """
    if sum(x is not None for x in (bound, limit_condition, sizes)) > 1:
        raise TypeError("modal_coordinates() takes one of bound, limit_condition and sizes")
    a = _matrix(A, "A")
    b = _model_matrix(B, "B", "the input matrix, one row per state")
    c = _model_matrix(C, "C", "the output matrix, one column per state")
    d = None if D is None else _model_matrix(D, "D", "one row per output, one column per input")
    how = None if order is None else _as_key(order)
    down = _as_descending(descending)
    split, split_bound, target, split_sizes = "automatic", None, 0.0, np.zeros(0)
    if limit_condition is not None:
        split, target = "limit", _real_number(limit_condition, "limit_condition")
    elif sizes is not None:
        split, split_sizes = "prescribed", _blocks(sizes)
    elif bound is not None:
        split_bound = _as_bound(bound)
    am, bm, cm, t, blocks = _finish(_velmar.modal_coordinates(
        a, b, c, split, split_bound, target, split_sizes, how, down))
    if d is not None:
        want = (c.shape[0], b.shape[1])
        if d.shape != want:
            raise _ERRORS["velmar:SizeMismatch"](
                "velmar:SizeMismatch", f"D must be {want[0]}-by-{want[1]} (one row per output, "
                                       f"one column per input), not {d.shape[0]}-by-{d.shape[1]}")
        if not np.all(np.isfinite(d)):
            raise _ERRORS["velmar:OutputArguments"]("velmar:OutputArguments",
                                                    "All matrices must have finite entries")
        d = d.copy(order="F")
    return ModalCoordinates(am, bm, cm, d, t, blocks)


# ---- Separation by a region ----------------------------------------------------------------------

def split_by_region(A: npt.ArrayLike, region: Region) -> Separation:
    """Separate the spectrum of A into the eigenvalues in a region and the rest.

    ``region``: ``"left"`` (Re λ < 0, continuous-time stable), ``"right"``
    (Re λ > 0), ``"inside"`` (|λ| < 1, discrete-time stable), ``"outside"``
    (|λ| > 1), or a callable that takes an eigenvalue (a complex number) and
    returns True when it belongs to the first block; what it raises reaches
    the caller. For real A a complex conjugate pair goes to the first block
    when either of the two does.

    A is brought to the Schur form that block_diagonalize(A) splits (see
    limit_condition), LAPACK's dtrsen (ztrsen) reorders it with the
    eigenvalues in the region first, the prescribed mode decouples its two
    blocks, and the Schur vectors are folded into T, so that B = T⁻¹·A·T
    holds for A itself. The boundary counts as outside each region.

    Warns with InaccurateResultWarning (velmar:InaccurateResult) when the
    reordering moved an eigenvalue near the boundary to the other side,
    when an eigenvalue lies on the boundary (within n·eps·||A||₁; not for a
    callable), as the prescribed mode does when the two parts have common or
    very close eigenvalues, and when the separation is ill-conditioned (its
    spectral projector, sqrt(1 + ||R||_F²) for the coupling R solved for,
    exceeds the module's default bound 2^26). An empty A gives empty
    results and first = 0.

    Returns Separation(result, first): ``result`` is a BlockDiagonalization
    with blocks [first, n - first]; ``first`` is the order of the first block.
    """
    which = _as_region(region)
    t, b, blocks, first = _finish(_velmar.split_by_region(_matrix(A, "A"), which))
    return Separation(BlockDiagonalization(t, b, blocks), first)
