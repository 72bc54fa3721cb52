# The compiled host of the velmar package; use velmar.block_diagonalize.
from typing import Any, Callable, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

def call(
    a: npt.NDArray[Any],
    bound: Optional[float],
    sizes: Optional[npt.NDArray[np.float64]],
    progress: Optional[Callable[[str, float], Any]] = ...,
    worker: Optional[bool] = ...,
) -> Tuple[
    Optional[npt.NDArray[Any]],
    Optional[npt.NDArray[Any]],
    Optional[npt.NDArray[np.float64]],
    List[Tuple[str, str]],
    Optional[Tuple[str, str]],
]: ...
def last_module_peak_bytes() -> int: ...
def running_workers() -> int: ...

# The analysis of a result (velmar/_analysis.py): each returns (value,
# warnings, failure) as call does.
_Outcome = Tuple[Any, List[Tuple[str, str]], Optional[Tuple[str, str]]]

def partition(n: int, blocks: npt.NDArray[np.float64]) -> _Outcome: ...
def probe_signs(n: int) -> npt.NDArray[np.float64]: ...
def block_eigenvalues(b: npt.NDArray[Any], blocks: npt.NDArray[np.float64]) -> _Outcome: ...
def picture_data(b: npt.NDArray[Any], blocks: npt.NDArray[np.float64]) -> _Outcome: ...
def conditioning(t: npt.NDArray[Any], blocks: npt.NDArray[np.float64]) -> _Outcome: ...
def order_blocks(
    t: npt.NDArray[Any],
    b: npt.NDArray[Any],
    blocks: npt.NDArray[np.float64],
    key: Any,
    descending: bool,
) -> _Outcome: ...
def limit_condition(a: npt.NDArray[Any], target: float) -> _Outcome: ...
def split_by_region(a: npt.NDArray[Any], region: Any) -> _Outcome: ...
def modal_coordinates(
    a: npt.NDArray[Any],
    b: npt.NDArray[Any],
    c: npt.NDArray[Any],
    split: str,
    bound: Optional[float],
    target: float,
    sizes: npt.NDArray[np.float64],
    key: Any,
    descending: bool,
) -> _Outcome: ...
