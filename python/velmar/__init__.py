"""velmar: block diagonalization of square matrices by a similarity transformation.

    import velmar
    T, B, blocks = velmar.block_diagonalize(A)

computes a nonsingular T and the block-diagonal B = T⁻¹·A·T, with the orders
of B's diagonal blocks. See ``help(velmar.block_diagonalize)`` for the call
forms, and the error and warning classes of this package for what can go
wrong.
"""

from __future__ import annotations

import numbers
import warnings
from typing import TYPE_CHECKING, Any, Callable, List, NamedTuple, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _velmar
from ._version import __version__ as __version__

if TYPE_CHECKING:
    from ._analysis import Conditioning

__all__ = [
    "block_diagonalize",
    "BlockDiagonalization",
    "VelmarError",
    "InputError",
    "NumericalError",
    "OutOfMemoryError",
    "InaccurateResultWarning",
    "block_eigenvalues",
    "conditioning",
    "order_blocks",
    "limit_condition",
    "modal_coordinates",
    "split_by_region",
    "picture",
    "Conditioning",
    "ConditionLimit",
    "ModalCoordinates",
    "Separation",
]


class VelmarError(Exception):
    """An error raised by velmar.

    ``identifier`` is the module's identifier, "velmar:" and a category
    (for example "velmar:SizeMismatch"); ``str(error)`` is the module's
    message, word for word.
    """

    identifier: str

    def __init__(self, identifier: str, message: str) -> None:
        super().__init__(message)
        self.identifier = identifier

    def __reduce__(self) -> Tuple[Any, Tuple[str, str]]:
        return (type(self), (self.identifier, str(self)))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.identifier!r}, {str(self)!r})"


class InputError(VelmarError, ValueError):
    """An input velmar refuses: velmar:InputArguments, velmar:OutputArguments
    (the checks on A) or velmar:SizeMismatch. Also a ValueError."""


class NumericalError(VelmarError, np.linalg.LinAlgError):
    """A numerical failure, velmar:UnexpectedFailure: the Schur decomposition
    failed, or T or B cannot be represented. Also a numpy.linalg.LinAlgError."""


class OutOfMemoryError(VelmarError, MemoryError):
    """velmar:OutOfMemory: memory for the call could not be obtained. Also a
    MemoryError; everything the call had obtained is released."""


class InaccurateResultWarning(RuntimeWarning):
    """velmar:InaccurateResult: some blocks have common or very close
    eigenvalues, so the results may be inaccurate (they are still returned).

    Issued with warnings.warn, once for each such block, so the usual filters
    apply: ``warnings.simplefilter("error", velmar.InaccurateResultWarning)``
    turns it into an exception, ``"ignore"`` silences it.
    """

    identifier = "velmar:InaccurateResult"


class BlockDiagonalization(NamedTuple):
    """The results of block_diagonalize: B = T⁻¹·A·T and the block list."""

    T: npt.NDArray[Any]
    """The transformation, n×n, float64 or complex128 like A (Fortran order)."""
    B: npt.NDArray[Any]
    """The block-diagonal matrix T⁻¹·A·T, n×n, like T."""
    blocks: npt.NDArray[np.float64]
    """The block list, 1-D float64 (see block_diagonalize)."""

    def block_eigenvalues(self) -> List[npt.NDArray[np.complex128]]:
        """The eigenvalues of each diagonal block of B, in the order of the
        blocks: see velmar.block_eigenvalues."""
        from ._analysis import block_eigenvalues

        return block_eigenvalues(self.B, self.blocks)

    def conditioning(self) -> "Conditioning":
        """LAPACK's estimate of cond_1(T) and each block's spectral projector
        norm: see velmar.conditioning."""
        from ._analysis import conditioning

        return conditioning(self.T, self.blocks)

    def order_blocks(self, key: Any, descending: bool = False) -> "BlockDiagonalization":
        """The same result with its blocks ordered by key ("real", "modulus"
        or a callable on a block's eigenvalues): see velmar.order_blocks."""
        from ._analysis import order_blocks

        return order_blocks(self.T, self.B, self.blocks, key, descending)


_ERRORS = {
    "velmar:InputArguments": InputError,
    "velmar:OutputArguments": InputError,
    "velmar:SizeMismatch": InputError,
    "velmar:UnexpectedFailure": NumericalError,
    "velmar:OutOfMemory": OutOfMemoryError,
}

_WARNINGS = {
    "velmar:InaccurateResult": InaccurateResultWarning,
}

def _report(raised: List[Tuple[str, str]], failure: Optional[Tuple[str, str]],
            stacklevel: int) -> None:
    """Issues the warnings of a call, (identifier, message) pairs in the
    order raised, attributed `stacklevel` frames up from here, then raises
    its failure, an (identifier, message) pair or None, as the exception
    of its identifier."""
    for identifier, message in raised:
        category = _WARNINGS.get(identifier)
        if category is None:
            warnings.warn(f"{identifier}: {message}", RuntimeWarning, stacklevel=stacklevel)
        else:
            warnings.warn(category(message), stacklevel=stacklevel)
    if failure is not None:
        identifier, message = failure
        raise _ERRORS.get(identifier, VelmarError)(identifier, message)


