// The parts of the QR iteration of hessenberg_qr.h, shared by its three
// files: the driver and the off-window updates (hessenberg_qr.cpp), the
// bulge-chasing sweep (bulge_chase.cpp) and the deflation window
// (deflation_window.cpp). Indices are 0-based; every matrix is column-major.
#ifndef VELMAR_BLOCKDIAG_SCHUR_QR_PARTS_H
#define VELMAR_BLOCKDIAG_SCHUR_QR_PARTS_H

#include <cstddef>

#include "blockdiag/schur/hessenberg_qr.h"
#include "blockdiag/schur/schur_progress.h"

namespace velmar {
namespace qr_parts {

// Below this order a deflation window's Schur form, and the shifts drawn
// from the bottom of the active block, come from DLAHQR; from it on from
// DLAQR4 (LAPACK's NMIN).
constexpr int kSmallOrder = 75;

struct background_update;

// Everything one run of the iteration works on.
struct qr_state {
    int n = 0;
    double* h = nullptr;
    int ldh = 0;
    double* z = nullptr;
    int ldz = 0;
    int iloz = 0;  // rows of Z that are updated: iloz .. ihiz
    int ihiz = -1;
    double* wr = nullptr;
    double* wi = nullptr;
    int threads = 1;
    qr_parameters parameters;
    progress_clock* progress = nullptr;
    double deflated_outside = 0.0;  // eigenvalues outside ilo .. ihi, for the reports

    // LAPACK's constants of the iteration.
    double safmin = 0.0;
    double ulp = 0.0;
    double smlnum = 0.0;

    // Workspace (parts of the caller's).
    double* shadow = nullptr;         // products of the off-window updates
    std::size_t shadow_size = 0;
    double* chain_u = nullptr;        // one window transformation per chain
    int chain_u_ld = 0;               // leading dimension and order bound of each
    int chain_count = 0;              // chains the space holds
    double* sweep_reflectors = nullptr;  // tau, v1, v2 of each bulge of a sweep
    double* window_t = nullptr;       // the deflation window's copy of H ...
    double* window_v = nullptr;       // ... and its orthogonal transformation
    int window_ld = 0;                // leading dimension of both (>= window, shifts)
    double* window_work = nullptr;    // DLAQR4, DGEHRD, DORMHR, DTREXC
    int window_lwork = 0;
    // The last deflation window's update of the Schur vectors, running on
    // the pool's threads while the calling thread goes on (see
    // start_vectors_update), and a copy of its U - I (background_ld square:
    // the windows of the parameters' size; larger ones are applied at once).
    background_update* background = nullptr;
    double* background_u = nullptr;
    int background_ld = 0;
};

// An orthogonal transformation U of order `order` that has been applied to
// H(w0 : w0+order-1, w0 : w0+order-1) and must now be applied to the rest:
// from the left to the rows w0 .. w0+order-1 in the columns to its right up
// to col_end - 1, from the right to the columns w0 .. w0+order-1 in the rows
// row_begin .. w0 - 1 above it, and from the right to Z's columns
// w0 .. w0+order-1 (rows iloz .. ihiz). It is given as U - I (see
// subtract_identity): a block C becomes C + C*(U - I), one pass over C fewer
// than C*U into a copy and back.
struct window_transform {
    int w0 = 0;
    int order = 0;
    const double* u_minus_i = nullptr;
    int ldu = 0;
    int row_begin = 0;
    int col_end = 0;
};

// Which parts of the windows' updates to apply.
enum update_part : int {
    update_rows_right = 1,     // H(window rows, columns to the right) := U^T * ...
    update_columns_above = 2,  // H(rows above, window columns) := ... * U
    update_vectors = 4,        // Z(rows, window columns) := ... * U
};

// U := U - I for the order x order U (the form window_transform takes).
void subtract_identity(double* u, int ldu, int order);

// Applies the chosen parts of the transformations of `count` windows whose
// rows and columns are disjoint, as tasks of fixed chunks of
// parameters.update_chunk rows or columns (each chunk copied into the shadow
// space, then one DGEMM adds its product with U - I). The left and right parts of different windows may
// meet in a block H(rows of one, columns of the other): the caller applies
// update_rows_right before update_columns_above, in separate calls.
void apply_outside_windows(qr_state& q, const window_transform* windows, int count, int parts);

// Starts update_vectors of the window w (one window, not a chain's) as a
// batch that the pool's threads other than the calling one run while it
// goes on; its U - I is copied first, so the caller may reuse its own. Only
// the Schur vectors are written, and nothing but the updates reads them
// before the end, so the next step may begin at once: the next
// apply_outside_windows (which reuses the shadow space) and the end of the
// iteration wait for it. With one thread, or when the shadow space cannot
// hold the whole update, it is applied before the call returns. The chunks
// are those of apply_outside_windows, whichever thread runs them.
void start_vectors_update(qr_state& q, const window_transform& w);

// Waits for the update start_vectors_update started, if any.
void finish_background(qr_state& q);

// The doubles of shadow space apply_outside_windows needs for windows whose
// orders add up to `orders` in an order-n matrix.
std::size_t shadow_doubles(int n, int orders);

// One small-bulge multishift QR sweep over the active block ktop .. kbot with
// the `shift_count` shifts (even, >= 2) in sr, si: pairs of real shifts or
// complex conjugate pairs.
void multishift_sweep(qr_state& q, int ktop, int kbot, int shift_count, double* sr,
                      double* si);

// The window of bulges a chain needs, and the chains of a sweep with
// `shifts` shifts, under the parameters.
int chain_window_order(const qr_parameters& parameters);
int sweep_chain_count(const qr_parameters& parameters, int shifts);

// Aggressive early deflation in the bottom nw x nw window of the active
// block ktop .. kbot (LAPACK's DLAQR3): nd eigenvalues deflated at the
// bottom (their values in wr, wi), and the ns undeflated eigenvalues of the
// window's Schur form just above them in sr, si (kbot-nd-ns+1 .. kbot-nd),
// to be used as shifts.
void deflation_window(qr_state& q, int ktop, int kbot, int nw, int* ns, int* nd, double* sr,
                      double* si);

// The workspace of the deflation window's LAPACK calls at window order jw.
int deflation_window_lwork(int jw);

// A report at a step boundary, with the fraction of eigenvalues deflated.
// `unfinished` is the last row not yet deflated (0-based; the callers pass
// the active part's kbot): rows 0 .. unfinished count as open, less the
// eigenvalues DGEBAL isolated outside ilo .. ihi (q.deflated_outside).
void qr_progress_point(qr_state& q, int unfinished);

}  // namespace qr_parts
}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_QR_PARTS_H
