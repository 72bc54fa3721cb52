// The split of a complex Schur form into diagonal blocks for the automatic
// mode: the reduction of SLICOT's MB03RZ with JOBX = "U", SORT = "C" and
// TOL = 0, written here (Debian's SLICOT predates MB03RZ), unblocked as
// MB03RZ does it, or blocked with the same decisions for large orders.
//
// MB03RZ takes the diagonal entries of the upper triangular Schur form S
// from the top left down. For the current block A11 (1x1 to begin with) it
// solves -A11*P + P*A22 = A12 against the whole trailing part A22 by MB03RW,
// one entry of P at a time (column by column, each column from the bottom
// up), and gives up as soon as an entry's divisor is so small that the
// entry would overflow, or the entry's modulus exceeds PMAX. A block that
// does not split takes in the eigenvalue of A22 closest to one of its own
// (moved next to it by ZTREXC) and tries again. A block that splits is
// accepted: X := X*[I P; 0 I] on the columns to its right, A12 := 0, then
// its columns of X are scaled to unit norm and A11 with them. Each accepted
// P has entries of modulus at most PMAX, which bounds the condition of that
// one step, not of T.
//
// The unblocked implementation is MB03RZ's, with its MB03RW and MA02AZ, in
// its order of operations and through the BLAS and LAPACK routines it calls
// (ZTREXC, ZGEMM, ZGEMV, ZDOTU, ZLANTR, DZNRM2, ZSCAL, and ZLADIV's DLADIV),
// so it gives MB03RZ's results bit for bit on the same libraries.
//
// The blocked implementation makes the same decisions with level-3 work, as
// the real blocked split does (blockdiag/block_split.h):
// - A split leaves the trailing part of S as it was, so the first attempts
//   of consecutive 1x1 blocks are independent equations, one row of P each:
//   a panel of up to kComplexPanelMaxBlocks of them is solved at once
//   against S, its right-hand sides updated by ZGEMM a chunk of columns at a
//   time, each entry still divided with ZLADIV's arithmetic and judged as
//   MB03RW judges it (with MB03RW's bounds for that block's orders, the
//   largest modulus of its trailing part taken from row maxima of S kept up
//   to date).
// - The transformation is kept deferred, T = Q*(I - N)^-1 with N holding
//   the accepted P of every block in its rows, formed by one ZTRSM at the
//   end instead of a rank-k update of all of X per block; N is kept in the
//   rows of the finished blocks of S itself, where MB03RZ has zeros.
// - A swap moves eigenvalues inside the trailing part only: it rotates Q's
//   columns and the same columns of the rows above, which in S are N's rows
//   of the finished blocks, so ZTREXC on S and Q updates the deferred form
//   exactly, and the trailing part of S stays bit for bit the one MB03RZ
//   sees. A block that failed once is retried with the unblocked MB03RW on
//   that trailing part; the panel results of the blocks after it are kept
//   when no swap was needed and solved again otherwise.
// The entries of a panel are summed in another order than MB03RW's, so they
// differ from MB03RZ's by rounding, and a block whose largest entry lies
// within rounding of PMAX (or of MB03RW's overflow limit) could be decided
// the other way; everything else is decided as MB03RZ decides it: the
// retries, the closest-neighbour choices and the swaps are the same
// computations on the same data. T and B differ from MB03RZ's by rounding;
// the bound on each step's entries holds for both, neither bounds cond(T).
#ifndef VELMAR_BLOCKDIAG_COMPLEX_SPLIT_H
#define VELMAR_BLOCKDIAG_COMPLEX_SPLIT_H

#include <cstddef>

#include "blockdiag/block_split.h"

namespace velmar {

// The crossover: the order from which the blocked implementation is used.
// Below it the unblocked one runs, so that small matrices get MB03RZ's
// results bit for bit; from it on the blocked one is the faster (measured
// with velmar_bench, docs/PERFORMANCE.md).
constexpr int kBlockedComplexSplitMinOrder = 3;

// Rows (1x1 blocks) in one panel of the blocked implementation.
constexpr int kComplexPanelMaxBlocks = 128;

// The implementation `choice` resolves to at order n: split_blocked or
// split_unblocked (split_by_size: blocked from kBlockedComplexSplitMinOrder
// on).
split_choice resolve_complex_split_choice(split_choice choice, int n);

// The number of doubles DWORK must hold for split_complex_schur_form at
// order n: none for the unblocked implementation; 2*(n^2 + min(n,
// kComplexPanelMaxBlocks)*n) + 2*n + 1 for the blocked one (the deferred
// triangular factor and a panel's solutions, in complex elements, and the
// row maxima of S with their running maxima from the bottom).
std::size_t complex_split_workspace_size(split_choice choice, int n);

// Reduces the n x n upper triangular (complex Schur) form A to block-
// diagonal form, as MB03RZ with JOBX = "U", SORT = "C" and TOL = 0 does,
// with the implementation `choice` resolves to. Complex matrices and
// vectors are in interleaved storage (a (real, imaginary) pair of doubles
// per element), leading dimensions counted in complex elements.
//
//   n       order of A and X, n >= 0.
//   pmax    bound on the modulus of every entry of each step's solution P,
//           pmax >= 1 (a NaN passes, as in MB03RZ, and then bounds nothing).
//   a       in: A upper triangular (zgees's output), lda >= max(1, n); the
//           strictly lower part must be zero (it is used as workspace).
//           out: B, block diagonal, exactly zero outside the diagonal
//           blocks, which are upper triangular and scaled with T's columns
//           (so their diagonal entries can differ from A's by rounding).
//   x       in: a given n x n matrix (the Schur vectors), ldx >= max(1, n).
//           out: X times the transformation, so that B = T^-1*A_in*T holds
//           for T = X_out when X_in is unitary and A = X_in*A_in*X_in^H.
//           Every column has unit 2-norm (unless its norm was below
//           safe minimum / eps, which MB03RZ leaves unscaled).
//   nblcks  out: the number of diagonal blocks.
//   blsize  out: their orders, from the top left down, in the first nblcks
//           of its n entries.
//   w       out: the eigenvalues (n complex elements): A's diagonal in the
//           order of B's diagonal, before the scaling.
//   dwork   workspace of ldwork doubles, overwritten; ldwork >=
//           complex_split_workspace_size(choice, n) (may be null when that
//           is 0).
//
// Returns 0, or -i when the i-th argument (counted from choice = 1) is not
// valid; nothing is touched then. Nothing is allocated. A transformation
// that does not fit in doubles (possible only when pmax is huge, Inf or NaN)
// comes back as infinities or NaNs in x and a; the caller checks.
int split_complex_schur_form(split_choice choice, int n, double pmax, double* a, int lda,
                             double* x, int ldx, int* nblcks, int* blsize, double* w,
                             double* dwork, std::size_t ldwork);

// The complex division (a + ib) / (c + id) = p + iq of the blocked
// split's entries: LAPACK's DLADIV (the robust division of Baudin and
// Smith, which ZLADIV calls) with DLADIV's own operations in its order, so
// that p and q come out bit for bit as DLADIV's.
void complex_division(double a, double b, double c, double d, double* p, double* q);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_COMPLEX_SPLIT_H
