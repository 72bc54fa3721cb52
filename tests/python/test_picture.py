"""velmar.picture draws the analysis core's picture data (one group of
hollow markers per block at the data's positions, a ring per coincident
group, log10|B| as the data's cells with blank zeros, one outline per
block, the data's ticks, title and note), on new and on given axes, with
Matplotlib's conventions (hollow markers, warnings, the unit in the axis
labels), its errors, and that Matplotlib renders it. The rules of the data
are tested once, in the core's tests (tests/analysis)."""

import os
import warnings

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

import velmar  # noqa: E402
from velmar._picture import block_colour, picture_data  # noqa: E402


def example():
    A = np.array([[-5.0, -1, 9, 5, -5, -6], [-9, 3, 9, 5, -5, -6], [-4, -3, 8, 7, -5, -6],
                  [-5, 0, 5, 8, -5, -6], [-2, -2, 2, 7, -3, -5], [-5, 0, 5, 6, -5, -4]])
    return velmar.block_diagonalize(A)


def block_groups(spectrum):
    return [c for c in spectrum.collections if c.get_label().startswith("block ")]


def rings(spectrum):
    return [c for c in spectrum.collections if c.get_label() == "coincident"]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_one_group_per_block_at_its_eigenvalues(tmp_path):
    result = example()
    spectrum, pattern = velmar.picture(result)
    assert spectrum.figure._suptitle.get_text() == "velmar: 4 blocks of a 6-by-6 matrix"
    values = result.block_eigenvalues()
    groups = block_groups(spectrum)
    assert len(groups) == len(values)
    shapes = []
    for k, (group, v) in enumerate(zip(groups, values)):
        assert group.get_label() == f"block {k + 1}"
        assert np.array_equal(group.get_offsets(), np.column_stack([v.real, v.imag]))
        # Hollow, edged in the block's colour.
        assert len(group.get_facecolor()) == 0
        assert matplotlib.colors.to_hex(group.get_edgecolor()[0]) == block_colour(k).lower()
        shapes.append(group.get_paths()[0].vertices)
    assert all(not np.array_equal(shapes[i], shapes[j])
               for i in range(len(shapes)) for j in range(i + 1, len(shapes)))
    # The double eigenvalue 2 of the last block, split by rounding into
    # 2 +- 1e-8i, is one point of the picture: one ring, "x2".
    ring = rings(spectrum)
    assert len(ring) == 1
    assert np.allclose(ring[0].get_offsets(), [[2.0, 0.0]], rtol=0, atol=1e-7)
    assert [t.get_text() for t in spectrum.texts] == ["\u00d72"]
    everything = np.concatenate(values)
    x0, x1 = spectrum.get_xlim()
    y0, y1 = spectrum.get_ylim()
    assert x0 < everything.real.min() and everything.real.max() < x1
    assert y0 < everything.imag.min() and everything.imag.max() < y1

    image = pattern.images[0]
    magnitude = np.abs(result.B)
    data = image.get_array()
    assert np.array_equal(np.isnan(data), magnitude == 0)
    assert np.allclose(data[magnitude > 0], np.log10(magnitude[magnitude > 0]), rtol=0,
                       atol=1e-15)
    assert image.get_interpolation() == "nearest"
    outlines = [p for p in pattern.patches if isinstance(p, Rectangle)]
    sizes = result.blocks.astype(int)
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    assert [(p.get_x(), p.get_width()) for p in outlines] == \
        [(s + 0.5, r) for s, r in zip(starts, sizes)]
    data = picture_data(result.B, result.blocks)
    assert list(pattern.get_xticks()) == data["ticks"] == [1, 2, 3, 4, 5, 6]
    assert list(pattern.get_yticks()) == data["ticks"]
    assert (spectrum.get_xlim(), spectrum.get_ylim()) == (data["real_range"], data["imag_range"])
    path = tmp_path / "picture.png"
    spectrum.figure.savefig(path, dpi=80)
    assert path.stat().st_size > 5000
    if os.environ.get("VELMAR_PICTURE_DIR"):  # keep a copy to look at
        spectrum.figure.savefig(os.path.join(os.environ["VELMAR_PICTURE_DIR"], "python.png"))


def test_a_ring_per_coincident_group():
    # -1 +- 2i | a double eigenvalue 2 in one block | the close poles -5 and -5.001.
    B = np.diag([-1.0, -1, 2, 2, -5, -5.001])
    B[0, 1], B[1, 0], B[2, 3] = 1.0, -4.0, 1.0
    spectrum, _ = velmar.picture(B, blocks=[2, 2, 1, 1])
    groups = picture_data(B, [2, 2, 1, 1])["coincident"]
    assert len(groups) == 2
    ring = rings(spectrum)
    assert len(ring) == 1
    assert np.array_equal(ring[0].get_offsets(), [[x, y] for x, y, _ in groups])
    assert [t.get_text() for t in spectrum.texts] == [f"\u00d7{len(m)}" for _, _, m in groups]
    assert [len(g.get_offsets()) for g in block_groups(spectrum)] == [2, 2, 1, 1]
    labels = [t.get_text() for t in spectrum.get_legend().get_texts()]
    assert labels == ["block 1", "block 2", "block 3", "block 4", "coincident"]


