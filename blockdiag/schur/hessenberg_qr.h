// The real Schur form of an upper Hessenberg matrix, with Schur vectors:
// the small-bulge multishift QR algorithm with aggressive early deflation
// (Braman, Byers and Mathias, 2002; the algorithm of LAPACK's DLAQR0, DLAQR3
// and DLAQR5), organised so that its work runs concurrently on the module's
// pool (task_pool.h):
// - the shifts of a sweep are chased as several chains of bulges, each in a
//   small diagonal window of its own, the windows of one step chased at
//   once;
// - everything a window's orthogonal transformation does outside it (the
//   rows to its right, the columns above it, the Schur vectors) is one
//   matrix product per slab, split into fixed chunks, the chunks of every
//   window run as tasks;
// - the deflation window's transformation is applied the same way; its
//   update of the Schur vectors runs on the pool's other threads while the
//   calling thread goes on with the next step (which does not read them).
// The decomposition into chains, windows and chunks depends on the order
// and the parameters only, every BLAS call runs on one thread, and every
// task writes its own part of the matrices: the result is the same, bit for
// bit, whatever the number of threads.
//
// If the iteration has not converged after its limit of iterations, LAPACK's
// DHSEQR continues from where it stands, with the Schur vectors carried
// along, so it fails only where DHSEQR would.
#ifndef VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_QR_H
#define VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_QR_H

#include <cstddef>

#include "blockdiag/schur/schur_progress.h"

namespace velmar {

// The iteration's parameters for a matrix of order n, fixed by n (and never
// by the number of threads), as the iteration uses them. Tests may change
// them (hessenberg_qr_parameters gives the defaults).
struct qr_parameters {
    int shifts = 2;            // shifts per sweep (even), for the whole order
    int window = 2;            // deflation window
    int chain_bulges = 1;      // bulges (shift pairs) in one chain of a sweep
    int chain_steps = 1;       // columns a chain moves in one window
    int update_chunk = 128;    // columns or rows in one task of an update
    int iteration_limit = 0;   // 0: 30 * max(10, order) iterations
};

// What one run of the iteration did: for measurements (the benchmarks'
// account of where the time goes).
struct qr_statistics {
    int windows = 0;                  // deflation windows examined
    int sweeps = 0;
    long shifts = 0;                  // shifts chased by the sweeps
    bool finished_by_dhseqr = false;  // the iteration limit was reached
    double window_seconds = 0.0;      // in the deflation windows, their updates included
    double sweep_seconds = 0.0;       // in the sweeps, their updates included
};

// The defaults for order n.
qr_parameters hessenberg_qr_parameters(int n);

// Doubles of workspace hessenberg_qr needs at order n with the parameters.
std::size_t hessenberg_qr_workspace(int n, const qr_parameters& parameters);

// Computes the real Schur form S = Q^T*H*Q of the n x n upper Hessenberg H
// and multiplies the given Z by Q, as LAPACK's DHSEQR does with JOB = "S"
// and COMPZ = "V".
//
//   n          order, n >= 0.
//   ilo, ihi   0-based, 0 <= ilo <= ihi < n (ilo = 0, ihi = -1 for n = 0):
//              H is already upper triangular in rows and columns outside
//              ilo .. ihi (H(ilo, ilo-1) = 0, H(ihi+1, ihi) = 0), as LAPACK's
//              DGEBAL leaves it; only rows and columns ilo .. ihi of Z are
//              changed, as with DHSEQR.
//   h          in: H, upper Hessenberg (entries below the subdiagonal are
//              not read), ldh >= max(1, n). out: S in real Schur form in
//              LAPACK's sense: quasi upper triangular, exactly zero below its
//              1x1 and 2x2 diagonal blocks, every 2x2 block standardised as
//              DLANV2 does (equal diagonal entries, off-diagonal entries of
//              opposite signs: a complex pair).
//   wr, wi     out: the eigenvalues, in the order of S's diagonal; a complex
//              pair as DLANV2 gives it, positive imaginary part first.
//   z          in: Z, n x n, ldz >= max(1, n). out: Z*Q.
//   work       workspace of lwork doubles, overwritten; lwork >=
//              hessenberg_qr_workspace(n, parameters).
//   threads    the most threads to use, the calling thread included (>= 1).
//   progress   the reports (every report's fraction is the part of the
//              eigenvalues deflated), or null for none.
//   statistics what the run did, or null.
//
// Returns 0 on success; i > 0 when DHSEQR, continuing, did not converge
// either (H and Z then hold its partial results, as DHSEQR leaves them); -i
// when the i-th argument is not valid (nothing is touched then). Nothing is
// allocated.
int hessenberg_qr(int n, int ilo, int ihi, double* h, int ldh, double* wr, double* wi,
                  double* z, int ldz, double* work, std::size_t lwork, int threads,
                  const qr_parameters& parameters, progress_clock* progress,
                  qr_statistics* statistics = nullptr);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_HESSENBERG_QR_H
