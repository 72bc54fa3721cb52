"""Results of velmar.block_diagonalize checked independently with SciPy:
scaled residuals, exact zeros outside the blocks and each block's
eigenvalues against scipy.linalg.eigvals(A), for real and complex data in
both modes; the input forms and dtypes NumPy users pass; what the results
are made of."""

import doctest
import warnings

import numpy as np
import pytest
import scipy.linalg

import velmar
from support import (THRESHOLD, check_decomposition, effective_sizes, outside_blocks,
                     similarity_residual, transformation_defect)


def random_real(n, seed):
    return np.random.default_rng(seed).standard_normal((n, n))


def random_complex(n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))


def with_cluster():
    """Eigenvalues 1 and 1 ± 1e-8 (coupled), 5 and -3, rotated: the three
    close ones cannot be separated under the default bound."""
    U = np.diag([1.0, 1 + 1e-8, 1 - 1e-8, 5.0, -3.0]) + np.triu(np.ones((5, 5)), 1)
    Q, _ = np.linalg.qr(random_real(5, 7))
    return Q @ U @ Q.T


def valid_boundaries(S):
    """Rows at which a block may start in a real Schur form S: not inside a
    2×2 diagonal block."""
    n = S.shape[0]
    return [k for k in range(1, n) if S[k, k - 1] == 0]


def partitions(S):
    """Block lists for a Schur form: halves, about four blocks, the finest
    partition (every 1×1 and 2×2 diagonal block its own)."""
    n = S.shape[0]
    starts = valid_boundaries(S)
    lists = []
    for parts in (2, 4):
        cuts = sorted({min(starts, key=lambda k: abs(k - n * i / parts)) for i in range(1, parts)})
        lists.append(np.diff([0] + cuts + [n]))
    lists.append(np.diff([0] + starts + [n]))
    return lists


# ---- Automatic mode ---------------------------------------------------------------

AUTOMATIC = {
    "order 1": np.array([[-2.5]]),
    "random 6": random_real(6, 1),
    "random 40": random_real(40, 2),
    "random 120": random_real(120, 3),
    "complex pair and real": np.array([[4.0, 1.0, 0.0], [0.0, 1.0, 2.0], [0.0, -2.0, 1.0]]),
    "cluster of three": with_cluster(),
    "scaled by 2^500": random_real(12, 4) * 2.0**500,
    "scaled by 2^-500": random_real(12, 5) * 2.0**-500,
    "complex order 1": np.array([[2.0 - 1.0j]]),
    "complex random 6": random_complex(6, 41),
    "complex random 40": random_complex(40, 42),
    "complex random 120": random_complex(120, 43),
    "real pair given as complex": np.array([[4.0, 1.0, 0.0], [0.0, 1.0, 2.0], [0.0, -2.0, 1.0]],
                                           dtype=np.complex128),
    "complex cluster of three": with_cluster() * (1 - 2j),
    "complex scaled by 2^500": random_complex(12, 44) * 2.0**500,
    "complex scaled by 2^-500": random_complex(12, 45) * 2.0**-500,
}


@pytest.mark.parametrize("name", AUTOMATIC)
def test_automatic_mode_against_scipy(name):
    A = AUTOMATIC[name]
    result = velmar.block_diagonalize(A)
    assert result.blocks.dtype == np.float64 and result.blocks.ndim == 1
    sizes = result.blocks.astype(int)
    assert np.array_equal(sizes, result.blocks)
    check_decomposition(A, result, sizes, unit_columns=True)
    T, B, _ = result
    assert T.dtype == B.dtype == A.dtype
    if A.dtype == np.complex128:
        # Complex blocks are upper triangular, and T's columns have unit norm.
        assert np.array_equal(B, np.triu(B))
        assert np.max(np.abs(np.linalg.norm(T, axis=0) - 1)) < 4 * A.shape[0] * np.finfo(float).eps


def test_real_matrix_given_as_complex_splits_its_conjugate_pair():
    A = AUTOMATIC["complex pair and real"]
    assert velmar.block_diagonalize(A).blocks.tolist() == [1, 2]
    T, B, blocks = velmar.block_diagonalize(A.astype(np.complex64))
    assert blocks.tolist() == [1, 1, 1]
    assert T.dtype == B.dtype == np.complex128
    assert np.allclose(sorted(np.diag(B).imag), [-2, 0, 2], atol=1e-14)