# What the bound may be: a real number, a NumPy real scalar or a 0-d array.
_Bound = Union[float, "np.integer[Any]", "np.floating[Any]", "npt.NDArray[Any]"]


def _as_matrix(A: npt.ArrayLike) -> npt.NDArray[Any]:
    """A as the host passes it on: float64 or complex128 in Fortran order
    when it is 2-D; any other array unchanged, for the module to refuse.
    Entries beyond the range of doubles (longdouble data) become infinities
    without NumPy's cast warning, so that the module refuses them with its
    own error, also under ``-W error``."""
    a = np.asarray(A)
    kind = a.dtype.kind
    if kind in "biuf":
        dtype: Any = np.float64
    elif kind == "c":
        dtype = np.complex128
    else:
        raise TypeError(f"A must be a numeric array, not an array of dtype {a.dtype}")
    if a.ndim != 2:
        return a
    with np.errstate(over="ignore"):
        a = np.asarray(a, dtype=dtype, order="F")
    if not a.flags.aligned:
        a = a.copy(order="F")
    return a


def _as_bound(bound: Any) -> float:
    if isinstance(bound, numbers.Real):
        return float(bound)
    if isinstance(bound, np.ndarray) and bound.ndim == 0 and bound.dtype.kind in "biuf":
        return float(bound)
    raise TypeError(f"bound must be a real number or None, not {type(bound).__name__}")


def _as_sizes(sizes: npt.ArrayLike) -> npt.NDArray[np.float64]:
    s = np.asarray(sizes)
    if s.dtype.kind not in "biuf":
        raise TypeError(f"sizes must be real numbers, not an array of dtype {s.dtype}")
    # Beyond the doubles: an infinity, which the module refuses.
    with np.errstate(over="ignore"):
        s = np.ascontiguousarray(s, dtype=np.float64).reshape(-1)
    if not s.flags.aligned:
        s = s.copy()
    return s


# The bound and the sizes exclude each other: the automatic mode takes a
# bound, the prescribed mode (sizes) none.
@overload
def block_diagonalize(
    A: npt.ArrayLike, bound: Optional[_Bound] = None, *, sizes: None = None
) -> BlockDiagonalization: ...


@overload
def block_diagonalize(
    A: npt.ArrayLike, bound: None = None, *, sizes: npt.ArrayLike
) -> BlockDiagonalization: ...


