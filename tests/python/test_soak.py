"""10⁵ calls in one process, mixing successes, errors and warnings, with the
process's resident memory watched: after a warm-up it may grow by no more
than a small allowance, whatever the number of calls. Every call's outcome
is checked too."""

import os
import warnings

import numpy as np
import pytest

import velmar

CALLS = 100_000
WARM_UP = 5_000
ALLOWANCE = 1 << 20  # bytes


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


GENERAL = np.array([[4.0, 1, -2], [0.5, 3, 1], [2, -1, 1]])
TRIANGULAR_COMPLEX = np.array([[1 + 1j, 2, 3j], [0, 2, 1 - 1j], [0, 0, -1j]])
REPEATED = np.array([[2.0, 1, 1], [0, 2, 1], [0, 0, 2]])
QUASI = np.array([[1.0, 2, 5], [0, 3, 6], [0, -4, 3]])


def expect_error(cls, identifier, call):
    try:
        call()
    except cls as error:
        assert getattr(error, "identifier", identifier) == identifier
        return
    raise AssertionError(f"no {cls.__name__}")


def one_of_each(caught):
    """One call of every kind; `caught` records the warnings."""
    T, B, blocks = velmar.block_diagonalize(GENERAL)
    assert blocks.tolist() == [1, 2]
    assert velmar.block_diagonalize(GENERAL, 2.0).T.shape == (3, 3)
    T, B, blocks = velmar.block_diagonalize(TRIANGULAR_COMPLEX, sizes=[1, 1, 1])
    assert B.dtype == np.complex128
    T, B, blocks = velmar.block_diagonalize(REPEATED, sizes=[1, 1, 1])
    assert len(caught) == 2
    caught.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error", velmar.InaccurateResultWarning)
        expect_error(velmar.InaccurateResultWarning, "velmar:InaccurateResult",
                     lambda: velmar.block_diagonalize(REPEATED, sizes=[1, 1, 1]))
    expect_error(velmar.InputError, "velmar:InputArguments",
                 lambda: velmar.block_diagonalize(GENERAL, 0.5))
    T, B, blocks = velmar.block_diagonalize(TRIANGULAR_COMPLEX)
    assert B.dtype == np.complex128 and blocks.tolist() == [1, 1, 1]
    expect_error(velmar.InputError, "velmar:SizeMismatch",
                 lambda: velmar.block_diagonalize(QUASI, sizes=[2, 1]))
    expect_error(velmar.InputError, "velmar:OutputArguments",
                 lambda: velmar.block_diagonalize(np.ones((2, 2, 2))))
    expect_error(velmar.NumericalError, "velmar:UnexpectedFailure",
                 lambda: velmar.block_diagonalize(np.array([[1.0, 1e300], [0, 1 + 1e-10]]),
                                                  sizes=[1, 1]))
    expect_error(TypeError, None, lambda: velmar.block_diagonalize([["a"]]))


KINDS_PER_ROUND = 11


@pytest.mark.soak
def test_resident_memory_stays_flat_over_many_calls():
    rounds = -(-CALLS // KINDS_PER_ROUND)
    warm_up = WARM_UP // KINDS_PER_ROUND
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", velmar.InaccurateResultWarning)
        for _ in range(warm_up):
            one_of_each(caught)
        before = resident_bytes()
        for _ in range(rounds - warm_up):
            one_of_each(caught)
        after = resident_bytes()
    growth = after - before
    print(f"{rounds * KINDS_PER_ROUND} calls: resident {before} -> {after} bytes")
    assert growth <= ALLOWANCE
