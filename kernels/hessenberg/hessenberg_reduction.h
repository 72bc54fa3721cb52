// Reduction of a state-space model (A, B, C), optionally with a descriptor
// matrix E, to Hessenberg form (A upper Hessenberg) or, with E, to
// Hessenberg-triangular form (A upper Hessenberg, E upper triangular) by
// orthogonal (real) or unitary (complex) transformations L and R:
//   A <- L*A*R,  E <- L*E*R,  B <- L*B,  C <- C*R.
//
// Parameters, in order (matrices column-major; the complex kernel takes
// every matrix and dwork in interleaved complex storage, and n, m, p and
// ldwork count complex values):
//   A        n x n, leading dimension n; overwritten.
//   E        n x n, leading dimension n, or null for a model without one.
//   n        order of the model.
//   update_b true: B (n x m, leading dimension n) is transformed in place;
//            false: B's buffer receives L (n x n; with E it must hold
//            n*max(n, m) values, and only its first m columns are multiplied
//            by the second factor of L, see below).
//   m        columns of B.
//   update_c true: C (p x n, leading dimension p) is transformed in place;
//            false: C's buffer receives R (n x n).
//   p        rows of C.
//   dwork    ldwork values: the first n hold the reflector scalars (TAU) of
//            the first factorization on return, the rest (LWORK = ldwork - n
//            values) is scratch.
//   ldwork   length of dwork.
//   beta     address of BETA (a (real, imaginary) pair for complex data) of
//            the two matrix products of the path with E; not read without E.
//   alpha    address of ALPHA of those products, likewise.
//
// Without E: A = Q*H*Q^H (dgehrd/zgehrd), L = Q^H, R = Q. A holds H in its
// upper triangle and first subdiagonal and the reflector vectors of Q below.
// With E: E = Qe*Re (QR), then (Qe^H*A, Re) goes to Hessenberg-triangular
// form by Q1 and Z1 (dgghrd/zgghrd); L = Q1^H*Qe^H and R = Z1; A and E are
// exactly zero below the first subdiagonal and the diagonal. The products
// that apply Q1^H to B's buffer and Z1 to C are gemm calls with the given
// alpha and beta, so for alpha = 1, beta = 0 they give L*B and C*Z1; other
// values give alpha*Q1^H*X + beta*X and alpha*C*Z1 + beta*C. Without
// update_b and with m < n, columns m+1 ... n of B's buffer keep Qe^H.
//
// Without update_b and without E, m is not read; without update_c, p is not
// read. With E the two scratch matrices Q1 and Z1 come from hxCalloc and go
// back through hxFree; nothing else is allocated.
//
// Failures raise "velmar:UnexpectedFailure" / "Reduction to Hessenberg form
// failed." through gwErrMsgIdAndTxt, which does not return: a nonzero INFO
// from any LAPACK routine, and, before any routine runs (a refused argument
// would reach LAPACK's XERBLA, which in some builds ends the process):
//   - n < 1;
//   - m < 0 where m is read (update_b, or with E);
//   - p < 1 with update_c (C's leading dimension p must be at least 1);
//   - LWORK = ldwork - n below max(n, m if update_b, p if update_c) without
//     E, or below max(n, n*m, n*p if update_c) with E.
// After a failure raised by an INFO check the buffers keep what the
// finished steps left.
#ifndef VELMAR_KERNELS_HESSENBERG_HESSENBERG_REDUCTION_H
#define VELMAR_KERNELS_HESSENBERG_HESSENBERG_REDUCTION_H

namespace velmar {

void reduce_to_hessenberg_real(double* A, double* E, int n, bool update_b, double* B, int m,
                               bool update_c, double* C, int p, double* dwork, int ldwork,
                               const double* beta, const double* alpha);

void reduce_to_hessenberg_complex(double* A, double* E, int n, bool update_b, double* B,
                                  int m, bool update_c, double* C, int p, double* dwork,
                                  int ldwork, const double* beta, const double* alpha);

}  // namespace velmar

#endif  // VELMAR_KERNELS_HESSENBERG_HESSENBERG_REDUCTION_H
