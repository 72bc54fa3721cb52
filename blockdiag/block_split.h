// The split of a real Schur form into diagonal blocks for the automatic
// mode: SLICOT's mb03rd with JOBX = "U", SORT = "C" and TOL = 0, or a
// blocked implementation of the same reduction for large orders.
//
// mb03rd takes the diagonal blocks of the Schur form S from the top left
// down. For the current block A11 (1x1 or 2x2 to begin with) it solves
// -A11*P + P*A22 = A12 against the whole trailing part A22 by mb03ry, one
// elementary piece (1x1 to 2x2, by DLASY2) at a time, and gives up as soon
// as a piece needs DLASY2's scaling or has an infinity norm above PMAX. A
// block that does not split takes in the eigenvalue of A22 closest to its
// own (moved next to it by mb03rx, that is by DTREXC swaps) and tries again.
// A block that splits is accepted: X := X*[I P; 0 I] on the columns to its
// right, A12 := 0, then its columns of X are scaled to unit norm and A11
// with them. Each accepted P has entries of at most PMAX, which bounds the
// condition of that one step, not of T.
//
// The blocked implementation makes the same decisions with level-3 work:
// - A split leaves the trailing part of S as it was, so the equations of
//   consecutive blocks are independent until a block fails: a panel of up
//   to kPanelMaxBlocks blocks is solved at once against S, its right-hand
//   sides updated by DGEMM a chunk of columns at a time, each piece still
//   solved and judged by DLASY2 exactly as mb03ry judges it.
// - The transformation is kept deferred, T = Q*(I - N)^-1 with N holding
//   the accepted P of every block in its rows (the product of the unit
//   upper block-triangular steps), so it costs one DTRSM at the end instead
//   of a rank-1 or rank-2 update of all of X per block. N is kept in the
//   rows of the finished blocks of S itself, where mb03rd has zeros.
// - A swap moves eigenvalues inside the trailing part only: it rotates Q's
//   columns and the same columns of the rows above, which in S are N's rows
//   of the finished blocks, so calling mb03rx on S and Q updates the
//   deferred form exactly. The trailing part of S is then bit for bit the
//   one mb03rd sees. A block that failed once is retried on that trailing
//   part. Below the order 192 the retry is mb03ry's arithmetic exactly, in
//   place with LDC = n and mb03ry's BLAS calls (the leading dimension
//   decides the order of OpenBLAS's sums), so that it rounds as mb03rd's
//   does. From 192 on it is solved in a compact copy by tiles with DGEMM
//   updates, each piece still solved and judged by DLASY2's arithmetic and
//   the solve stopping at the first piece that fails, as mb03ry stops; any
//   order in which every piece comes after the pieces it depends on makes
//   the same decision (up to that rounding), so the tile around the piece where the block's last
//   retry failed goes first (a retry after a swap mostly fails there
//   again). The panel results of the blocks after it are kept when no swap
//   was needed and solved again otherwise.
// - The closest neighbour is mb03rd's choice, DLAPY2 for every pair but
//   those whose larger modulus of difference already rules them out.
// - mb03rd looks for the closest eigenvalue only among those nearer than
//   the value of its variable SC at that moment: 1/safe minimum for the
//   first block, afterwards the reciprocal of the norm that the last column
//   of the previous block had before its scaling. The blocked
//   implementation computes that norm from the deferred form when it needs
//   it.
// The pieces of a panel and of a tiled retry are summed in another order
// than mb03ry's, so they differ from mb03rd's by rounding, and a block
// whose largest piece lies within rounding of PMAX (or a neighbour within
// rounding of that limit) could be decided the other way; everything else is decided as mb03rd
// decides it. T and B differ from mb03rd's by rounding; mb03rd's bound on
// each step's pieces holds for both, neither bounds cond(T).
#ifndef VELMAR_BLOCKDIAG_BLOCK_SPLIT_H
#define VELMAR_BLOCKDIAG_BLOCK_SPLIT_H

