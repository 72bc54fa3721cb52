"""What users do with a block diagonalization, checked independently: the
eigenvalues of each block against SciPy's, cond_1(T) and the projector
norms against T⁻¹ formed explicitly, ordered blocks as exact permutations,
the cond(T) limit, the modal form and the separation by a region by their
residuals and structure."""

import math
import warnings

import numpy as np
import pytest
import scipy.linalg

import velmar
import velmar._analysis as analysis
import scipy.optimize
from support import EPS, SMALLEST, THRESHOLD, norm1, outside_blocks, similarity_residual

CLOSE = "Some blocks have common or very close eigenvalues. Results may be inaccurate."


def random_real(n, seed):
    return np.random.default_rng(seed).standard_normal((n, n))


def random_complex(n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))


def kahan(n=80):
    s = math.sqrt(1 - 0.04)
    return np.diag(s ** np.arange(n)) @ (np.eye(n) - 0.2 * np.triu(np.ones((n, n)), 1))


def exact_projector_norms(T, sizes):
    Ti = np.linalg.inv(T)
    norms, at = [], 0
    for s in sizes:
        norms.append(np.linalg.norm(T[:, at:at + s] @ Ti[at:at + s, :], 2))
        at += s
    return np.array(norms)


def complex_automatic_mode():
    """Whether the module has its complex automatic mode (it refused complex
    data in that mode before)."""
    try:
        velmar.block_diagonalize(np.array([[1j]]))
    except velmar.InputError as error:
        if str(error) == "Not supported for complex data yet":
            return False
        raise
    return True


needs_complex_automatic = pytest.mark.skipif(
    not complex_automatic_mode(), reason="the module has no complex automatic mode yet")


# ---- Eigenvalues of each block ------------------------------------------------------------

def eigenvalue_ratio_of(block, values):
    """Distance of the values to SciPy's eigenvalues of the block, matched
    one to one, over r·||block||₁·eps times each eigenvalue's condition."""
    reference, left, right = scipy.linalg.eig(block, left=True, right=True)
    condition = 1.0 / np.abs(np.sum(left.conj() * right, axis=0))
    rows, cols = scipy.optimize.linear_sum_assignment(
        np.abs(values[:, None] - reference[None, :]))
    scale = np.maximum(SMALLEST, block.shape[0] * norm1(block) * EPS * condition[cols])
    return float(np.max(np.abs(values[rows] - reference[cols]) / scale))


BLOCKS = {
    "1x1": np.array([[-2.5]]),
    "standardized pair": np.array([[1.0, 4.0], [-0.25, 1.0]]),
    "real pair with cancellation": np.array([[1e8, 1.0], [1.0, 1e8 + 1e-8]]),
    "general real 2x2": np.array([[3.0, -7.0], [2.0, 0.5]]),
    "huge entries": np.array([[1e300, 3e300], [-2e300, 1e300]]),
    "tiny entries": np.array([[1e-300, 3e-300], [-2e-300, 1e-300]]),
    "quasi-triangular 5x5": np.array([[1.0, 2, 3, 4, 5], [-3, 1, 6, 7, 8], [0, 0, 2, 9, 1],
                                      [0, 0, 0, -1, 4], [0, 0, 0, -2, -1]]),
    "not quasi-triangular (LAPACK)": random_real(6, 1),
    "complex 2x2": np.array([[1 + 2j, 3 - 1j], [0.5j, -2 + 0j]]),
    "complex triangular": np.triu(random_complex(4, 2)),
}


@pytest.mark.parametrize("name", BLOCKS)
def test_eigenvalues_of_a_block_against_scipy(name):
    M = BLOCKS[name]
    values = analysis.eigenvalues_of_block(M)
    assert values.dtype == np.complex128 and values.shape == (M.shape[0],)
    assert eigenvalue_ratio_of(M, values) < THRESHOLD


def test_eigenvalues_read_from_the_diagonal_are_exact_and_in_order():
    M = BLOCKS["quasi-triangular 5x5"]
    values = analysis.eigenvalues_of_block(M)
    assert values[2] == 2 and values[0].imag > 0 and values[1] == values[0].conjugate()
    assert values[3].imag > 0 and values[4] == values[3].conjugate()
    T = BLOCKS["complex triangular"]
    assert np.array_equal(analysis.eigenvalues_of_block(T), np.diag(T))
    # A standardized pair a ± i·sqrt(-bc): the mean is copied exactly.
    pair = analysis.eigenvalues_of_block(np.array([[0.1, 2.0], [-3.0, 0.1]]))
    assert pair[0].real == pair[1].real == 0.1


