"""The analysis functions are a binding of the C++ analysis core, whose own
suite checks the figures against independent oracles. These tests check the
binding: that it hands over the core's figures bit for bit (against the
velmar command, the core's other host, and against fixed figures), that
every form of an argument reaches the core as the same matrix, that the
core's trials are the module's calls, and that errors, warnings and the
exceptions of a Python key or region follow the package's conventions."""

import math
import os
import re
import warnings

import numpy as np
import pytest

import velmar
from support import (COMMAND, THRESHOLD, outside_blocks, run_command, same,
                     similarity_residual)

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
WORKFLOW = os.path.join(PROJECT, "docs", "workflow")


def random_real(n, seed):
    return np.random.default_rng(seed).standard_normal((n, n))


def random_complex(n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))


# ---- The command's figures -----------------------------------------------------------------

def parity_inputs():
    return {
        "workflow 8x8": np.loadtxt(os.path.join(WORKFLOW, "A.txt")),
        "random 200": random_real(200, 0),
        "complex 40": random_complex(40, 5),
    }


needs_command = pytest.mark.skipif(COMMAND is None,
                                   reason="VELMAR_COMMAND (the velmar command of this build) not set")


@needs_command
@pytest.mark.parametrize("name", list(parity_inputs()))
def test_the_command_and_the_binding_give_the_same_bits(tmp_path, name):
    A = parity_inputs()[name]
    n = A.shape[0]

    def check(python, command):
        assert same(python.T, command["T"]) and same(python.B, command["B"])
        assert same(python.blocks, command["blocks"])
        values = velmar.block_eigenvalues(python.B, python.blocks)
        assert len(values) == len(command["eigenvalues"])
        assert all(same(v, w) for v, w in zip(values, command["eigenvalues"]))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velmar.InaccurateResultWarning)
        split, condition, bound = velmar.limit_condition(A, 1e3)
        command = run_command(tmp_path, A, "--limit-condition", "1e3")
        check(split, command)
        assert condition <= 1e3
        found = re.search(r"bound (\S+) from a search", command["mode"])
        if found:
            assert float(found.group(1)) == bound
        else:
            assert math.isnan(bound) and "no bound meets it" in command["mode"]

        separation, first = velmar.split_by_region(A, "left")
        check(separation, run_command(tmp_path, A, "--split-by-region", "left"))
        assert separation.blocks.tolist() == [first, n - first]

        ordered = velmar.block_diagonalize(A).order_blocks("real", descending=True)
        check(ordered, run_command(tmp_path, A, "--order", "real,descend"))

        rng = np.random.default_rng(1)
        B, C = rng.standard_normal((n, 2)), rng.standard_normal((3, n))
        modal = velmar.modal_coordinates(A, B, C, order="modulus")
        command = run_command(tmp_path, A, "--order", "modulus", model=(B, C))
        check(velmar.BlockDiagonalization(modal.T, modal.A, modal.blocks), command)
        assert same(modal.B, command["Bm"]) and same(modal.C, command["Cm"])


# ---- Fixed figures, and every form of an argument -------------------------------------------

def test_fixed_figures_of_the_core():
    # The probe signs: n×64, row i the signs of c_i·s_j; the documented first row.
    G = velmar._analysis.probe_signs(100)
    assert G.shape == (100, 64) and set(np.unique(G)) == {-1.0, 1.0}
    assert "".join("1" if x > 0 else "0" for x in G[0]) == \
        "0010000010001000100101110000010101110111111100010101111110111001"
    assert G.sum() == 102
    # The first two rows of G agree in 36 of the 64 columns, so block 1 of
    # this T gets sqrt(320 - 4·8) / 8 = 3/sqrt(2); block 2 sqrt(5) exactly.
    condition, norms = velmar.conditioning(np.array([[1.0, 2.0], [0.0, 1.0]]), [1, 1])
    assert condition == 9.0
    assert norms.dtype == np.float64 and norms.shape == (2,)
    assert abs(norms[0] - 3 / math.sqrt(2)) <= 2 * np.finfo(float).eps
    assert abs(norms[1] - math.sqrt(5)) <= 2 * np.finfo(float).eps
    # A 2×2 block with entries near the overflow threshold: 1e308 ± 1e308i.
    values = velmar.block_eigenvalues(np.array([[1e308, 1e308], [-1e308, 1e308]]), [2])
    assert same(values[0], np.array([1e308 + 1e308j, 1e308 - 1e308j]))


