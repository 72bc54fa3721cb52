"""The picture of a block diagonalization: the eigenvalues in the complex
plane, a hollow marker shape and a colour per block, beside log10|B| with
the blocks outlined. What is drawn where comes from the analysis core's
picture data (analysis/analysis.h, picture_data()), which the Octave
package's velmar_picture and the command's --plot draw too: the unit of
the axes and the positions in it, the axis ranges, the groups of
coincident eigenvalues, the cells of |B| and their colour range, the row
and column ticks, the title and the note. This file only draws it.

Matplotlib (Debian: python3-matplotlib) is imported only when picture() is
called, so the rest of the package does not need it.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import _velmar
from ._analysis import _blocks, _finish, _square

# The colours of the blocks, in turn (the colour-blind-safe palette of
# Paul Tol, which the command's SVG uses too).
PALETTE = ["#4477AA", "#EE6677", "#228833", "#CCBB44", "#66CCEE", "#AA3377", "#BBBBBB"]

# The marker shapes of the blocks, in turn: circle, square, diamond,
# triangle up, triangle down, cross. Six shapes against seven colours, so
# that no two of the first 42 blocks look alike; drawn hollow, markers of
# different shapes at one point stay visible one inside the other.
SHAPES = ["o", "s", "D", "^", "v", "x"]


def block_colour(k: int) -> str:
    """The colour of block k (0-based)."""
    return PALETTE[k % len(PALETTE)]


def block_shape(k: int) -> str:
    """The Matplotlib marker of block k (0-based)."""
    return SHAPES[k % len(SHAPES)]


def picture_data(B: npt.ArrayLike, blocks: npt.ArrayLike) -> Dict[str, Any]:
    """The core's picture data of B with its blocks, as a dict: sizes,
    values, unit_exponent, x and y (the positions in units of
    10**unit_exponent, NaN where an eigenvalue is not finite), real_range
    and imag_range, not_finite, note, coincident ((x, y, members) per
    group), title, ticks, cells (log10 of the largest |entry| per cell,
    NaN where all are zero) and log10_range (the colour range)."""
    data: Dict[str, Any] = _finish(_velmar.picture_data(_square(B, "B"), _blocks(blocks)))
    return data


def picture(result: Any, axes: Optional[Sequence[Any]] = None,
            blocks: Optional[npt.ArrayLike] = None) -> Tuple[Any, Any]:
    """Draw a block diagonalization: the spectrum by block, and log10|B|.

    ``result`` is a BlockDiagonalization (or anything with ``B`` and
    ``blocks``), or B itself; ``blocks=`` gives the block list to draw B
    (or the result's B) with. A list that does not describe B's blocks
    raises InputError velmar:SizeMismatch, as block_eigenvalues does.

    On the left panel each block's eigenvalues (see block_eigenvalues) are
    one scatter group of hollow markers, in the block's colour and marker
    shape, labelled "block k"; eigenvalues that fall on one point of the
    picture (within 1/200 of both axis ranges) get a ring, labelled
    "coincident", and their count. Very large or very small eigenvalues
    are drawn in units of a power of ten, shown in the axis labels;
    eigenvalues that are not finite are counted in a note, not drawn. On
    the right panel log10|B| is an image, cell by cell (a B of order above
    128 in 128×128 cells, each showing its largest entry), with exact zeros
    left blank, each diagonal block outlined in its colour and integer row
    and column ticks. An empty B gives empty panels. The rules of what is
    drawn where are the analysis core's, the same for the command's
    --plot and Octave's velmar_picture: see picture_data().

    ``axes``: two Matplotlib Axes to draw on; by default a new figure with
    two panels and a title. Returns the two Axes. Needs Matplotlib
    (imported only here).
    """
    if blocks is None:
        B, listed = result.B, result.blocks
    else:
        B, listed = getattr(result, "B", result), blocks
    d = picture_data(B, listed)
    sizes = d["sizes"]
    n = sum(sizes)
    starts = [int(s) for s in np.cumsum([0] + sizes[:-1])] if sizes else []
    if axes is None:
        import matplotlib.pyplot as plt  # type: ignore[import]

        figure, pair = plt.subplots(1, 2, figsize=(10.0, 4.4), layout="constrained")
        spectrum, pattern = pair[0], pair[1]
        figure.suptitle(d["title"])
    else:
        if len(axes) != 2:
            raise ValueError("axes must be two Matplotlib Axes: the spectrum and log10|B|")
        spectrum, pattern = axes[0], axes[1]

    from matplotlib.patches import Rectangle  # type: ignore[import]

    # ---- The spectrum ----
    x, y = d["x"], d["y"]
    for k, (s, r) in enumerate(zip(starts, sizes)):
        xs, ys = x[s:s + r], y[s:s + r]
        shown = ~np.isnan(xs)  # not finite: not drawn
        # Hollow: an outline in the block's colour (the cross is all outline).
        colours = {"color": block_colour(k)} if block_shape(k) == "x" else \
            {"facecolors": "none", "edgecolors": block_colour(k)}
        spectrum.scatter(xs[shown], ys[shown], s=40, marker=block_shape(k), linewidths=1.4,
                         label=f"block {k + 1}", zorder=3, **colours)
    groups = d["coincident"]
    if groups:
        centres = np.array([[gx, gy] for gx, gy, _ in groups])
        spectrum.scatter(centres[:, 0], centres[:, 1], s=260, marker="o", facecolors="none",
                         edgecolors="black", linewidths=0.8, label="coincident", zorder=4)
        for (cx, cy, members) in groups:
            spectrum.annotate(f"\u00d7{len(members)}", (cx, cy), xytext=(7, 7),
                              textcoords="offset points", fontsize="small")
    if d["not_finite"]:
        spectrum.text(0.02, 0.03, d["note"], transform=spectrum.transAxes, fontsize="small")
    elif d["note"]:
        spectrum.text(0.5, 0.5, d["note"], transform=spectrum.transAxes,
                      ha="center", va="center", color="0.4")
    spectrum.axhline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.axvline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.set_xlim(*d["real_range"])
    spectrum.set_ylim(*d["imag_range"])
    e = d["unit_exponent"]
    unit = f" ($\\times 10^{{{e}}}$)" if e else ""
    spectrum.set_xlabel("real part" + unit)
    spectrum.set_ylabel("imaginary part" + unit)
    spectrum.set_title("Eigenvalues by block")
    if 0 < len(sizes) <= 12:
        # Outside the panel, clear of the markers.
        spectrum.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0),
                        borderaxespad=0.0)

    # ---- log10 |B| ----
    if n:
        # The data's cells, each over n/cells rows and columns.
        low, high = d["log10_range"]
        image = pattern.imshow(d["cells"], cmap="viridis", interpolation="nearest", vmin=low,
                               vmax=high, extent=(0.5, n + 0.5, n + 0.5, 0.5))
        pattern.figure.colorbar(image, ax=pattern, shrink=0.85)
    for k, (s, r) in enumerate(zip(starts, sizes)):
        pattern.add_patch(Rectangle((s + 0.5, s + 0.5), r, r, fill=False,
                                    edgecolor=block_colour(k), linewidth=1.2))
    pattern.set_title("log10 |B|, blocks outlined")
    pattern.set_xlim(0.5, max(n, 1) + 0.5)
    pattern.set_ylim(max(n, 1) + 0.5, 0.5)
    pattern.set_xticks(d["ticks"])
    pattern.set_yticks(d["ticks"])
    pattern.set_aspect("equal")
    return spectrum, pattern