@pytest.mark.parametrize("kind", ["real", "complex prescribed"])
def test_block_eigenvalues_of_a_result(kind):
    if kind == "real":
        A = random_real(40, 3)
        result = velmar.block_diagonalize(A)
    else:
        A = scipy.linalg.schur(random_complex(20, 4), output="complex")[0]
        result = velmar.block_diagonalize(A, sizes=[0, 5, 0, 7, 8])
    values = result.block_eigenvalues()
    sizes = analysis.partition(A.shape[0], result.blocks)
    assert [v.size for v in values] == sizes
    assert all(v.dtype == np.complex128 for v in values)
    assert eigenvalue_ratio_of(A, np.concatenate(values)) < THRESHOLD
    # The function form takes B and any list of the module's forms.
    again = velmar.block_eigenvalues(result.B, result.blocks)
    assert all(np.array_equal(a, b) for a, b in zip(values, again))


def test_partition_reads_lists_as_the_module_does():
    assert analysis.partition(5, [2, 3]) == [2, 3]
    assert analysis.partition(5, [9, 2.7, 0, 1]) == [2, 2, 1]
    assert analysis.partition(5, [0, 5]) == [5]
    assert analysis.partition(5, []) == [5]
    assert analysis.partition(0, []) == []
    for bad in ([1, 6], [1, -1], [1, np.nan]):
        with pytest.raises(velmar.InputError) as error:
            analysis.partition(5, bad)
        assert error.value.identifier == "velmar:SizeMismatch"
    with pytest.raises(TypeError):
        analysis.partition(5, ["a"])


# ---- How far to trust T -----------------------------------------------------------------------

def test_probe_signs_are_the_documented_ones():
    # The same matrix in every host: the first row and the sum over 100 rows.
    G = analysis.probe_signs(100)
    assert G.shape == (100, 64) and set(np.unique(G)) == {-1.0, 1.0}
    assert "".join("1" if x > 0 else "0" for x in G[0]) == \
        "0010000010001000100101110000010101110111111100010101111110111001"
    assert G.sum() == 102
    # Every host's estimate for this T: the first two rows agree in 36 of the
    # 64 columns, so block 1 gets sqrt(320 - 4·8) / 8.
    condition, norms = velmar.conditioning(np.array([[1.0, 2.0], [0.0, 1.0]]), [1, 1])
    assert condition == pytest.approx(9.0, rel=1e-15)
    assert norms == pytest.approx([3 / math.sqrt(2), math.sqrt(5)], rel=1e-15)


CONDITIONING = {
    "random 60": lambda: velmar.block_diagonalize(random_real(60, 5)),
    "Kahan 30": lambda: velmar.block_diagonalize(kahan(30)),
    "complex prescribed": lambda: velmar.block_diagonalize(
        scipy.linalg.schur(random_complex(40, 6), output="complex")[0], sizes=[1] * 40),
}


@pytest.mark.parametrize("name", CONDITIONING)
def test_condition_and_projector_norms_against_the_inverse(name):
    result = CONDITIONING[name]()
    T = result.T
    sizes = analysis.partition(T.shape[0], result.blocks)
    condition, norms = result.conditioning()
    true = np.linalg.cond(T, 1)
    # LAPACK's estimate: a lower bound up to rounding, within a factor 3.
    assert true / 3 <= condition <= true * (1 + 1e-8)
    exact = exact_projector_norms(T, sizes)
    assert norms.shape == exact.shape and np.all(exact >= 1 - 1e-12)
    ratio = norms / exact
    assert np.all((ratio > 0.5) & (ratio < 2)), ratio
    # cond_2(T) bounds every projector norm.
    assert np.max(exact) <= np.linalg.cond(T, 2) * (1 + 1e-8)


def test_projector_norms_of_large_blocks_are_exact():
    # T = [I R; 0 I] has the projector norm sqrt(1 + ||R||²) for both blocks.
    S = np.triu(random_real(30, 7))
    S[np.diag_indices(30)] = np.r_[np.arange(1.0, 13.0), -np.arange(1.0, 19.0)]
    result = velmar.block_diagonalize(S, sizes=[12, 18])
    R = result.T[:12, 12:]
    expected = math.sqrt(1 + np.linalg.norm(R, 2) ** 2)
    _, norms = result.conditioning()
    assert np.allclose(norms, expected, rtol=1e-12)


