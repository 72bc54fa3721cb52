// The real Schur form of the automatic mode: A = Q*S*Q^T with Q orthogonal
// and S in real Schur form, as LAPACK's DGEES computes it with JOBVS = "V"
// and SORT = "N".
//
// Below kParallelSchurMinOrder DGEES itself runs, called exactly as the
// automatic mode always called it, so that small matrices keep DGEES's
// results bit for bit. From that order on the module's own reduction runs,
// whatever the number of threads available (one included), so that its
// results never depend on that number: DGEES's steps (DGEBAL's permutation,
// DGEES's scaling of a tiny or huge A, the Hessenberg form and its
// orthogonal factor, the QR iteration, DGEBAK) with the Hessenberg
// reduction and the QR iteration spread over the module's pool
// (hessenberg_form.h, hessenberg_qr.h).
#ifndef VELMAR_BLOCKDIAG_SCHUR_REAL_SCHUR_H
#define VELMAR_BLOCKDIAG_SCHUR_REAL_SCHUR_H

#include <cstddef>

#include "blockdiag/schur/schur_progress.h"

namespace velmar {

enum schur_choice {
    schur_by_size,   // the parallel reduction from kParallelSchurMinOrder on, DGEES below it
    schur_dgees,     // DGEES
    schur_parallel,  // the parallel reduction at every order
};

// The crossover: the order from which the parallel reduction is used. Set
// from velmar_bench's comparison of both at one thread and with all of
// them (docs/PERFORMANCE.md).
constexpr int kParallelSchurMinOrder = 1000;

// The implementation `choice` resolves to at order n: schur_dgees or
// schur_parallel.
schur_choice resolve_schur_choice(schur_choice choice, int n);

// DGEES's workspace at order n as the automatic mode gives it:
// max(33*n, m*(m + 2)) with m = min(n + 6, 50). 33*n covers its Hessenberg
// reduction and the generation of the Schur vectors with LAPACK's block
// size 32, m*(m + 2) the shifts and deflation window of its QR iteration
// for small n; the size also sets DGEES's blocking, so it is the size the
// mode has always passed.
std::size_t dgees_workspace_size(int n);

// The number of doubles WORK must hold for real_schur_form at order n with
// the implementation `choice` resolves to.
std::size_t real_schur_workspace_size(schur_choice choice, int n);

// Computes the real Schur form of the n x n A and its Schur vectors.
//
//   choice   which implementation (see above).
//   n        order, n >= 0.
//   a        in: A, finite, lda >= max(1, n). out: S, quasi upper triangular,
//            exactly zero below its 1x1 and 2x2 diagonal blocks, each 2x2
//            block standardised as DLANV2 does (DGEES's form).
//   wr, wi   out: the eigenvalues in the order of S's diagonal, n each; a
//            complex pair as DLANV2 gives it, positive imaginary part first.
//   vs       out: the orthogonal Q, n x n, ldvs >= max(1, n); what it held
//            is not read.
//   work     workspace of lwork doubles, overwritten; lwork >=
//            real_schur_workspace_size(choice, n).
//   threads  the most threads the parallel reduction may use, the calling
//            thread included (>= 1); DGEES runs on the calling thread.
//   progress reports (the fraction of the eigenvalues deflated: 0 until
//            the QR iteration starts, 1 at the end), or null. DGEES's
//            branch reports nothing.
//
// Returns 0 on success; DGEES's positive INFO, or the QR iteration's, when
// the iteration failed to converge (a, vs, wr and wi then hold partial
// results); -i when the i-th argument (counted from choice = 1) is not
// valid (nothing is touched then). Nothing is allocated; the BLAS is called
// as it is set (the automatic mode sets it to one thread, blas_threads.h).
int real_schur_form(schur_choice choice, int n, double* a, int lda, double* wr, double* wi,
                    double* vs, int ldvs, double* work, std::size_t lwork, int threads,
                    const schur_progress* progress);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_REAL_SCHUR_H