def test_cluster_stays_one_block_and_the_rest_split():
    blocks = velmar.block_diagonalize(with_cluster()).blocks
    assert sorted(blocks) == [1, 1, 3]


def test_bound_reaches_the_module():
    # Splitting this A needs a transformation with an entry of 1e6.
    A = np.array([[1.0, 1e6], [0.0, 2.0]])
    assert velmar.block_diagonalize(A).blocks.tolist() == [2]
    assert velmar.block_diagonalize(A, 1.0).blocks.tolist() == [2]
    for bound in (1e13, np.inf, np.nan, np.float32(1e13), 10**13):
        assert velmar.block_diagonalize(A, bound).blocks.tolist() == [1, 1]
    # An explicit 2**26 is the default itself: the same results, bit for bit.
    A = random_real(30, 6)
    default, explicit = velmar.block_diagonalize(A), velmar.block_diagonalize(A, 2.0**26)
    for a, b in zip(default, explicit):
        assert np.array_equal(a, b)


# ---- Prescribed mode -------------------------------------------------------------

def real_schur(n, seed):
    return scipy.linalg.schur(random_real(n, seed), output="real")[0]


def complex_schur(n, seed):
    return scipy.linalg.schur(random_complex(n, seed), output="complex")[0]


PRESCRIBED = [("real", n, seed, real_schur) for n, seed in ((5, 11), (24, 12), (60, 13))] + \
             [("complex", n, seed, complex_schur) for n, seed in ((5, 21), (24, 22), (60, 23))]


@pytest.mark.parametrize("kind,n,seed,schur", PRESCRIBED,
                         ids=[f"{k}-{n}" for k, n, _, _ in PRESCRIBED])
def test_prescribed_mode_against_scipy(kind, n, seed, schur):
    S = schur(n, seed)
    for sizes in partitions(S):
        result = velmar.block_diagonalize(S, sizes=sizes)
        T, B, blocks = result
        assert T.dtype == B.dtype == (np.complex128 if kind == "complex" else np.float64)
        assert np.array_equal(blocks, sizes)
        check_decomposition(S, result, list(sizes), unit_columns=False)
        # B keeps A's diagonal blocks exactly; T has identity diagonal blocks.
        at = 0
        for s in sizes:
            block = slice(at, at + s)
            assert np.array_equal(B[block, block], S[block, block])
            assert np.array_equal(T[block, block], np.eye(s))
            assert np.all(T[at + s:, block] == 0)
            at += s


def test_prescribed_lists_as_the_module_reads_them():
    A = np.triu(np.arange(1.0, 17.0).reshape(4, 4).T)  # diagonal 1, 6, 11, 16
    reference = velmar.block_diagonalize(A, sizes=[2, 2])
    same = {
        "first element unread": [9, 2],
        "tuple": (2, 2),
        "integer array": np.array([2, 2], dtype=np.int8),
        "column": np.array([[2.0], [2.0]]),
        "fractional and zero sizes": [0, 0.4, 2.7, 0],
    }
    for name, sizes in same.items():
        T, B, blocks = velmar.block_diagonalize(A, sizes=sizes)
        assert np.array_equal(T, reference.T), name
        assert np.array_equal(B, reference.B), name
        assert np.array_equal(blocks, np.ravel(np.asarray(sizes, dtype=float))), name
    # A 2-D list is read in the order numpy.ravel gives: rows first.
    two_d = velmar.block_diagonalize(A, sizes=[[0, 1], [3, 0]])
    assert two_d.blocks.tolist() == [0, 1, 3, 0]
    assert np.all(outside_blocks(two_d.B, effective_sizes(4, [0, 1, 3, 0])) == 0)
    # No list, or one element: nothing to decouple.
    for sizes in ([], [4], 4):
        T, B, blocks = velmar.block_diagonalize(A, sizes=sizes)
        assert np.array_equal(T, np.eye(4)) and np.array_equal(B, A)
        assert np.array_equal(blocks, np.ravel(sizes).astype(float))


# ---- Input forms and dtypes ----------------------------------------------------------