def test_conditioning_of_orthogonal_singular_and_empty_t():
    Q = np.linalg.qr(random_real(12, 8))[0]
    condition, norms = velmar.conditioning(Q, [12])
    assert np.linalg.cond(Q, 1) / 3 <= condition <= np.linalg.cond(Q, 1) * (1 + 1e-8)
    assert norms == pytest.approx([1.0], rel=1e-12)
    singular = np.ones((3, 3))
    condition, norms = velmar.conditioning(singular, [1, 1, 1])
    assert condition == math.inf and np.all(norms == math.inf)
    condition, norms = velmar.conditioning(np.zeros((0, 0)), [])
    assert condition == 0 and norms.size == 0


def test_conditioning_refuses_what_is_not_a_partition():
    with pytest.raises(velmar.InputError) as error:
        velmar.conditioning(np.eye(3), [1, 4])
    assert error.value.identifier == "velmar:SizeMismatch"
    with pytest.raises(velmar.InputError):
        velmar.conditioning(np.ones((2, 3)), [2])
    with pytest.raises(velmar.InputError):
        velmar.conditioning(np.array([[np.inf]]), [1])


# ---- Ordered blocks ---------------------------------------------------------------------------------

def test_ordering_is_an_exact_permutation():
    A = random_real(30, 9)
    result = velmar.block_diagonalize(A)
    sizes = analysis.partition(30, result.blocks)
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    values = result.block_eigenvalues()
    for key, descending, expected in [
            ("real", False, [max(v.real) for v in values]),
            ("real", True, [-max(v.real) for v in values]),
            ("modulus", False, [max(abs(v)) for v in values]),
            (lambda v: -len(v), False, [-len(v) for v in values])]:
        ordered = result.order_blocks(key, descending)
        order = sorted(range(len(sizes)), key=lambda k: expected[k])
        index = np.concatenate([np.arange(starts[k], starts[k] + sizes[k]) for k in order])
        assert np.array_equal(ordered.blocks, [sizes[k] for k in order])
        assert np.array_equal(ordered.T, result.T[:, index])
        assert np.array_equal(ordered.B, result.B[np.ix_(index, index)])
        # Nothing was recomputed, so A·T − T·B is the same residual permuted.
        assert np.array_equal(A @ ordered.T - ordered.T @ ordered.B,
                              (A @ result.T - result.T @ result.B)[:, index])
        assert similarity_residual(A, ordered.T, ordered.B) < THRESHOLD
        assert np.all(outside_blocks(ordered.B, ordered.blocks.astype(int)) == 0)
    keys = [max(v.real) for v in result.order_blocks("real", True).block_eigenvalues()]
    assert keys == sorted(keys, reverse=True)


def test_equal_keys_keep_their_order_and_bad_keys_are_refused():
    B = np.diag([3.0, 1.0, 3.0, 1.0])
    ordered = velmar.order_blocks(np.diag([1.0, 2.0, 3.0, 4.0]), B, [1, 1, 1, 1], "real")
    assert np.array_equal(np.diag(ordered.B), [1.0, 1.0, 3.0, 3.0])
    assert np.array_equal(np.argmax(ordered.T != 0, axis=0), [1, 3, 0, 2])
    with pytest.raises(ValueError):
        velmar.order_blocks(np.eye(4), B, [1, 1, 1, 1], "imaginary")
    with pytest.raises(velmar.InputError):
        velmar.order_blocks(np.eye(3), B, [1, 1, 1, 1], "real")


# ---- A limit on cond(T) -------------------------------------------------------------------------------

def graded_pairs():
    """Five 2x2 blocks [[k, 1], [0, k + g]], rotated: splitting the pair of
    gap g needs a step with the entry 1/g, so cond(T) grows as the
    bound lets more pairs split (gaps 1, 0.1, ..., 1e-4)."""
    pairs = [np.array([[k + 1.0, 1.0], [0, k + 1.0 + g]])
             for k, g in enumerate([1, 1e-1, 1e-2, 1e-3, 1e-4])]
    Q = np.linalg.qr(random_real(10, 3))[0]
    return Q @ scipy.linalg.block_diag(*pairs) @ Q.T


def test_limit_condition_keeps_the_estimate_at_the_target():
    A = graded_pairs()
    assert analysis.condition_estimate(velmar.block_diagonalize(A, 1e10).T) > 1e4
    found = []
    for target in (10.0, 1e3, 1e5):
        result, condition, bound = velmar.limit_condition(A, target)
        T, B, blocks = result
        assert condition <= target and 1 <= bound <= 2.0**104
        assert condition == analysis.condition_estimate(T)
        sizes = blocks.astype(int)
        assert sizes.sum() == 10 and np.all(outside_blocks(B, sizes) == 0)
        assert similarity_residual(A, T, B) < THRESHOLD
        # At least as fine as the plain call at bound = target, when that meets it.
        plain = velmar.block_diagonalize(A, target)
        if analysis.condition_estimate(plain.T) <= target:
            assert len(sizes) >= plain.blocks.size
        found.append(len(sizes))
    assert found == sorted(found) and found[0] >= 5 and found[-1] >= 9
    # The Kahan matrix splits completely or not at all: one block below 1e4.
    result, condition, _ = velmar.limit_condition(kahan(80), 1e8)
    assert result.blocks.tolist() == [80] and condition <= 1e8