def block_diagonalize(
    A: npt.ArrayLike,
    bound: Optional[_Bound] = None,
    *,
    sizes: Optional[npt.ArrayLike] = None,
    progress: Optional[Callable[[str, float], Any]] = None,
) -> BlockDiagonalization:
    """Block-diagonalize a square matrix by a similarity transformation.

    Call forms::

        T, B, blocks = block_diagonalize(A)             # automatic mode, bound 2**26
        T, B, blocks = block_diagonalize(A, bound)      # automatic mode, your bound
        T, B, blocks = block_diagonalize(A, sizes=s)    # prescribed block sizes

    Computes a nonsingular T and the block-diagonal B = T⁻¹·A·T.

    Automatic mode (real or complex A): for real A, LAPACK dgees brings A
    to real Schur form, and SLICOT mb03rd splits that form into as many
    diagonal blocks as it can while every elementary step of the split
    stays under the bound: a block is split off only when each elementary
    piece of that step's Sylvester solution has magnitude at most
    sqrt(bound). The bound limits each step, not the condition number of T,
    which can be far larger (check numpy.linalg.cond(T) when it matters).
    The default bound (``bound=None``) is 1/sqrt(eps) = 2**26 = 67108864; a
    bound below 1 is an error, and inf, like nan, sets no limit at all.
    Complex A (complex64 or complex128) is brought to complex Schur form by
    zgees and split the same way, with the decisions of SLICOT's MB03RZ,
    into upper triangular blocks; a real matrix given as complex may then
    split a conjugate pair that the real mode keeps in one 2×2 block into
    two 1×1 blocks.

    Prescribed mode (``sizes=``, real or complex A): A must already be quasi
    upper triangular (upper triangular when complex), and ``sizes`` lists the
    orders of the diagonal blocks from the top left down. The first size is
    not read: the first block takes whatever the other sizes leave.
    Fractional sizes are truncated toward zero and zero sizes are skipped.
    This mode takes no bound: giving both is a TypeError.

    Parameters
    ----------
    A : array_like
        A square matrix with finite entries; anything numpy.asarray accepts.
        Integer, boolean and float data are computed in float64, complex
        data in complex128. A that is not numeric (strings, objects) raises
        TypeError; A that is not 2-D or not square raises InputError
        "A must be a square matrix of doubles".
    bound : float, optional
        The bound on each step of the split, whose elementary pieces stay
        at most sqrt(bound) in magnitude (automatic mode); not a bound on
        the condition number of T. A real number, a NumPy real scalar or a
        0-d array; a longdouble beyond the doubles reads as inf.
    sizes : array_like of real numbers, optional
        The block sizes; selects the prescribed mode. Any shape, read in
        the order of numpy.ravel.
    progress : callable, optional
        Called as ``progress(stage, fraction)`` for each of the module's
        progress reports, on the calling thread while the call runs (within
        about 50 ms of the report), in order: ``stage`` is "Schur form",
        "split" (automatic mode) or "decoupling" (prescribed mode), and
        ``fraction`` the part of it done, 0.0 at its start and 1.0 at its
        end. An exception it raises ends the call and reaches the caller.

    Returns
    -------
    BlockDiagonalization
        A named tuple ``(T, B, blocks)``. T and B are new n×n arrays in
        Fortran order, float64 for real A and complex128 for complex A
        (complex even when every imaginary part is zero). ``blocks`` is a
        new 1-D float64 array: in the automatic mode the orders of B's
        diagonal blocks from the top left down (whole numbers that add up
        to n); in the prescribed mode the given sizes unchanged, the first
        and any fractional ones included. ``blocks.astype(int)`` gives
        integers for slicing.

    Raises
    ------
    InputError (also ValueError), with ``identifier`` and the message:
        velmar:OutputArguments  A must be a square matrix of doubles
        velmar:OutputArguments  A is too large
        velmar:OutputArguments  All matrices must have finite entries
        velmar:OutputArguments  A must be quasi upper triangular when block sizes are specified.
        velmar:SizeMismatch     Specified block sizes not consistent with shape of A.
                                (also for negative sizes, or sizes adding up to more than n)
        velmar:InputArguments   Upper bound on condition number must be greater than one.
    NumericalError (also numpy.linalg.LinAlgError):
        velmar:UnexpectedFailure  Schur decomposition of A matrix failed
        velmar:UnexpectedFailure  Transformation overflowed while decoupling the blocks.
        velmar:UnexpectedFailure  Block-diagonal form overflowed: B cannot be represented.
        velmar:UnexpectedFailure  Reduction to block-diagonal form failed.
                                  (a fault of velmar's own: no input is known to cause it)
    OutOfMemoryError (also MemoryError):
        velmar:OutOfMemory      Out of memory.
    TypeError
        A, bound or sizes of a type that cannot be numeric, or both bound
        and sizes given.

    All velmar errors derive from VelmarError.

    Warns
    -----
    InaccurateResultWarning (a RuntimeWarning), identifier velmar:InaccurateResult:
        "Some blocks have common or very close eigenvalues. Results may be
        inaccurate." Once for each such block, through warnings.warn; the
        results are still returned.

    KeyboardInterrupt
        Ctrl-C during a call on a matrix of order 128 or more (or with
        ``progress``): raised within about 0.3 s (the host looks for the
        signal every 50 ms, then gives the work 0.25 s to reach its next
        report); the work stops at its next report on a thread of its own,
        which frees its memory when it ends.

    Notes
    -----
    The GIL is released while the module computes, and calls from several
    threads at once are safe. Ctrl-C stops a call (KeyboardInterrupt): the
    call runs on a worker thread with its own copy of A while the calling
    thread waits, so the exception comes within a fraction of a second,
    whatever step the work is in; that step (a LAPACK routine such as the Schur factorization cannot
    be stopped midway) runs on to its end in the background, then the work
    stops and frees everything it held.

    Example
    -------
    >>> import numpy as np, velmar
    >>> A = np.array([[4.0, 1.0, 0.0], [0.0, 1.0, 2.0], [0.0, -2.0, 1.0]])
    >>> T, B, blocks = velmar.block_diagonalize(A)
    >>> blocks
    array([1., 2.])
    """
    if sizes is not None and bound is not None:
        raise TypeError(
            "block_diagonalize() takes a bound or sizes, not both: "
            "the prescribed mode (sizes) has no bound"
        )
    a = _as_matrix(A)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    if sizes is not None:
        result = _velmar.call(a, None, _as_sizes(sizes), progress)
    else:
        result = _velmar.call(a, None if bound is None else _as_bound(bound), None, progress)
    T, B, blocks, raised, failure = result
    _report(raised, failure, stacklevel=3)
    # The host hands back all three results whenever the call succeeded.
    assert T is not None and B is not None and blocks is not None
    return BlockDiagonalization(T, B, blocks)


# What users do with the result (velmar/_analysis.py, velmar/_picture.py).
from ._analysis import (ConditionLimit, Conditioning, ModalCoordinates, Separation,  # noqa: E402
                        block_eigenvalues, conditioning, limit_condition, modal_coordinates,
                        order_blocks, split_by_region)
from ._picture import picture  # noqa: E402