def same_results(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def test_input_forms_give_the_results_of_the_fortran_float64_array():
    A = np.asfortranarray(np.random.default_rng(31).integers(-9, 10, (7, 7)).astype(np.float64))
    reference = velmar.block_diagonalize(A)
    wide = np.zeros((14, 21))
    wide[::2, ::3] = A
    forms = {
        "C order": np.ascontiguousarray(A),
        "list of lists": A.tolist(),
        "int32": A.astype(np.int32),
        "strided view": wide[::2, ::3],
        "transposed C array": np.ascontiguousarray(A.T).T,
        "big-endian": A.astype(">f8"),
        "read-only": np.array(A, order="F"),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        forms["matrix subclass"] = np.asmatrix(A)
    forms["read-only"].flags.writeable = False
    for name, form in forms.items():
        assert same_results(velmar.block_diagonalize(form), reference), name

    C = np.asfortranarray(complex_schur(6, 32))
    reference = velmar.block_diagonalize(C, sizes=[2, 2, 2])
    for name, form in {"C order": np.ascontiguousarray(C), "list": C.tolist(),
                       "strided view": np.repeat(C, 2, axis=1)[:, ::2]}.items():
        assert same_results(velmar.block_diagonalize(form, sizes=[2, 2, 2]), reference), name


def test_input_is_not_changed_and_results_are_new_arrays():
    A = random_real(8, 33)
    kept = A.copy()
    T, B, _ = velmar.block_diagonalize(A)
    assert np.array_equal(A, kept)
    assert not np.shares_memory(T, A) and not np.shares_memory(B, A)
    assert not np.shares_memory(T, B)
    C = complex_schur(5, 34)
    kept = C.copy()
    T, B, _ = velmar.block_diagonalize(C, sizes=[1, 1, 1, 1, 1])
    assert np.array_equal(C, kept)
    assert not np.shares_memory(B, C)


DTYPES = [
    (np.bool_, np.float64), (np.int8, np.float64), (np.uint64, np.float64),
    (np.int32, np.float64), (np.float16, np.float64), (np.float32, np.float64),
    (np.float64, np.float64), (np.longdouble, np.float64),
    (np.complex64, np.complex128), (np.complex128, np.complex128),
    (np.clongdouble, np.complex128),
]


@pytest.mark.parametrize("given,computed", DTYPES, ids=[np.dtype(g).name for g, _ in DTYPES])
def test_dtype_rules(given, computed):
    A = np.array([[1, 1], [0, 0]]).astype(given)
    T, B, blocks = velmar.block_diagonalize(A, sizes=[1, 1])
    assert T.dtype == B.dtype == computed
    assert blocks.dtype == np.float64
    # The values are A's own: B keeps the diagonal, whatever the dtype was.
    assert np.array_equal(np.diag(B), np.diag(A.astype(computed)))
    for M in (T, B):
        assert M.flags.f_contiguous and M.flags.writeable and M.flags.aligned
    # The automatic mode follows the same rules.
    T, B, blocks = velmar.block_diagonalize(A)
    assert T.dtype == B.dtype == computed and blocks.tolist() == [1, 1]


def test_complex_data_with_zero_imaginary_parts_stays_complex():
    A = np.triu(random_real(4, 35)).astype(np.complex128)
    T, B, _ = velmar.block_diagonalize(A, sizes=[1, 1, 2])
    assert T.dtype == B.dtype == np.complex128
    assert similarity_residual(A, T, B) < THRESHOLD
    assert transformation_defect(T, unit_columns=False) == ""


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_empty_matrix(dtype):
    A = np.zeros((0, 0), dtype=dtype)
    for kwargs in ({}, {"sizes": []}):
        T, B, blocks = velmar.block_diagonalize(A, **kwargs)
        assert T.shape == B.shape == (0, 0) and T.dtype == B.dtype == dtype
        assert blocks.shape == (0,) and blocks.dtype == np.float64
    # An empty A runs no mode, so even a bound below one is not examined.
    assert velmar.block_diagonalize(np.zeros((0, 0)), 0.5).blocks.shape == (0,)


def test_result_is_a_named_tuple():
    result = velmar.block_diagonalize(np.diag([3.0, 1.0]))
    assert isinstance(result, velmar.BlockDiagonalization)
    assert result._fields == ("T", "B", "blocks")
    assert result.T is result[0] and result.B is result[1] and result.blocks is result[2]


def test_docstring_example_runs_as_shown():
    failures, tried = doctest.testmod(velmar, verbose=False)[:2]
    assert tried > 0 and failures == 0
