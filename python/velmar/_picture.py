"""The picture of a block diagonalization: the eigenvalues in the complex
plane, coloured by block, beside log10|B| with the blocks outlined. The
Octave package's velmar_picture and the command's --plot draw the same.

Matplotlib (Debian: python3-matplotlib) is imported only when picture() is
called, so the rest of the package does not need it.
"""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._analysis import _square, block_eigenvalues, partition

# The colours of the blocks, in turn (the colour-blind-safe palette of
# Paul Tol, which the command's SVG uses too).
PALETTE = ["#4477AA", "#EE6677", "#228833", "#CCBB44", "#66CCEE", "#AA3377", "#BBBBBB"]


def block_colour(k: int) -> str:
    """The colour of block k (0-based)."""
    return PALETTE[k % len(PALETTE)]


def log_magnitude(B: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """log10|B|, NaN at the exact zeros (which the image leaves blank)."""
    magnitude = np.abs(B)
    logs: npt.NDArray[np.float64] = np.full(magnitude.shape, np.nan)
    np.log10(magnitude, out=logs, where=magnitude > 0)
    return logs


def picture(result: Any, axes: Optional[Sequence[Any]] = None,
            blocks: Optional[npt.ArrayLike] = None) -> Tuple[Any, Any]:
    """Draw a block diagonalization: the spectrum by block, and log10|B|.

    ``result`` is a BlockDiagonalization (or anything with ``B`` and
    ``blocks``), or B itself with ``blocks=`` given. On the left panel each
    block's eigenvalues (see block_eigenvalues) are one scatter group in
    the complex plane, in the block's colour, labelled "block k"; on the
    right panel log10|B| is an image with exact zeros left blank and each
    diagonal block outlined in its colour.

    ``axes``: two Matplotlib Axes to draw on; by default a new figure with
    two panels. Returns the two Axes. Needs Matplotlib (imported only here).
    """
    if blocks is None:
        B, listed = result.B, result.blocks
    else:
        B, listed = result, blocks
    b = _square(B, "B")
    n = b.shape[0]
    sizes = partition(n, listed)
    values: List[npt.NDArray[np.complex128]] = block_eigenvalues(b, listed)
    starts = [int(s) for s in np.cumsum([0] + sizes[:-1])] if sizes else []
    if axes is None:
        import matplotlib.pyplot as plt  # type: ignore[import]

        figure, pair = plt.subplots(1, 2, figsize=(10.0, 4.4))
        spectrum, pattern = pair[0], pair[1]
        figure.suptitle(f"velmar: {len(sizes)} blocks of a {n}-by-{n} matrix")
    else:
        if len(axes) != 2:
            raise ValueError("axes must be two Matplotlib Axes: the spectrum and log10|B|")
        spectrum, pattern = axes[0], axes[1]

    from matplotlib.patches import Rectangle  # type: ignore[import]

    for k, v in enumerate(values):
        spectrum.scatter(v.real, v.imag, s=28, color=block_colour(k), label=f"block {k + 1}",
                         edgecolors="black", linewidths=0.4, zorder=3)
    spectrum.axhline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.axvline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.set_xlabel("real part")
    spectrum.set_ylabel("imaginary part")
    spectrum.set_title("Eigenvalues by block")
    if 0 < len(values) <= 12:
        spectrum.legend(fontsize="small", loc="best")

    image = pattern.imshow(log_magnitude(b), cmap="viridis", interpolation="nearest",
                           extent=(0.5, n + 0.5, n + 0.5, 0.5))
    for k, (s, r) in enumerate(zip(starts, sizes)):
        pattern.add_patch(Rectangle((s + 0.5, s + 0.5), r, r, fill=False,
                                    edgecolor=block_colour(k), linewidth=1.2))
    pattern.set_title("log10 |B|, blocks outlined")
    pattern.set_xlim(0.5, n + 0.5)
    pattern.set_ylim(n + 0.5, 0.5)
    if n:
        pattern.figure.colorbar(image, ax=pattern, shrink=0.85)
    return spectrum, pattern
