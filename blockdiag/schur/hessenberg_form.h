// The Hessenberg form H = Q^T*A*Q and its orthogonal factor Q, by the
// blocked algorithms of LAPACK's DGEHRD (DLAHR2's panels of kHessenbergBlock
// columns and the updates after each) and DORGHR (DORGQR's blocks, DLARFT and
// DLARFB, DORG2R), with their large products spread over the module's pool
// in fixed chunks:
// - each panel column's product of the trailing matrix with its reflector
//   (the memory-bound half of the reduction), in chunks of columns: while
//   the trailing matrix fits in the cache, on a team of threads each of
//   which owns its share of the chunks for the whole panel; the sums of
//   its chunks, and the rows above the panel of Y = A*V*T, in chunks of
//   rows;
// - the update from the right by Y*V^T and from the left by the block
//   reflector, in chunks of columns;
// - each block reflector of the orthogonal factor, in chunks of columns.
// Every other step runs on the calling thread, as LAPACK runs it. The
// chunks depend on n only, so the results are the same whatever the number
// of threads. Reports of progress (fraction 0) come between the steps.
#ifndef VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_FORM_H
#define VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_FORM_H

#include <cstddef>

#include "blockdiag/schur/schur_progress.h"

namespace velmar {

// The columns of one panel (LAPACK's block size for both routines).
constexpr int kHessenbergBlock = 32;

// The threads share a panel column's product by pieces of its chunks of
// columns whose rows start at multiples of this from the panel's first row.
// That keeps the bits of one thread only when DGEMV gives each row the same
// bits on such a piece as on the whole column, which depends on the BLAS's
// kernel: see dgemv_keeps_row_bits_on_pieces.
constexpr int kHessenbergRowGranule = 64;

// Whether the linked BLAS's DGEMV gives each row of a product the same bits
// when the rows are taken in pieces that start at multiples of
// kHessenbergRowGranule as when they are taken whole, tried on products of a
// few shapes in `scratch` (at least 27*n + 64 doubles, n >= 256; its
// contents are overwritten): well under a millisecond, so each reduction
// that would share its products tries it afresh and keeps no state. The reduction shares a panel's
// products between threads only when it does; otherwise every product is
// one DGEMV per chunk of whole columns, as on one thread.
bool dgemv_keeps_row_bits_on_pieces(int n, double* scratch);

// Doubles of workspace both routines need at order n.
std::size_t hessenberg_form_workspace(int n);

// Reduces A to upper Hessenberg form, as DGEHRD does.
//
//   n         order, n >= 0.
//   ilo, ihi  0-based, 0 <= ilo <= ihi < n (ilo = 0, ihi = -1 for n = 0):
//             A is already upper triangular outside rows and columns
//             ilo .. ihi, as DGEBAL leaves it.
//   a         in: A, lda >= max(1, n). out: H on and above the first
//             subdiagonal; below it the reflectors that define Q (DGEHRD's
//             storage).
//   tau       out: n - 1 scalar factors of the reflectors (0 outside
//             ilo .. ihi - 1).
//   work      workspace of lwork >= hessenberg_form_workspace(n) doubles.
//   threads   the most threads to use, the calling thread included (>= 1).
//   progress  reports of fraction 0, or null.
//
// Returns 0, or -i when the i-th argument is not valid (nothing touched).
int reduce_to_hessenberg(int n, int ilo, int ihi, double* a, int lda, double* tau, double* work,
                         std::size_t lwork, int threads, progress_clock* progress);

// Forms the orthogonal Q of reduce_to_hessenberg's reflectors, as DORGHR
// does: q := Q (n x n, ldq >= max(1, n); what it held is not read), from
// the reflectors below the subdiagonal of a and tau (read only). The other
// arguments as above.
int form_hessenberg_vectors(int n, int ilo, int ihi, const double* a, int lda,
                            const double* tau, double* q, int ldq, double* work,
                            std::size_t lwork, int threads, progress_clock* progress);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_FORM_H