def test_every_form_of_an_argument_gives_the_same_bits():
    A = np.loadtxt(os.path.join(WORKFLOW, "A.txt"))
    result = velmar.block_diagonalize(A)
    T, B, blocks = result
    forms = [
        lambda M: np.ascontiguousarray(M),                 # C order
        lambda M: M.tolist(),                              # nested lists
        lambda M: np.asfortranarray(np.repeat(M, 2, axis=1))[:, ::2],  # strided
        lambda M: M.astype(">f8"),                         # big-endian
    ]
    reference = (velmar.conditioning(T, blocks), velmar.block_eigenvalues(B, blocks),
                 velmar.order_blocks(T, B, blocks, "modulus", True),
                 velmar.limit_condition(A, 1e3), velmar.split_by_region(A, "left"))
    for form in forms:
        got = (velmar.conditioning(form(T), list(blocks)),
               velmar.block_eigenvalues(form(B), blocks.astype(int)),
               velmar.order_blocks(form(T), form(B), blocks, "modulus", np.True_),
               velmar.limit_condition(form(A), np.float32(1e3)),
               velmar.split_by_region(form(A), "left"))
        assert got[0].condition == reference[0].condition
        assert same(got[0].projector_norms, reference[0].projector_norms)
        assert all(same(x, y) for x, y in zip(got[1], reference[1]))
        assert all(same(x, y) for x, y in zip(got[2], reference[2]))
        assert all(same(x, y) for x, y in zip(got[3].result, reference[3].result))
        assert got[3][1:] == reference[3][1:]
        assert all(same(x, y) for x, y in zip(got[4].result, reference[4].result))
    # Integer data is computed in float64, complex data in complex128.
    assert same(velmar.conditioning(np.eye(3, dtype=int), [1, 2]).projector_norms,
                velmar.conditioning(np.eye(3), [1, 2]).projector_norms)
    values = velmar.block_eigenvalues(np.array([[1 + 2j, 3], [0, -1j]], dtype=np.complex64), [1, 1])
    assert same(values[0], [1 + 2j]) and same(values[1], [-1j])


def test_results_are_fresh_fortran_arrays_of_the_input_kind():
    for A in (random_real(12, 2), random_complex(12, 3)):
        kind = A.dtype
        checks = [velmar.limit_condition(A, 1e4).result, velmar.split_by_region(A, "inside").result,
                  velmar.block_diagonalize(A).order_blocks("real")]
        for T, B, blocks in checks:
            assert T.dtype == B.dtype == kind and T.flags.f_contiguous and B.flags.f_contiguous
            assert T.flags.writeable and T.base is not A and blocks.dtype == np.float64
            assert similarity_residual(A, T, B) < THRESHOLD
            assert np.all(outside_blocks(B, blocks.astype(int)) == 0)
        m = velmar.modal_coordinates(A, np.ones((12, 2)), np.ones((1, 12)))
        assert m.A.dtype == m.B.dtype == m.C.dtype == m.T.dtype == kind
        assert m.B.shape == (12, 2) and m.C.shape == (1, 12)


# ---- The search runs the module on the Schur form ----------------------------------------------

def test_a_trial_is_the_plain_call_at_its_bound():
    # The trial that limit_condition returns split the very Schur form that
    # block_diagonalize(A, bound) splits: the same blocks, T to rounding.
    for A, target in ((random_real(200, 0), 1e3), (random_complex(60, 4), 1e4),
                      (random_real(8, 71), 10.0)):
        split, condition, bound = velmar.limit_condition(A, target)
        assert condition <= target and not math.isnan(bound)
        plain = velmar.block_diagonalize(A, bound)
        assert same(split.blocks, plain.blocks)
        n = A.shape[0]
        difference = np.linalg.norm(split.T - plain.T, 1) / (n * np.finfo(float).eps)
        assert difference < THRESHOLD * np.linalg.cond(plain.T, 1)
    # The 8×8 case: bounds from 1.105 to 2.11 meet target 10 with four
    # blocks, where the bound 10 and the bound 1 both miss it.
    assert velmar.limit_condition(random_real(8, 71), 10.0).result.blocks.size > 1


