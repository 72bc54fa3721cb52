// Solver for the complex matrix equation
//
//   A*X*B^H + s*X = C
//
// with A (n x n) and B (m x m) upper triangular, for instance complex Schur
// factors; s = -1 gives the discrete-time Sylvester (Stein) equation. All
// matrices are column-major in interleaved complex storage; every buffer is
// the caller's, nothing is allocated and no host service is called.
#ifndef VELMAR_KERNELS_MATRIX_EQUATIONS_DISCRETE_SYLVESTER_H
#define VELMAR_KERNELS_MATRIX_EQUATIONS_DISCRETE_SYLVESTER_H

namespace velmar {

// A: n x n, leading dimension n; B: m x m, leading dimension m; their
// strictly lower triangles are never read. X: n x m, leading dimension n,
// holds C on entry and the solution on return. work: at least L^2 + m
// complex elements, L = max(n, m).
//
// The solution is peeled from the bottom-right corner of X up the diagonal;
// a last triangular system finishes the first column (n >= m) or the first
// row (n < m).
//
// status: 0 success; 1 when a corner coefficient a_ii*conj(b_jj) + s is
// exactly zero (that corner is left unchanged); otherwise the INFO of the
// first triangular system with an exactly zero diagonal entry, whose
// right-hand side is left unsolved. On failure X is partly solved. When
// n = 0 or m = 0 nothing is read or written, status included.
void solve_discrete_sylvester(int n, int m, int s, const double* A, const double* B,
                              double* X, double* work, int* status);

}  // namespace velmar

#endif  // VELMAR_KERNELS_MATRIX_EQUATIONS_DISCRETE_SYLVESTER_H
