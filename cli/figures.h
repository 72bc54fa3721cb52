// The figures the velmar command prints beside T and B: how well they
// satisfy A*T = T*B, how well conditioned T is, and the eigenvalues of each
// diagonal block of B. Each works on the matrices where they lie (real data
// in real arithmetic, complex data in split storage) and needs at most one
// n-by-n scratch array of its own.
#ifndef VELMAR_CLI_FIGURES_H
#define VELMAR_CLI_FIGURES_H

#include <complex>
#include <utility>
#include <vector>

#include "cli/matrix_io.h"

namespace velmar_cli {

// ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps) for n-by-n A, T and B,
// each real or complex (a missing imaginary part is zero); 0 for n = 0.
// The products are formed a panel of columns at a time on copies scaled by
// powers of two (A and B by the reciprocal of A's largest entry, T and B by
// that of T's), so neither overflow nor underflow spoils them; powers of two
// change no digit, and the ratio does not depend on them. The denominator
// is kept at least DBL_MIN/eps, as LAPACK's test routines floor theirs, so
// A = 0 does not make any B pass.
double scaled_residual(const MatrixView& A, const MatrixView& T, const MatrixView& B);

// LAPACK's estimate of the 1-norm condition number of T (an LU
// factorization by dgetrf or zgetrf, then dgecon or zgecon). The estimate
// never exceeds the true cond_1(T) by more than rounding, and is usually
// within a factor 3 of it. Infinite for a singular T; 0 for n = 0.
double condition_estimate(const MatrixView& T);

// The estimate of condition_estimate from T's LU factors, made by dgetrf
// (lu_real) or zgetrf (lu_complex, the other null) with status getrf_info:
// the same figure, for callers that keep the factors.
double condition_from_lu(const MatrixView& T, const double* lu_real,
                         const std::complex<double>* lu_complex, const int* pivots,
                         int getrf_info);

// The eigenvalues of the diagonal block of B at rows and columns
// start ... start+size-1. A quasi upper triangular block (as every block
// of the module's B is) gives them from its diagonal: its 1-by-1 pieces
// exactly, its 2-by-2 pieces in closed form (pair_eigenvalues), in the
// order of the diagonal. Any other block goes to dgeev or zgeev without
// vectors; NaNs when the QR algorithm fails.
std::vector<std::complex<double>> block_eigenvalues(const MatrixView& B, int start, int size);

// The eigenvalues of [a b; c d] on entries scaled by a power of two: a
// real pair (real_data) computed without cancellation, the one on the side
// of (a - d) first; a complex conjugate pair with the positive imaginary
// part first; for complex data both roots of the characteristic polynomial
// without cancellation. The same rule as the other velmar hosts'.
std::pair<std::complex<double>, std::complex<double>> pair_eigenvalues(
    std::complex<double> a, std::complex<double> b, std::complex<double> c,
    std::complex<double> d, bool real_data);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_FIGURES_H
