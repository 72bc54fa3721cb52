"""The picture of a block diagonalization: the eigenvalues in the complex
plane, a hollow marker shape and a colour per block, beside log10|B| with
the blocks outlined. The Octave package's velmar_picture and the command's
--plot draw the same, by the same rules: colours and shapes, axis ranges,
the unit of the axes, the rings around coincident eigenvalues, the row and
column ticks, the title.

Matplotlib (Debian: python3-matplotlib) is imported only when picture() is
called, so the rest of the package does not need it.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._analysis import _square, block_eigenvalues, partition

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


def article(n: int) -> str:
    """"a" or "an" before the number n as it is read aloud: an 8, an 11,
    an 18, an 80, an 800, an 8000, an 11000; a 1, a 100."""
    n = abs(int(n))
    while n >= 1000:  # read aloud, a number starts with its leading group
        n //= 1000
    return "an" if n in (8, 11, 18) or 80 <= n <= 89 or n // 100 == 8 else "a"


def picture_title(blocks: int, n: int) -> str:
    """"velmar: 5 blocks of an 8-by-8 matrix" ("1 block", "0 blocks")."""
    noun = "block" if blocks == 1 else "blocks"
    return f"velmar: {blocks} {noun} of {article(n)} {n}-by-{n} matrix"


def index_ticks(n: int) -> List[int]:
    """The row and column ticks of an n×n B: the multiples of the smallest
    step among 1, 2, 5, 10, 20, 50, ... that leaves at most eight in 1..n."""
    power = 1
    while True:
        for m in (1, 2, 5):
            if n // (m * power) <= 8:
                step = m * power
                return list(range(step, n + 1, step))
        power *= 10


def log_magnitude(B: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """log10|B|, NaN at the exact zeros (which the image leaves blank)."""
    magnitude = np.abs(B)
    logs: npt.NDArray[np.float64] = np.full(magnitude.shape, np.nan)
    np.log10(magnitude, out=logs, where=magnitude > 0)
    return logs


def unit_exponent(largest: float) -> int:
    """The exponent e of the unit 10**e of the spectrum's axes, for the
    largest |real or imaginary part|: 0 unless that is at least 1e4 or
    below 1e-2, so that ranges and coordinates stay finite."""
    if largest > 0 and (largest >= 1e4 or largest < 1e-2):
        return math.floor(math.log10(largest))
    return 0


def in_units(x: npt.NDArray[np.float64], e: int) -> npt.NDArray[np.float64]:
    """x / 10**e, in two factors that are representable for any exponent
    of a double's magnitude (10**-e itself can overflow or underflow)."""
    a = int(-e / 2)
    return x * 10.0 ** a * 10.0 ** (-e - a)


def spectrum_limits(re: npt.NDArray[np.float64],
                    im: npt.NDArray[np.float64]) -> Tuple[float, float, float, float]:
    """The axis ranges of the spectrum: the points with a margin of 8% of
    the largest of their spans and their largest |part| (1 when that is
    zero), as (re_lo, re_hi, im_lo, im_hi)."""
    if re.size == 0:
        lo_re = hi_re = lo_im = hi_im = 0.0
    else:
        lo_re, hi_re = float(re.min()), float(re.max())
        lo_im, hi_im = float(im.min()), float(im.max())
    extent = max(hi_re - lo_re, hi_im - lo_im, abs(lo_re), abs(hi_re), abs(lo_im), abs(hi_im))
    pad = 0.08 * extent
    if not (pad > 0 and math.isfinite(pad)):
        pad = 1.0
    return lo_re - pad, hi_re + pad, lo_im - pad, hi_im + pad


