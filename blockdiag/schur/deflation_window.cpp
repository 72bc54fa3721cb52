// Aggressive early deflation (Braman, Byers and Mathias), with the steps
// and tests of LAPACK's DLAQR3: the bottom jw x jw window of the active
// block is brought to real Schur form T = V^T*W*V (DLAHQR, or DLAQR4 from
// LAPACK's NMIN on); the eigenvalues at its bottom whose entry in the
// "spike" s*V(0, :) (s the subdiagonal entry left of the window) is
// negligible deflate, the others are moved up by DTREXC; the undeflated
// part is sorted, the spike is reflected back and that part brought back to
// Hessenberg form (DGEHRD, DORMHR). Outside the window V is applied to the
// rows to its right and the columns above it, as tasks (qr_parts.h), and to
// the Schur vectors by tasks that run behind the next step.
#include <algorithm>
#include <cmath>

#include "blockdiag/schur/qr_parts.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace qr_parts {
namespace {

inline double& at(double* a, int ld, int i, int j) {
    return a[static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld];
}

}  // namespace

int deflation_window_lwork(int jw) {
    if (jw < 1) return 1;
    double query = 0.0;
    double dummy = 0.0;
    int info = 0;
    int lwork = -1;
    int best = 2 * jw;  // DTREXC's and DLARF's work of jw doubles, behind the reflector
    if (jw > kSmallOrder) {
        const int yes = 1;
        const int one = 1;
        int wr_dummy_info = 0;
        dlaqr4_(&yes, &yes, &jw, &one, &jw, &dummy, &jw, &dummy, &dummy, &one, &jw, &dummy, &jw,
                &query, &lwork, &wr_dummy_info);
        best = std::max(best, static_cast<int>(query));
    }
    const int one = 1;
    LAPACK_dgehrd(&jw, &one, &jw, &dummy, &jw, &dummy, &query, &lwork, &info);
    best = std::max(best, jw + static_cast<int>(query));
    LAPACK_dormhr("R", "N", &jw, &jw, &one, &jw, &dummy, &jw, &dummy, &dummy, &jw, &query, &lwork,
                  &info);
    best = std::max(best, jw + static_cast<int>(query));
    return best;
}

