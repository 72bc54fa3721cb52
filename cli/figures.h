// The figures the velmar command prints beside T and B: how well they
// satisfy A*T = T*B, how well conditioned T is, and the eigenvalues of each
// diagonal block of B. Each works on the matrices where they lie (real data
// in real arithmetic, complex data in split storage) and needs at most one
// n-by-n scratch array of its own.
#ifndef VELMAR_CLI_FIGURES_H
#define VELMAR_CLI_FIGURES_H

#include <complex>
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

// The eigenvalues of the diagonal block of B at rows and columns
// start ... start+size-1 (dgeev or zgeev without vectors; a 1-by-1 block
// is its entry). NaNs when the QR algorithm fails.
std::vector<std::complex<double>> block_eigenvalues(const MatrixView& B, int start, int size);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_FIGURES_H
