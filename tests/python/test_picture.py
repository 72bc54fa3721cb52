"""velmar.picture: what it draws (one scatter group per block at the block's
eigenvalues, log10|B| with blank zeros, one outline per block), on new and
on given axes, and that Matplotlib renders it."""

import os

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

import velmar  # noqa: E402
from velmar._picture import block_colour  # noqa: E402


def example():
    A = np.array([[-5.0, -1, 9, 5, -5, -6], [-9, 3, 9, 5, -5, -6], [-4, -3, 8, 7, -5, -6],
                  [-5, 0, 5, 8, -5, -6], [-2, -2, 2, 7, -3, -5], [-5, 0, 5, 6, -5, -4]])
    return velmar.block_diagonalize(A)


def test_one_group_per_block_at_its_eigenvalues(tmp_path):
    result = example()
    spectrum, pattern = velmar.picture(result)
    values = result.block_eigenvalues()
    groups = spectrum.collections
    assert len(groups) == len(values)
    for k, (group, v) in enumerate(zip(groups, values)):
        assert group.get_label() == f"block {k + 1}"
        assert np.array_equal(group.get_offsets(), np.column_stack([v.real, v.imag]))
        assert matplotlib.colors.to_hex(group.get_facecolor()[0]) == block_colour(k).lower()
    image = pattern.images[0].get_array()
    magnitude = np.abs(result.B)
    assert np.array_equal(np.isnan(image), magnitude == 0)
    assert np.allclose(image[magnitude > 0], np.log10(magnitude[magnitude > 0]), rtol=0,
                       atol=1e-15)
    outlines = [p for p in pattern.patches if isinstance(p, Rectangle)]
    sizes = result.blocks.astype(int)
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    assert [(p.get_x(), p.get_width()) for p in outlines] == \
        [(s + 0.5, r) for s, r in zip(starts, sizes)]
    path = tmp_path / "picture.png"
    spectrum.figure.savefig(path, dpi=80)
    assert path.stat().st_size > 5000
    if os.environ.get("VELMAR_PICTURE_DIR"):  # keep a copy to look at
        spectrum.figure.savefig(os.path.join(os.environ["VELMAR_PICTURE_DIR"], "python.png"))
    plt.close(spectrum.figure)


def test_given_axes_and_b_with_a_list():
    figure, axes = plt.subplots(1, 2)
    B = np.diag([1.0, 2.0, 3.0])
    drawn = velmar.picture(B, axes, blocks=[0, 1, 2])
    assert drawn == (axes[0], axes[1])
    assert len(axes[0].collections) == 2
    with pytest.raises(ValueError):
        velmar.picture(B, [axes[0]], blocks=[3])
    plt.close(figure)