#include <cstddef>

namespace velmar {

enum split_choice {
    split_by_size,    // blocked from kBlockedSplitMinOrder on, mb03rd below it
    split_unblocked,  // mb03rd
    split_blocked,    // the blocked implementation at every order
};

// The crossover: the order from which the blocked implementation is used.
// Below it mb03rd runs, so that small matrices get mb03rd's results bit for
// bit; from it on the blocked implementation is the faster one (measured
// with velmar_bench, docs/PERFORMANCE.md).
constexpr int kBlockedSplitMinOrder = 8;

// Elementary blocks (1x1 or 2x2) in one panel of the blocked implementation.
constexpr int kPanelMaxBlocks = 64;

// The implementation `choice` resolves to at order n: split_blocked or
// split_unblocked.
split_choice resolve_split_choice(split_choice choice, int n);

// The number of doubles DWORK must hold for split_schur_form at order n:
// n for mb03rd; n + n^2 + min(n, 2*kPanelMaxBlocks)*n for the blocked
// implementation (the deferred triangular factor, the panel's solutions and
// mb03rd's own n).
std::size_t split_workspace_size(split_choice choice, int n);

// Reduces the n x n real Schur form A to block-diagonal form, as mb03rd
// with JOBX = "U", SORT = "C" and TOL = 0 does, with the implementation
// `choice` resolves to.
//
//   n       order of A and X, n >= 0.
//   pmax    bound on the infinity norm of each elementary piece of each
//           step's solution, pmax >= 1 (a NaN passes, as in mb03rd, and then
//           bounds nothing).
//   a       in: A in real Schur form (dgees's output), lda >= max(1, n).
//           out: B, block diagonal, exactly zero outside the diagonal blocks,
//           which are in Schur canonical form and scaled with T's columns.
//   x       in: a given n x n matrix (the Schur vectors), ldx >= max(1, n).
//           out: X times the transformation, so that B = T^-1*A_in*T holds for
//           T = X_out when X_in is orthogonal and A = X_in*A_in*X_in^T.
//           Every column has unit 2-norm.
//   nblcks  out: the number of diagonal blocks.
//   blsize  out: their orders, from the top left down, in the first nblcks
//           of its n entries.
//   wr, wi  out: the real and imaginary parts of the eigenvalues of B, in
//           the order of its diagonal (n entries each).
//   dwork   workspace of ldwork doubles, overwritten; ldwork >=
//           split_workspace_size(choice, n).
//   threads the threads the blocked implementation may give its final
//           product with T to (the module's pool, task_pool.h); its tasks
//           are fixed by n alone, so the results do not depend on it.
//
// Returns 0, or -i when the i-th argument (counted from choice = 1) is not
// valid; nothing is touched then. Nothing is allocated. A transformation
// that does not fit in doubles (possible only when pmax is huge, Inf or NaN)
// comes back as infinities or NaNs in x and a; the caller checks.
int split_schur_form(split_choice choice, int n, double pmax, double* a, int lda, double* x,
                     int ldx, int* nblcks, int* blsize, double* wr, double* wi, double* dwork,
                     std::size_t ldwork, int threads = 1);

// One elementary piece of the blocked split: LAPACK's DLASY2 with LTRANL =
// LTRANR = false and ISGN = -1, that is TL*X - X*TR = SCALE*B for X of
// order n1 x n2 (1 or 2 each), with DLASY2's own operations in its order, so
// that X, SCALE and XNORM come out bit for bit as DLASY2's. X is stored
// with leading dimension n1. DLASY2's INFO (a perturbed pivot) is not
// reported: mb03ry does not look at it.
void sylvester_piece(int n1, int n2, const double* tl, int ldtl, const double* tr, int ldtr,
                     const double* b, int ldb, double* scale, double* x, double* xnorm);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_BLOCK_SPLIT_H