@pytest.mark.parametrize("B, blocks", [
    ([[1e308, 1e308], [-1e308, 1e308]], [2]),
    ([[3e-310, 0], [0, 5e-324]], [1, 1]),
    ([[9999.0, 0], [0, 0.01]], [1, 1]),
])
def test_positions_and_unit_of_the_data(B, blocks):
    # Drawn in the data's unit without a Matplotlib warning, the unit in
    # the axis labels.
    B = np.array(B)
    data = picture_data(B, blocks)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spectrum, pattern = velmar.picture(B, blocks=blocks)
        spectrum.figure.canvas.draw()
    drawn = np.concatenate([g.get_offsets() for g in block_groups(spectrum)])
    assert np.array_equal(drawn, np.column_stack([data["x"], data["y"]]))
    assert (spectrum.get_xlim(), spectrum.get_ylim()) == (data["real_range"], data["imag_range"])
    e = data["unit_exponent"]
    for label in (spectrum.get_xlabel(), spectrum.get_ylabel()):
        assert label.endswith(f" ($\\times 10^{{{e}}}$)") if e else "10^" not in label


def test_what_is_not_finite_is_left_out(monkeypatch):
    # No finite B gives the core an eigenvalue that is not finite: the
    # data is edited on its way to the drawing.
    import velmar._picture as drawing

    def edited(B, blocks):
        data = picture_data(B, blocks)
        data["x"][0] = data["y"][0] = np.nan
        data["not_finite"], data["note"] = 1, "1 eigenvalue not finite: not drawn"
        return data

    monkeypatch.setattr(drawing, "picture_data", edited)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spectrum, _ = velmar.picture(np.diag([3.0, -5.0]), blocks=[1, 1])
        spectrum.figure.canvas.draw()
    assert [len(g.get_offsets()) for g in block_groups(spectrum)] == [0, 1]
    assert [t.get_text() for t in spectrum.texts] == ["1 eigenvalue not finite: not drawn"]


def test_large_matrices_are_drawn_in_the_datas_cells():
    B = np.arange(300.0 * 300).reshape(300, 300) % 17 - 8
    data = picture_data(B, [300])
    _, pattern = velmar.picture(B, blocks=[300])
    image = pattern.images[0]
    assert image.get_array().shape == (128, 128)
    assert np.array_equal(image.get_array().filled(np.nan), data["cells"], equal_nan=True)
    assert tuple(image.get_extent()) == (0.5, 300.5, 300.5, 0.5)
    assert image.get_clim() == data["log10_range"]
    assert list(pattern.get_xticks()) == data["ticks"]


def test_empty_matrix_gives_empty_panels():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spectrum, pattern = velmar.picture(np.zeros((0, 0)), blocks=[])
        spectrum.figure.canvas.draw()
    assert spectrum.figure._suptitle.get_text() == "velmar: 0 blocks of a 0-by-0 matrix"
    assert block_groups(spectrum) == []
    assert len(pattern.images) == 0 and len(pattern.patches) == 0
    assert [t.get_text() for t in spectrum.texts] == ["no eigenvalues"]
    assert list(pattern.get_xticks()) == []


def test_block_lists_and_axes():
    result = example()
    # A result with blocks= draws its B with that list; one that does not
    # describe B's blocks is velmar's SizeMismatch, as block_eigenvalues says.
    spectrum, _ = velmar.picture(result, blocks=[0, 6])
    assert len(block_groups(spectrum)) == 1
    with pytest.raises(velmar.InputError) as error:
        velmar.picture(result, blocks=[1, 7])
    assert error.value.identifier == "velmar:SizeMismatch"
    figure, axes = plt.subplots(1, 2)
    B = np.diag([1.0, 2.0, 3.0])
    drawn = velmar.picture(B, axes, blocks=[0, 1, 2])
    assert drawn == (axes[0], axes[1])
    assert len(block_groups(axes[0])) == 2
    with pytest.raises(ValueError):
        velmar.picture(B, [axes[0]], blocks=[3])


def test_every_block_drawn_in_its_colour_and_shape():
    # Seven blocks: all six shapes (the cross is all outline), then the
    # first shape again in the seventh colour.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        spectrum, _ = velmar.picture(np.diag(np.arange(1.0, 8.0)), blocks=[0] + [1] * 7)
    groups = block_groups(spectrum)
    assert len(groups) == 7
    for k, group in enumerate(groups):
        assert matplotlib.colors.to_hex(group.get_edgecolor()[0]) == block_colour(k).lower()
    assert all(len(g.get_facecolor()) == 0 for g in groups[:5] + groups[6:])
    shapes = [g.get_paths()[0].vertices for g in groups]
    assert all(not np.array_equal(shapes[i], shapes[j])
               for i in range(6) for j in range(i + 1, 6))
    assert np.array_equal(shapes[6], shapes[0]) and block_colour(6) != block_colour(0)