def test_large_targets_and_the_identity():
    A = random_real(10, 10)
    for target in (1e154, 1e200, 1.7e308):
        split, condition, bound = velmar.limit_condition(A, target)
        assert condition <= target and 1 <= bound <= 2.0**104
    split, condition, bound = velmar.limit_condition(A, 1)
    assert same(split.T, np.eye(10)) and same(split.B, A)
    assert split.blocks.tolist() == [10] and condition == 1 and math.isnan(bound)


@pytest.mark.parametrize("key,descending,order", [
    ("real", False, [0, 1, 2]), ("real", True, [2, 1, 0]),
    ("modulus", False, [1, 2, 0]), ("modulus", True, [0, 2, 1]),
    (lambda v: -v.real[0], False, [2, 1, 0]),
])
def test_each_key_and_direction_reaches_the_core_as_itself(key, descending, order):
    diagonal = np.array([-3.0, 1.0, 2.0])
    T = np.diag([1.0, 2.0, 4.0])
    ordered = velmar.order_blocks(T, np.diag(diagonal), [1, 1, 1], key, descending)
    assert same(ordered.B, np.diag(diagonal[order])) and same(ordered.T, T[:, order])
    assert same(ordered.blocks, np.ones(3))


REGIONS = {
    "left": lambda z: z.real < 0, "right": lambda z: z.real > 0,
    "inside": lambda z: abs(z) < 1, "outside": lambda z: abs(z) > 1,
    (lambda z: z.imag > 0): lambda z: z.imag > 0,
}


@pytest.mark.parametrize("region", list(REGIONS), ids=["left", "right", "inside", "outside",
                                                      "callable"])
def test_each_region_reaches_the_core_as_itself(region):
    # The first block holds the eigenvalues in the region: counted from
    # NumPy's eigenvalues, none within 1e-3 of a boundary; for real A a
    # conjugate pair goes first when either of the two is in the region.
    inside = REGIONS[region]
    for A in (random_real(30, 0) / 4, random_complex(20, 0) / 4):
        values = np.linalg.eigvals(A)
        assert np.all(np.abs(values.real) > 1e-3) and np.all(np.abs(np.abs(values) - 1) > 1e-3)
        paired = not np.iscomplexobj(A)
        expected = sum(bool(inside(z) or (paired and inside(z.conjugate()))) for z in values)
        separation, first = velmar.split_by_region(A, region)
        assert first == expected and separation.blocks.tolist() == [first, A.shape[0] - first]


# ---- Empty inputs -------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_empty_inputs_give_empty_results(dtype):
    E = np.zeros((0, 0), dtype=dtype)
    assert velmar.block_eigenvalues(E, []) == []
    condition, norms = velmar.conditioning(E, [])
    assert condition == 0 and norms.shape == (0,)
    ordered = velmar.order_blocks(E, E, [], "real")
    assert ordered.T.shape == ordered.B.shape == (0, 0) and ordered.blocks.shape == (0,)
    split, condition, bound = velmar.limit_condition(E, 10)
    assert split.T.shape == (0, 0) and split.blocks.shape == (0,)
    assert condition == 0 and bound == 10
    separation, first = velmar.split_by_region(E, "left")
    assert separation.T.shape == separation.B.shape == (0, 0) and first == 0
    separation, first = velmar.split_by_region(E, lambda z: True)
    assert first == 0
    m = velmar.modal_coordinates(E, np.zeros((0, 2)), np.zeros((3, 0)), np.ones((3, 2)))
    assert m.A.shape == (0, 0) and m.B.shape == (0, 2) and m.C.shape == (3, 0)
    assert same(m.D, np.ones((3, 2))) and m.blocks.shape == (0,)


# ---- Errors and warnings ----------------------------------------------------------------------

WORKFLOW_A = np.loadtxt(os.path.join(WORKFLOW, "A.txt"))
WORKFLOW_B = np.loadtxt(os.path.join(WORKFLOW, "B.txt")).reshape(-1, 1)
README_3x3 = np.array([[4.0, 1.0, 0.0], [0.0, 1.0, 2.0], [0.0, -2.0, 1.0]])
MODEL = (np.eye(3), np.ones((3, 1)), np.ones((1, 3)))


