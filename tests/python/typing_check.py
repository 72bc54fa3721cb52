"""Calls that mypy --strict must accept or refuse, against the package's
type hints (checked by CTest's python_velmar_types, never run): every
documented call form type-checks, and a bound with sizes does not. Each
refused call carries an ignore comment for its error code, which
--strict's warn_unused_ignores reports should the call type-check."""

import numpy as np
import numpy.typing as npt

import velmar

A = np.eye(3)

automatic: velmar.BlockDiagonalization = velmar.block_diagonalize(A)
bounded = velmar.block_diagonalize(A, 1e3)
numpy_bound = velmar.block_diagonalize(A, np.float32(10.0))
array_bound = velmar.block_diagonalize(A, np.array(np.inf))
prescribed = velmar.block_diagonalize(A, sizes=[1, 2])
placeholder = velmar.block_diagonalize(A, None, sizes=np.array([1.0, 2.0]))
from_lists = velmar.block_diagonalize([[1.0, 2.0], [0.0, 3.0]], sizes=(1, 1))

T: npt.NDArray[np.generic] = automatic.T
blocks: npt.NDArray[np.float64] = prescribed.blocks
error: velmar.VelmarError = velmar.InputError("velmar:SizeMismatch", "message")
version: str = velmar.__version__

# The two modes exclude each other.
velmar.block_diagonalize(A, 10.0, sizes=[1, 2])  # type: ignore[call-overload]
velmar.block_diagonalize(A, bound=2.0, sizes=[1, 2])  # type: ignore[call-overload]
# A bound is a number, not text.
velmar.block_diagonalize(A, "10")  # type: ignore[call-overload]
