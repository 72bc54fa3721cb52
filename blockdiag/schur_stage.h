// The Schur stage of the automatic mode, real and complex: what the mode
// does to A before it splits, as one function, so that whoever needs the
// Schur form the mode splits (the analysis of a result, which searches the
// bound on it) computes exactly that form.
//
// The stage scales A by a power of two into the safe range
// (range_scaling.h), then computes its Schur form:
// - real A: real_schur_form(schur_by_size, ...) (DGEES below
//   kParallelSchurMinOrder, the module's own reduction from it on) with
//   the workspace rule of real_schur_workspace_size, on one BLAS thread
//   (single_threaded_blas), the parallel reduction on that scope's threads;
// - complex A: ZGEES with JOBVS = "V", SORT = "N" and LWORK =
//   dgees_workspace_size(n) complex elements, the BLAS at its configured
//   thread count (blas_as_configured).
// It touches no host service: nothing is allocated, nothing is reported
// but through `progress`.
#ifndef VELMAR_BLOCKDIAG_SCHUR_STAGE_H
#define VELMAR_BLOCKDIAG_SCHUR_STAGE_H

#include <cstddef>

#include "blockdiag/schur/schur_progress.h"

namespace velmar {

// The doubles WORK must hold for automatic_schur_stage at order n: the real
// Schur form's workspace, or ZGEES's WORK (in complex elements, two doubles
// each) and RWORK (n doubles).
std::size_t schur_stage_workspace_size(int n, bool is_complex);

// The Schur form of the automatic mode.
//
//   n           order, n >= 1.
//   is_complex  false: real data, one double per entry; true: interleaved
//               complex data, a (real, imaginary) pair per entry.
//   a           in: A, n x n, leading dimension n, finite. out: S, the
//               Schur form of 2^exponent * A: quasi upper triangular and
//               exactly zero below its 1x1 and 2x2 blocks (real), upper
//               triangular with whatever ZGEES leaves below the diagonal
//               (complex).
//   vs          out: the Schur vectors Q, n x n, leading dimension n, with
//               2^exponent * A = Q*S*Q^H.
//   w           out: the eigenvalues of S in the order of its diagonal:
//               real: wr[0 ... n-1] then wi[0 ... n-1] (2n doubles);
//               complex: n interleaved elements (2n doubles).
//   work        workspace of work_doubles doubles, overwritten; work_doubles
//               >= schur_stage_workspace_size(n, is_complex).
//   exponent    out: the power of two A was scaled by (0 when A was in the
//               safe range); B must be scaled back by 2^-exponent.
//   progress    reports of the real reduction from kParallelSchurMinOrder
//               on (schur_progress.h), or null; it may leave by an
//               exception, which leaves a, vs, w and work undefined.
//
// Returns 0 on success; nonzero when the factorization failed (DGEES's or
// ZGEES's positive INFO, or the QR iteration's) or handed back an infinity
// or a NaN in S, Q or the eigenvalues: the mode's "Schur decomposition of
// A matrix failed".
int automatic_schur_stage(int n, bool is_complex, double* a, double* vs, double* w,
                          double* work, std::size_t work_doubles, int* exponent,
                          const schur_progress* progress);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_STAGE_H
