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