def coincident(re: npt.NDArray[np.float64], im: npt.NDArray[np.float64], dx: float,
               dy: float) -> List[List[int]]:
    """The groups of points within (dx, dy) of one another by chains of
    such neighbours, as lists of indices: only groups of two or more.
    Equal points are merged first, so that a multiple eigenvalue costs one."""
    if re.size == 0:
        return []
    points, which = np.unique(np.column_stack([re, im]), axis=0, return_inverse=True)
    which = np.ravel(which)
    x, y = points[:, 0], points[:, 1]  # sorted by x
    parent = np.arange(x.size)

    def root(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = int(parent[i])
        return i

    ends = np.searchsorted(x, x + dx, side="right")
    for a in range(x.size):
        near = a + 1 + np.flatnonzero(np.abs(y[a + 1:ends[a]] - y[a]) <= dy)
        for b in near:
            parent[root(a)] = root(int(b))
    roots = np.array([root(i) for i in range(x.size)])[which]
    groups: Dict[int, List[int]] = {}
    for i, r in enumerate(roots):
        groups.setdefault(int(r), []).append(i)
    return [g for g in groups.values() if len(g) > 1]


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
    the right panel log10|B| is an image, cell by cell, with exact zeros
    left blank, each diagonal block outlined in its colour and integer row
    and column ticks. An empty B gives empty panels.

    ``axes``: two Matplotlib Axes to draw on; by default a new figure with
    two panels and a title. Returns the two Axes. Needs Matplotlib
    (imported only here).
    """
    if blocks is None:
        B, listed = result.B, result.blocks
    else:
        B, listed = getattr(result, "B", result), blocks
    b = _square(B, "B")
    n = b.shape[0]
    sizes = partition(n, listed)
    values: List[npt.NDArray[np.complex128]] = block_eigenvalues(b, listed)
    starts = [int(s) for s in np.cumsum([0] + sizes[:-1])] if sizes else []
    if axes is None:
        import matplotlib.pyplot as plt  # type: ignore[import]

        figure, pair = plt.subplots(1, 2, figsize=(10.0, 4.4), layout="constrained")
        spectrum, pattern = pair[0], pair[1]
        figure.suptitle(picture_title(len(sizes), n))
    else:
        if len(axes) != 2:
            raise ValueError("axes must be two Matplotlib Axes: the spectrum and log10|B|")
        spectrum, pattern = axes[0], axes[1]

    from matplotlib.patches import Rectangle  # type: ignore[import]

    # ---- The spectrum ----
    everything = np.concatenate(values) if values else np.empty(0, dtype=np.complex128)
    drawn = np.isfinite(everything)
    finite = everything[drawn]
    largest = float(np.max(np.abs(np.concatenate([finite.real, finite.imag])))) \
        if finite.size else 0.0
    e = unit_exponent(largest)
    re_lo, re_hi, im_lo, im_hi = spectrum_limits(in_units(finite.real, e),
                                                 in_units(finite.imag, e))
    for k, v in enumerate(values):
        shown = v[np.isfinite(v)]
        # Hollow: an outline in the block's colour (the cross is all outline).
        colours = {"color": block_colour(k)} if block_shape(k) == "x" else \
            {"facecolors": "none", "edgecolors": block_colour(k)}
        spectrum.scatter(in_units(shown.real, e), in_units(shown.imag, e), s=40,
                         marker=block_shape(k), linewidths=1.4, label=f"block {k + 1}",
                         zorder=3, **colours)
    x, y = in_units(finite.real, e), in_units(finite.imag, e)
    groups = coincident(x, y, (re_hi - re_lo) / 200, (im_hi - im_lo) / 200)
    if groups:
        centres = np.array([[x[g].mean(), y[g].mean()] for g in groups])
        spectrum.scatter(centres[:, 0], centres[:, 1], s=260, marker="o", facecolors="none",
                         edgecolors="black", linewidths=0.8, label="coincident", zorder=4)
        for (cx, cy), g in zip(centres, groups):
            spectrum.annotate(f"\u00d7{len(g)}", (cx, cy), xytext=(7, 7),
                              textcoords="offset points", fontsize="small")
    missing = int(everything.size - finite.size)
    if missing:
        spectrum.text(0.02, 0.03, f"{missing} eigenvalue{'s' if missing > 1 else ''} "
                      "not finite: not drawn", transform=spectrum.transAxes, fontsize="small")
    elif everything.size == 0:
        spectrum.text(0.5, 0.5, "no eigenvalues", transform=spectrum.transAxes,
                      ha="center", va="center", color="0.4")
    spectrum.axhline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.axvline(0.0, color="0.6", linewidth=0.6, zorder=1)
    spectrum.set_xlim(re_lo, re_hi)
    spectrum.set_ylim(im_lo, im_hi)
    unit = f" ($\\times 10^{{{e}}}$)" if e else ""
    spectrum.set_xlabel("real part" + unit)
    spectrum.set_ylabel("imaginary part" + unit)
    spectrum.set_title("Eigenvalues by block")
    if 0 < len(values) <= 12:
        # Outside the panel, clear of the markers.
        spectrum.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.02, 1.0),
                        borderaxespad=0.0)

    # ---- log10 |B| ----
    if n:
        logs = log_magnitude(b)
        shown_logs = logs[np.isfinite(logs)]
        low, high = (float(shown_logs.min()), float(shown_logs.max())) if shown_logs.size \
            else (0.0, 0.0)
        if high - low < 1e-12:  # one magnitude: a colour range of one decade
            high = low + 1.0
        image = pattern.imshow(logs, cmap="viridis", interpolation="nearest", vmin=low,
                               vmax=high, extent=(0.5, n + 0.5, n + 0.5, 0.5))
        pattern.figure.colorbar(image, ax=pattern, shrink=0.85)
    for k, (s, r) in enumerate(zip(starts, sizes)):
        pattern.add_patch(Rectangle((s + 0.5, s + 0.5), r, r, fill=False,
                                    edgecolor=block_colour(k), linewidth=1.2))
    pattern.set_title("log10 |B|, blocks outlined")
    pattern.set_xlim(0.5, max(n, 1) + 0.5)
    pattern.set_ylim(max(n, 1) + 0.5, 0.5)
    pattern.set_xticks(index_ticks(n))
    pattern.set_yticks(index_ticks(n))
    pattern.set_aspect("equal")
    return spectrum, pattern