def test_limit_condition_searches_on_the_schur_form(monkeypatch):
    seen = []
    original = analysis.block_diagonalize

    def spy(a, bound=None, **kwargs):
        seen.append((np.array(a), bound))
        return original(a, bound, **kwargs)

    monkeypatch.setattr(analysis, "block_diagonalize", spy)
    velmar.limit_condition(graded_pairs(), 1e4)
    assert 2 <= len(seen) <= 8
    for a, bound in seen:
        assert not np.any(np.tril(a, -2)) and bound is not None  # always S, with a bound
    assert seen[0][1] == 1e4


def test_limit_condition_at_1_falls_back_to_the_identity():
    A = random_real(10, 10)
    result, condition, bound = velmar.limit_condition(A, 1)
    assert np.array_equal(result.T, np.eye(10)) and np.array_equal(result.B, A)
    assert result.blocks.tolist() == [10] and condition == 1 and math.isnan(bound)


def test_limit_condition_errors():
    with pytest.raises(velmar.InputError) as error:
        velmar.limit_condition(np.eye(2), 0.5)
    assert error.value.identifier == "velmar:InputArguments"
    with pytest.raises(TypeError):
        velmar.limit_condition(np.eye(2), "10")
    with pytest.raises(velmar.InputError) as error:
        velmar.limit_condition(np.ones((2, 3)), 10)
    assert str(error.value) == "A must be a square matrix of doubles"
    with pytest.raises(velmar.InputError) as error:
        velmar.limit_condition(np.array([[np.nan]]), 10)
    assert str(error.value) == "All matrices must have finite entries"


@needs_complex_automatic
def test_limit_condition_complex():
    A = random_complex(30, 11)
    result, condition, _ = velmar.limit_condition(A, 1e4)
    assert condition <= 1e4
    assert similarity_residual(A, result.T, result.B) < THRESHOLD
    assert np.all(outside_blocks(result.B, result.blocks.astype(int)) == 0)


# ---- The modal form --------------------------------------------------------------------------------

def model(n=5, inputs=2, outputs=3, seed=12, complex_data=False):
    rng = np.random.default_rng(seed)
    make = (lambda *s: rng.standard_normal(s) + 1j * rng.standard_normal(s)) if complex_data \
        else (lambda *s: rng.standard_normal(s))
    return make(n, n), make(n, inputs), make(outputs, n), make(outputs, inputs)


def check_modal(A, B, C, D, m):
    assert similarity_residual(A, m.T, m.A) < THRESHOLD
    assert np.all(outside_blocks(m.A, m.blocks.astype(int)) == 0)
    # T·Bm = B to the accuracy of a backward-stable solve, Cm = C·T exactly.
    residual = norm1(m.T @ m.B - B) / (A.shape[0] * norm1(m.T) * norm1(m.B) * EPS)
    assert residual < THRESHOLD
    assert np.array_equal(m.C, C @ m.T)
    assert D is None and m.D is None or np.array_equal(m.D, D)


def test_modal_coordinates_real_with_the_options():
    A, B, C, D = model()
    plain = velmar.modal_coordinates(A, B, C, D)
    check_modal(A, B, C, D, plain)
    reference = velmar.block_diagonalize(A)
    assert np.array_equal(plain.T, reference.T) and np.array_equal(plain.A, reference.B)
    check_modal(A, B, C, None, velmar.modal_coordinates(A, B, C, bound=10.0))
    ordered = velmar.modal_coordinates(A, B, C, D, order="real", descending=True)
    check_modal(A, B, C, D, ordered)
    keys = [max(v.real) for v in velmar.block_eigenvalues(ordered.A, ordered.blocks)]
    assert keys == sorted(keys, reverse=True)
    limited = velmar.modal_coordinates(kahan(20), np.ones((20, 1)), np.ones((1, 20)), limit_condition=1e3)
    assert analysis.condition_estimate(limited.T) <= 1e3