@pytest.mark.parametrize("call,error,identifier,message", [
    (lambda: velmar.block_eigenvalues(README_3x3, [1, 1]), velmar.InputError,
     "velmar:SizeMismatch", "blocks cuts a 2-by-2 diagonal block of B at rows 2 and 3"),
    (lambda: velmar.order_blocks(np.eye(3), README_3x3, [1, 1], "real"), velmar.InputError,
     "velmar:SizeMismatch", "blocks cuts a 2-by-2 diagonal block of B at rows 2 and 3"),
    (lambda: velmar.conditioning(np.eye(3), [1, 4]), velmar.InputError,
     "velmar:SizeMismatch", "blocks does not describe the blocks of a 3-by-3 B"),
    (lambda: velmar.conditioning(np.ones((2, 3)), [2]), velmar.InputError,
     "velmar:OutputArguments", "T must be a square matrix"),
    (lambda: velmar.block_eigenvalues(np.ones(3), [3]), velmar.InputError,
     "velmar:OutputArguments", "B must be a square matrix"),
    (lambda: velmar.conditioning(np.array([[np.inf]]), [1]), velmar.InputError,
     "velmar:OutputArguments", "All matrices must have finite entries"),
    (lambda: velmar.limit_condition(np.eye(2), 0.5), velmar.InputError,
     "velmar:InputArguments", "The condition target must be at least 1 (cond(T) is never below 1)."),
    (lambda: velmar.limit_condition(np.ones((2, 3)), 10), velmar.InputError,
     "velmar:OutputArguments", "A must be a square matrix of doubles"),
    (lambda: velmar.split_by_region(np.array([[np.nan]]), "left"), velmar.InputError,
     "velmar:OutputArguments", "All matrices must have finite entries"),
    (lambda: velmar.order_blocks(np.eye(2), np.eye(2), [1, 1], lambda v: math.nan),
     velmar.InputError, "velmar:InputArguments", "The key of a block is NaN: keys must be ordered"),
    (lambda: velmar.modal_coordinates(np.eye(3), np.ones((2, 1)), np.ones((1, 3))),
     velmar.InputError, "velmar:SizeMismatch",
     "B must be 3-by-any (the input matrix, one row per state), not 2-by-1"),
    (lambda: velmar.modal_coordinates(*MODEL[:2], np.ones((1, 2))), velmar.InputError,
     "velmar:SizeMismatch", "C must be any-by-3 (the output matrix, one column per state), not 1-by-2"),
    (lambda: velmar.modal_coordinates(*MODEL, np.ones((1, 2))), velmar.InputError,
     "velmar:SizeMismatch", "D must be 1-by-1 (one row per output, one column per input), not 1-by-2"),
    (lambda: velmar.modal_coordinates(np.eye(3), np.ones(3), np.ones((1, 3))), velmar.InputError,
     "velmar:SizeMismatch", "B must be a 2-D array (the input matrix, one row per state), not 1-D"),
    (lambda: velmar.modal_coordinates(WORKFLOW_A, 1e308 * WORKFLOW_B, np.ones((1, 8))),
     velmar.NumericalError, "velmar:UnexpectedFailure",
     "Modal form overflowed: inv(T)*B cannot be represented."),
])
def test_the_cores_errors_are_the_packages_exceptions(call, error, identifier, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velmar.InaccurateResultWarning)
        with pytest.raises(error) as caught:
            call()
    assert caught.value.identifier == identifier
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("call,error,text", [
    (lambda: velmar.order_blocks(np.eye(2), np.eye(2), [1, 1], "real", descending="no"),
     TypeError, "descending must be True or False, not 'no'"),
    (lambda: velmar.order_blocks(np.eye(2), np.eye(2), [1, 1], "imaginary"), ValueError,
     "key must be 'real', 'modulus' or a callable"),
    (lambda: velmar.order_blocks(np.eye(2), np.eye(2), [1, 1], lambda v: "big"), TypeError,
     "the key of a block must be a real number, not str"),
    (lambda: velmar.limit_condition(np.eye(2), "10"), TypeError, "target must be a real number"),
    (lambda: velmar.split_by_region(np.eye(2), "stable"), ValueError, "region must be"),
    (lambda: velmar.split_by_region(np.eye(2), 3), TypeError, "region must be a string or a callable"),
    (lambda: velmar.conditioning(np.eye(2), ["a", "b"]), TypeError, "blocks must be real numbers"),
    (lambda: velmar.modal_coordinates(*MODEL, bound=10.0, sizes=[2, 1]), TypeError,
     "takes one of bound, limit_condition and sizes"),
])
def test_arguments_of_the_wrong_kind(call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call()


class Raised(Exception):
    pass


def test_what_a_key_or_region_raises_reaches_the_caller(capfd):
    def fails(*_):
        raise Raised("from the callback")

    A = random_real(10, 6)
    result = velmar.block_diagonalize(A)
    with pytest.raises(Raised, match="from the callback"):
        result.order_blocks(fails)
    with pytest.raises(Raised, match="from the callback"):
        velmar.split_by_region(A, fails)
    with pytest.raises(Raised):
        velmar.modal_coordinates(A, np.ones((10, 1)), np.ones((1, 10)), order=fails)
    with pytest.raises(KeyboardInterrupt):
        velmar.split_by_region(random_complex(5, 7), lambda z: (_ for _ in ()).throw(KeyboardInterrupt))
    assert capfd.readouterr().err == ""
    # The callable sees each block's eigenvalues and the eigenvalues themselves.
    seen = []
    result.order_blocks(lambda v: seen.append(v) or 0.0)
    assert [v.size for v in seen] == result.blocks.astype(int).tolist()
    assert all(same(v, w) for v, w in zip(seen, result.block_eigenvalues()))
    asked = []
    velmar.split_by_region(A, lambda z: asked.append(z) or z.imag > 0)
    assert all(type(z) is complex for z in asked) and len(asked) >= 10


def test_warnings_are_the_packages_and_point_at_the_caller():
    Q = np.linalg.qr(random_real(3, 16))[0]
    A = Q @ np.array([[0.0, 1, 2], [0, -1, 3], [0, 0, 2]]) @ Q.T  # an eigenvalue at 0
    with pytest.warns(velmar.InaccurateResultWarning, match="on the boundary") as caught:
        separation = velmar.split_by_region(A, "left")
    assert separation.first == 1
    assert all(w.filename == __file__ for w in caught)
    # The module's own warnings of the core's module calls, once per block.
    repeated = np.array([[2.0, 1, 1], [0, 2, 1], [0, 0, 2]])
    with pytest.warns(velmar.InaccurateResultWarning, match="common or very close") as caught:
        velmar.modal_coordinates(repeated, np.ones((3, 1)), np.ones((1, 3)), sizes=[1, 1, 1])
    assert len(caught) == 2 and all(w.filename == __file__ for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        velmar.split_by_region(random_real(10, 17), "left")  # nothing to warn about


# ---- The documented examples ---------------------------------------------------------------------

def test_the_workflow_examples_run_as_written(tmp_path, monkeypatch):
    """docs/workflow.md's Python blocks, run in order in one namespace from a
    folder that has the docs (the picture is written there), and the figures
    their comments quote."""
    with open(os.path.join(PROJECT, "docs", "workflow.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), flags=re.S)
    assert len(blocks) >= 5
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    (tmp_path / "docs").symlink_to(os.path.join(PROJECT, "docs"))
    monkeypatch.chdir(tmp_path)
    space = {}
    for block in blocks:
        exec(compile(block, "docs/workflow.md", "exec"), space)
    assert (tmp_path / "blocks.png").stat().st_size > 0
    assert space["result"].blocks.tolist() == [2, 2, 2, 1, 1]
    assert round(space["condition"], 3) == 7.911 and space["bound"] == 1000.0
    condition, norms = space["result"].conditioning()
    assert round(condition, 1) == 6803.5
    assert norms[:3].round(3).tolist() == [2.041, 1.089, 1.331]
    assert norms[3:].round(1).tolist() == [2040.0, 2039.8]
    assert space["split"].blocks.tolist() == [2, 2, 2, 2]
    m = space["m"]
    assert m.blocks.tolist() == [2, 2, 2, 2]
    assert m.B.ravel().round(4).tolist() == [0.0557, -0.0266, -0.0303, 0.0642, -0.2135, -0.0959,
                                             0.0, 1.0339]
    assert m.C.ravel().round(4).tolist() == [0.0135, 0.828, -0.7803, 0.0258, 0.0056, 0.0344,
                                             0.0002, 0.0004]
    assert space["first"] == 4
