// The Hermitian congruence products R = X^H*P*X and R = X*P*X^H, with P
// Hermitian and given by its upper triangle. They rest on P = P' + P'^H,
// P' the upper triangle of P with its real diagonal halved: one triangular
// multiplication forms P'*X (or X*P') and one Hermitian rank-2k update the
// result. All matrices are column-major in interleaved complex storage;
// every buffer is the caller's, nothing is allocated and no host service is
// called.
#ifndef VELMAR_KERNELS_MATRIX_EQUATIONS_HERMITIAN_CONGRUENCE_H
#define VELMAR_KERNELS_MATRIX_EQUATIONS_HERMITIAN_CONGRUENCE_H

namespace velmar {

// job: exactly "C" selects R = X^H*P*X with X m x n (leading dimension m);
// any other text selects R = X*P*X^H with X n x m (leading dimension n).
// P: m x m, leading dimension m; only its upper triangle is read and the
// imaginary parts of its diagonal are ignored. On return each diagonal entry
// p_ii is (Re p_ii / 2, 0) and the rest of P is unchanged: the diagonal is
// not restored. R: n x n, leading dimension n, receives the full Hermitian
// result with a real diagonal. work: at least n*m complex elements; it
// receives P'*X or X*P'. n < 1 or m < 1 writes nothing.
void hermitian_congruence(const char* job, int n, int m, const double* X, double* P,
                          double* R, double* work);

}  // namespace velmar

#endif  // VELMAR_KERNELS_MATRIX_EQUATIONS_HERMITIAN_CONGRUENCE_H