def test_modal_coordinates_complex_prescribed():
    A, B, C, D = model(complex_data=True)
    S = scipy.linalg.schur(A, output="complex")[0]
    m = velmar.modal_coordinates(S, B, C, D, sizes=[2, 3])
    check_modal(S, B, C, D, m)
    assert m.B.dtype == np.complex128 and m.blocks.tolist() == [2, 3]


@needs_complex_automatic
def test_modal_coordinates_complex_automatic():
    A, B, C, D = model(complex_data=True)
    check_modal(A, B, C, D, velmar.modal_coordinates(A, B, C, D))


@pytest.mark.parametrize("args,named", [
    ((np.eye(3), np.ones((2, 1)), np.ones((1, 3))), "B must be 3-by-any"),
    ((np.eye(3), np.ones((3, 1)), np.ones((1, 2))), "C must be any-by-3"),
    ((np.eye(3), np.ones((3, 2)), np.ones((1, 3)), np.ones((1, 1))), "D must be 1-by-2"),
    ((np.eye(3), np.ones(3), np.ones((1, 3))), "B must be a 2-D array"),
])
def test_modal_coordinates_shape_errors_name_the_argument(args, named):
    with pytest.raises(velmar.InputError) as error:
        velmar.modal_coordinates(*args)
    assert error.value.identifier == "velmar:SizeMismatch"
    assert str(error.value).startswith(named)


def test_modal_coordinates_option_errors():
    A, B, C, _ = model()
    with pytest.raises(TypeError):
        velmar.modal_coordinates(A, B, C, bound=10.0, sizes=[2, 3])
    with pytest.raises(velmar.InputError) as error:
        velmar.modal_coordinates(np.ones((2, 3)), B, C)
    assert str(error.value) == "A must be a square matrix of doubles"


# ---- Separation by a region ---------------------------------------------------------------------------

def check_separation(A, separation, inside):
    result, first = separation
    T, B, blocks = result
    n = A.shape[0]
    assert blocks.tolist() == [first, n - first]
    assert similarity_residual(A, T, B) < THRESHOLD
    assert np.all(B[first:, :first] == 0) and np.all(B[:first, first:] == 0)
    one, two = velmar.block_eigenvalues(B, [first, n - first]) if 0 < first < n else \
        ((velmar.block_eigenvalues(B, [n])[0], np.zeros(0)) if first == n
         else (np.zeros(0), velmar.block_eigenvalues(B, [n])[0]))
    assert all(inside(z) for z in one) and not any(inside(z) for z in two)
    assert first == sum(inside(z) for z in scipy.linalg.eigvals(A))


@pytest.mark.parametrize("region,inside", [
    ("left", lambda z: z.real < 0), ("right", lambda z: z.real > 0),
    ("inside", lambda z: abs(z) < 1), ("outside", lambda z: abs(z) > 1)])
def test_separation_by_each_region(region, inside):
    A = random_real(30, 13) / 4
    check_separation(A, velmar.split_by_region(A, region), inside)
    C = random_complex(20, 14) / 4
    check_separation(C, velmar.split_by_region(C, region), inside)


def test_separation_by_a_callable_and_at_the_ends():
    A = random_real(25, 15)
    check_separation(A, velmar.split_by_region(A, lambda z: abs(z.imag) > 1), lambda z: abs(z.imag) > 1)
    stable = -np.eye(4) + np.triu(np.ones((4, 4)), 1)
    assert velmar.split_by_region(stable, "left").first == 4
    assert velmar.split_by_region(stable, "right").first == 0


def test_separation_warns_on_the_boundary_and_when_ill_conditioned():
    Q = np.linalg.qr(random_real(3, 16))[0]
    A = Q @ np.array([[0.0, 1, 2], [0, -1, 3], [0, 0, 2]]) @ Q.T  # an eigenvalue at 0
    with pytest.warns(velmar.InaccurateResultWarning, match="on the boundary"):
        separation = velmar.split_by_region(A, "left")
    assert separation.first == 1
    close = np.array([[-1e-9, 1.0], [0.0, 1e-9]])
    with pytest.warns(velmar.InaccurateResultWarning, match="too close to separate"):
        separation = velmar.split_by_region(close, "left")
    assert separation.first == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        velmar.split_by_region(random_real(10, 17), "left")  # nothing to warn about


def test_separation_errors():
    with pytest.raises(ValueError):
        velmar.split_by_region(np.eye(2), "stable")
    with pytest.raises(TypeError):
        velmar.split_by_region(np.eye(2), 3)
    with pytest.raises(velmar.InputError) as error:
        velmar.split_by_region(np.ones((2, 3)), "left")
    assert str(error.value) == "A must be a square matrix of doubles"
