// Upper triangular factors U of the Hermitian solutions X = U^H*U of the
// complex Lyapunov equations with a triangular (complex Schur form) A:
//
//   continuous time:  A^H*X + X*A   = -B^H*B   (Re a_kk < 0)
//   discrete time:    A^H*X*A - X   = -B^H*B   (|a_kk| < 1)
//
// computed by Hammarling's method, one row of U per step, without forming X
// or B^H*B. All matrices are column-major in interleaved complex storage
// ((real, imaginary) double pairs); every buffer is the caller's, nothing is
// allocated and no host service is called.
#ifndef VELMAR_KERNELS_MATRIX_EQUATIONS_LYAPUNOV_FACTORS_H
#define VELMAR_KERNELS_MATRIX_EQUATIONS_LYAPUNOV_FACTORS_H

namespace velmar {

// Continuous-time factor. A is n x n (leading dimension n, upper
// triangular; its strictly lower triangle is read but has no effect), B is
// m x n (leading dimension m) and is overwritten with working values, U is
// n x n (leading dimension n), work holds at least n + (n-1)^2 complex
// elements.
//
// For every completed step k, U(k, k) = (u_k, +0.0) and, when u_k != 0, the
// rest of row k is written. The strictly lower triangle of U and the rows
// with u_k = 0 right of the diagonal keep their prior contents: pass U
// zero-filled to obtain the whole factor. m = 0 or n = 0 writes nothing but
// status.
//
// status: 0 success; 1 when the first unstable diagonal entry met has
// Re a_kk = 0, 2 when it has Re a_kk > 0. The sweep stops there, with rows
// 0 ... k-1 of U computed and U(k, k) not written.
void continuous_lyapunov_factor(int n, int m, const double* A, double* B, double* U,
                                double* work, int* status);

// Brings an m x n upper Hessenberg H (leading dimension m) to upper
// triangular form with plane rotations of adjacent rows, H := Q^H*H. Each
// rotated diagonal entry H(i, i), i < count, is then made real and
// non-negative by scaling row i, where count = n when n < m, otherwise
// m - 1; when m <= n the last diagonal entry H(m-1, m-1) may stay complex.
// H^H*H is preserved. Entries below the first subdiagonal are not read.
void givens_retriangularize(int m, int n, double* H);

// Discrete-time factor. A is n x n (leading dimension n, upper triangular
// with zeros in its strictly lower triangle), B is m x n (leading dimension
// m) and is replaced first by the triangular factor of its QR factorization,
// then by working values; U as for the continuous-time factor; work holds
// at least 2n^2 + 3n complex elements.
//
// status: 0 success; 1 when the first diagonal entry met with |a_kk| >= 1
// has modulus 1, 2 when it exceeds 1. The sweep stops there, with B already
// factorized, rows 0 ... k-1 of U computed and U(k, k) not written.
void discrete_lyapunov_factor(int n, int m, const double* A, double* B, double* U,
                              double* work, int* status);

}  // namespace velmar

#endif  // VELMAR_KERNELS_MATRIX_EQUATIONS_LYAPUNOV_FACTORS_H