void deflation_window(qr_state& q, int ktop, int kbot, int nw, int* ns_out, int* nd_out,
                      double* sr, double* si) {
    double* h = q.h;
    const int ldh = q.ldh;
    const int jw = std::min(nw, kbot - ktop + 1);
    const int kwtop = kbot - jw + 1;
    double s = kwtop == ktop ? 0.0 : at(h, ldh, kwtop, kwtop - 1);
    *ns_out = 0;
    *nd_out = 0;

    if (kbot == kwtop) {
        // A 1x1 window.
        sr[kwtop] = at(h, ldh, kwtop, kwtop);
        si[kwtop] = 0.0;
        *ns_out = 1;
        if (std::fabs(s) <= std::max(q.smlnum, q.ulp * std::fabs(at(h, ldh, kwtop, kwtop)))) {
            *ns_out = 0;
            *nd_out = 1;
            if (kwtop > ktop) at(h, ldh, kwtop, kwtop - 1) = 0.0;
        }
        return;
    }

    double* t = q.window_t;
    double* v = q.window_v;
    const int ldt = q.window_ld;
    const int ldv = q.window_ld;
    double* work = q.window_work;
    const int lwork = q.window_lwork;

    // T := the window, Hessenberg (exact zeros below the subdiagonal);
    // V := I.
    for (int j = 0; j < jw; ++j) {
        for (int i = 0; i < jw; ++i) {
            at(t, ldt, i, j) = i <= j + 1 ? at(h, ldh, kwtop + i, kwtop + j) : 0.0;
            at(v, ldv, i, j) = i == j ? 1.0 : 0.0;
        }
    }
    int infqr = 0;
    {
        const int yes = 1;
        const int one = 1;
        int order = jw;
        if (jw > kSmallOrder) {
            dlaqr4_(&yes, &yes, &order, &one, &order, t, &ldt, sr + kwtop, si + kwtop, &one,
                    &order, v, &ldv, work, &lwork, &infqr);
        } else {
            dlahqr_(&yes, &yes, &order, &one, &order, t, &ldt, sr + kwtop, si + kwtop, &one,
                    &order, v, &ldv, &infqr);
        }
    }
    // DTREXC needs a clean margin near the diagonal.
    for (int j = 0; j + 3 < jw; ++j) {
        at(t, ldt, j + 2, j) = 0.0;
        at(t, ldt, j + 3, j) = 0.0;
    }
    if (jw > 2) at(t, ldt, jw - 1, jw - 3) = 0.0;

    // Deflation detection, with 1-based ns and ilst as in DLAQR3: the block
    // at the bottom of the undeflated part deflates or is moved to ilst.
    int ns = jw;
    int ilst = infqr + 1;
    int info = 0;
    while (ilst <= ns) {
        const bool pair = ns > 1 && at(t, ldt, ns - 1, ns - 2) != 0.0;
        if (!pair) {
            double foo = std::fabs(at(t, ldt, ns - 1, ns - 1));
            if (foo == 0.0) foo = std::fabs(s);
            if (std::fabs(s * at(v, ldv, 0, ns - 1)) <= std::max(q.smlnum, q.ulp * foo)) {
                ns -= 1;
            } else {
                int ifst = ns;
                LAPACK_dtrexc("V", &jw, t, &ldt, v, &ldv, &ifst, &ilst, work, &info);
                ilst += 1;
            }
        } else {
            double foo = std::fabs(at(t, ldt, ns - 1, ns - 1)) +
                         std::sqrt(std::fabs(at(t, ldt, ns - 1, ns - 2))) *
                             std::sqrt(std::fabs(at(t, ldt, ns - 2, ns - 1)));
            if (foo == 0.0) foo = std::fabs(s);
            if (std::max(std::fabs(s * at(v, ldv, 0, ns - 1)), std::fabs(s * at(v, ldv, 0, ns - 2))) <=
                std::max(q.smlnum, q.ulp * foo)) {
                ns -= 2;
            } else {
                int ifst = ns;
                LAPACK_dtrexc("V", &jw, t, &ldt, v, &ldv, &ifst, &ilst, work, &info);
                ilst += 2;
            }
        }
    }
    if (ns == 0) s = 0.0;

    if (ns < jw) {
        // Sorting the undeflated blocks by decreasing magnitude improves the
        // accuracy for graded matrices; a bubble sort copes with failed
        // exchanges (DLAQR3's loop, 1-based).
        auto t1 = [&](int i, int j) -> double& { return at(t, ldt, i - 1, j - 1); };
        auto magnitude = [&](int k, bool single) {
            return single ? std::fabs(t1(k, k))
                          : std::fabs(t1(k, k)) +
                                std::sqrt(std::fabs(t1(k + 1, k))) * std::sqrt(std::fabs(t1(k, k + 1)));
        };
        bool sorted = false;
        int i = ns + 1;
        while (!sorted) {
            sorted = true;
            const int kend = i - 1;
            i = infqr + 1;
            int k = (i == ns || t1(i + 1, i) == 0.0) ? i + 1 : i + 2;
            while (k <= kend) {
                const double evi = magnitude(i, k == i + 1);
                const double evk = magnitude(k, k == kend || t1(k + 1, k) == 0.0);
                if (evi >= evk) {
                    i = k;
                } else {
                    sorted = false;
                    int ifst = i;
                    int last = k;
                    LAPACK_dtrexc("V", &jw, t, &ldt, v, &ldv, &ifst, &last, work, &info);
                    i = info == 0 ? last : k;
                }
                k = (i == kend || t1(i + 1, i) == 0.0) ? i + 1 : i + 2;
            }
        }
    }

    // The window's eigenvalues (the shifts, and the deflated values) from T.
    {
        int i = jw;  // 1-based
        while (i >= infqr + 1) {
            if (i == infqr + 1 || at(t, ldt, i - 1, i - 2) == 0.0) {
                sr[kwtop + i - 1] = at(t, ldt, i - 1, i - 1);
                si[kwtop + i - 1] = 0.0;
                i -= 1;
            } else {
                double aa = at(t, ldt, i - 2, i - 2);
                double cc = at(t, ldt, i - 1, i - 2);
                double bb = at(t, ldt, i - 2, i - 1);
                double dd = at(t, ldt, i - 1, i - 1);
                double cs = 0.0;
                double sn = 0.0;
                dlanv2_(&aa, &bb, &cc, &dd, &sr[kwtop + i - 2], &si[kwtop + i - 2], &sr[kwtop + i - 1],
                        &si[kwtop + i - 1], &cs, &sn);
                i -= 2;
            }
        }
    }

    if (ns < jw || s == 0.0) {
        double* tau = work;  // jw doubles, then the routines' own work
        if (ns > 1 && s != 0.0) {
            // Reflect the spike back into the lower triangle and bring the
            // undeflated part back to Hessenberg form.
            for (int k = 0; k < ns; ++k) work[k] = at(v, ldv, 0, k);
            double beta = work[0];
            double reflector_tau = 0.0;
            const int one = 1;
            LAPACK_dlarfg(&ns, &beta, work + 1, &one, &reflector_tau);
            work[0] = 1.0;
            if (jw > 2) {
                const double zero = 0.0;
                const int lower = jw - 2;
                LAPACK_dlaset("L", &lower, &lower, &zero, &zero, &at(t, ldt, 2, 0), &ldt);
            }
            LAPACK_dlarf("L", &ns, &jw, work, &one, &reflector_tau, t, &ldt, work + jw);
            LAPACK_dlarf("R", &ns, &ns, work, &one, &reflector_tau, t, &ldt, work + jw);
            LAPACK_dlarf("R", &jw, &ns, work, &one, &reflector_tau, v, &ldv, work + jw);
            int rest = lwork - jw;
            LAPACK_dgehrd(&jw, &one, &ns, t, &ldt, tau, work + jw, &rest, &info);
        }
        if (kwtop > 0) at(h, ldh, kwtop, kwtop - 1) = s * at(v, ldv, 0, 0);
        for (int j = 0; j < jw; ++j) {
            const int rows = std::min(j + 2, jw);
            for (int i = 0; i < rows; ++i) at(h, ldh, kwtop + i, kwtop + j) = at(t, ldt, i, j);
        }
        if (ns > 1 && s != 0.0) {
            const int one = 1;
            int rest = lwork - jw;
            LAPACK_dormhr("R", "N", &jw, &ns, &one, &ns, t, &ldt, tau, v, &ldv, work + jw, &rest,
                          &info);
        }
        subtract_identity(v, ldv, jw);
        window_transform update;
        update.w0 = kwtop;
        update.order = jw;
        update.u_minus_i = v;
        update.ldu = ldv;
        update.row_begin = 0;
        update.col_end = q.n;
        apply_outside_windows(q, &update, 1, update_rows_right | update_columns_above);
        start_vectors_update(q, update);
    }
    *nd_out = jw - ns;
    *ns_out = ns - infqr;
}

}  // namespace qr_parts
}  // namespace velmar
