// The small-bulge multishift QR sweep, chased as chains of bulges in
// windows (see hessenberg_qr.h).
//
// A chain of m double-shift bulges, two columns apart (tightly packed, as
// LAPACK's DLAQR5 packs them), moves down the active block ktop .. kbot one
// column per step. Its "time" t is the column of its leading bulge 0 before
// that bulge's next step; bulge b is then at column t - 2b. A bulge at
// column ktop - 1 is being introduced (from the first column of
// (H - s1*I)*(H - s2*I), DLAQR1); from ktop to kbot - 3 it is chased by a
// reflector of order 3 built from H(c+1 : c+3, c); at kbot - 2 by one of
// order 2, after which it has left. In each step the bulges are processed
// from the leading one back, in DLAQR5's order: each one's reflector is
// applied from the right to the rows down to c + 3 and from the left to
// column c + 1 before the next is formed, the rest of the left updates
// follow once the whole step is formed, and the row c + 4 that the right
// update leaves (where only H(c+4, c+3) was nonzero) is filled in at the
// bulge's next step, just before its next reflector is formed. Packed so,
// a window of 4m rows carries the chain 2m steps, where bulges three apart
// need 6m rows for 3m steps: two thirds of the products outside the
// windows per step of a bulge. The subdiagonal entry a bulge passed is
// tested for deflation right after its step (Ahues and Tisseur's
// criterion, as DLAQR5 tests it), and a bulge that collapsed is
// reintroduced where that is safe, as DLAQR5 does.
//
// A chain is chased inside a window: the reflectors are applied to the
// window's diagonal block of H only and gathered into one orthogonal U,
// which the updates outside the window then apply (qr_parts.h). A chain's
// window holds the chain and chain_steps more columns; a chain behind
// another starts once the one ahead is a whole window down the diagonal,
// and stays behind it, so that the windows chased at one time never meet:
// each step of the sweep chases every chain's window at once, as tasks,
// then updates outside all of them.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "blockdiag/schur/qr_parts.h"
#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace qr_parts {
namespace {

// The largest window a chain is chased in; bounds the bookkeeping of U's
// nonzero rows.
constexpr int kMaxChainWindow = 1024;

// The most chains of one sweep (128 bulges of 16: 256 shifts, LAPACK's
// count from order 6000 on, take 8).
constexpr int kMaxChains = 64;

struct chain {
    int bulges = 0;
    const double* sr = nullptr;  // shifts 2b and 2b+1 belong to bulge b
    const double* si = nullptr;
    double* reflectors = nullptr;  // tau, v1, v2 of each bulge's last step
    int time = 0;
    bool started = false;
    bool done = false;
};

// Columns of bulge b at time t, and the range of bulges in the matrix then.
inline int bulge_column(int t, int b) { return t - 2 * b; }

struct bulge_range {
    int first = 0;  // the leading bulge not yet gone
    int last = -1;  // the trailing bulge already introduced
};

bulge_range bulges_at(const chain& c, int t, int ktop, int kbot) {
    bulge_range r;
    while (r.first < c.bulges && bulge_column(t, r.first) > kbot - 2) ++r.first;
    r.last = (t - (ktop - 1)) / 2;
    if (t < ktop - 1) r.last = -1;
    if (r.last > c.bulges - 1) r.last = c.bulges - 1;
    return r;
}

// The last row a step of the bulge at column `col` writes (the row below,
// col + 4, is written at the bulge's next step).
inline int last_row_of_step(int col, int kbot) {
    return std::min(col + 3, kbot);
}

// A window the chain is chased in during one step of the sweep.
struct chain_window {
    chain* c = nullptr;
    int steps = 0;    // steps to make
    int first = 0;    // rows and columns first .. last are transformed
    int last = 0;
    double* u = nullptr;
    int ldu = 0;
};

// The steps the chain can make from its time on, when its reflectors must
// stay inside rows and columns w0 .. w1 (w0 may be left only for the
// introduction at ktop), at most max_steps; the rows they touch in
// first .. last.
int plan_window(const chain& c, int ktop, int kbot, int w0, int w1, int max_steps, int* first,
                int* last) {
    int steps = 0;
    *first = kbot + 1;
    *last = -1;
    for (int t = c.time; steps < max_steps; ++t) {
        const bulge_range r = bulges_at(c, t, ktop, kbot);
        if (r.first >= c.bulges || r.first > r.last) break;
        const int lead = bulge_column(t, r.first);
        const int trail = bulge_column(t, r.last);
        if (last_row_of_step(lead, kbot) > w1) break;
        if (trail < w0 && !(trail == ktop - 1 && w0 == ktop)) break;
        *first = std::min(*first, trail == ktop - 1 ? ktop : trail + 1);
        *last = std::max(*last, last_row_of_step(lead, kbot));
        ++steps;
    }
    return steps;
}

inline double& at(double* a, int ld, int i, int j) {
    return a[static_cast<std::ptrdiff_t>(i) + static_cast<std::ptrdiff_t>(j) * ld];
}

// I - tau*v*v^T with v = (1, v1, v2) (or (1, v1) for order 2) applied from
// the left to rows r .. r+order-1, columns j0 .. j1 of a.
inline void reflect_rows(double* a, int lda, int order, int r, int j0, int j1, double tau,
                         double v1, double v2) {
    if (order == 3) {
        for (int j = j0; j <= j1; ++j) {
            double* col = a + static_cast<std::ptrdiff_t>(j) * lda + r;
            const double s = tau * (col[0] + v1 * col[1] + v2 * col[2]);
            col[0] -= s;
            col[1] -= s * v1;
            col[2] -= s * v2;
        }
    } else {
        for (int j = j0; j <= j1; ++j) {
            double* col = a + static_cast<std::ptrdiff_t>(j) * lda + r;
            const double s = tau * (col[0] + v1 * col[1]);
            col[0] -= s;
            col[1] -= s * v1;
        }
    }
}

// The same reflector applied from the right to columns c .. c+order-1, rows
// i0 .. i1 of a.
inline void reflect_columns(double* a, int lda, int order, int c, int i0, int i1, double tau,
                            double v1, double v2) {
    double* c0 = a + static_cast<std::ptrdiff_t>(c) * lda;
    double* c1 = c0 + lda;
    if (order == 3) {
        double* c2 = c1 + lda;
        for (int i = i0; i <= i1; ++i) {
            const double s = tau * (c0[i] + v1 * c1[i] + v2 * c2[i]);
            c0[i] -= s;
            c1[i] -= s * v1;
            c2[i] -= s * v2;
        }
    } else {
        for (int i = i0; i <= i1; ++i) {
            const double s = tau * (c0[i] + v1 * c1[i]);
            c0[i] -= s;
            c1[i] -= s * v1;
        }
    }
}

struct window_chase {
    double* h;
    int ldh;
    int ktop;
    int kbot;
    int first;   // the window's rows and columns
    int last;
    double* u;   // order last - first + 1
    int ldu;
    int* u_top;  // per column of U: its nonzero rows u_top[j] .. u_bottom[j]
    int* u_bottom;
    double ulp;
    double smlnum;
};

// One step of bulge b of chain c, at column col: its reflector formed and
// kept in c.reflectors, applied from the right and, for a reflector of
// order 2, from the left; one of order 3 is applied from the left to
// column col + 1 only, and to the rest of the window's columns by
// finish_left_update once every bulge of the step is formed.
void step_bulge(window_chase& w, const chain& c, int b, int col) {
    double* h = w.h;
    const int ldh = w.ldh;
    const int ktop = w.ktop;
    const int kbot = w.kbot;
    int order = 3;
    double tau = 0.0;
    double v[3] = {0.0, 0.0, 0.0};
    const int one = 1;
    int top;  // the first row of the reflector
    if (col == ktop - 1) {
        const int three = 3;
        dlaqr1_(&three, &at(h, ldh, ktop, ktop), &ldh, &c.sr[2 * b], &c.si[2 * b],
                &c.sr[2 * b + 1], &c.si[2 * b + 1], v);
        double alpha = v[0];
        LAPACK_dlarfg(&three, &alpha, v + 1, &one, &tau);
        top = ktop;
    } else if (col <= kbot - 3) {
        const int three = 3;
        // Row col + 3 of the bulge's last step: only H(col+3, col+2) was
        // nonzero there.
        {
            const double* last = c.reflectors + 3 * b;
            const double refsum = last[0] * last[2] * at(h, ldh, col + 3, col + 2);
            at(h, ldh, col + 3, col) = -refsum;
            at(h, ldh, col + 3, col + 1) = -refsum * last[1];
            at(h, ldh, col + 3, col + 2) -= refsum * last[2];
        }
        double beta = at(h, ldh, col + 1, col);
        v[1] = at(h, ldh, col + 2, col);
        v[2] = at(h, ldh, col + 3, col);
        LAPACK_dlarfg(&three, &beta, v + 1, &one, &tau);
        // A bulge may collapse through vigilant deflation or underflow;
        // then a fresh one from the same shifts replaces it when the fill
        // that would leave behind is negligible (DLAQR5's remedy).
        if (at(h, ldh, col + 3, col) != 0.0 || at(h, ldh, col + 3, col + 1) != 0.0 ||
            at(h, ldh, col + 3, col + 2) == 0.0) {
            at(h, ldh, col + 1, col) = beta;
        } else {
            double vt[3];
            dlaqr1_(&three, &at(h, ldh, col + 1, col + 1), &ldh, &c.sr[2 * b], &c.si[2 * b],
                    &c.sr[2 * b + 1], &c.si[2 * b + 1], vt);
            double alpha = vt[0];
            double tau_new = 0.0;
            LAPACK_dlarfg(&three, &alpha, vt + 1, &one, &tau_new);
            const double refsum =
                tau_new * (at(h, ldh, col + 1, col) + vt[1] * at(h, ldh, col + 2, col));
            if (std::fabs(at(h, ldh, col + 2, col) - refsum * vt[1]) + std::fabs(refsum * vt[2]) >
                w.ulp * (std::fabs(at(h, ldh, col, col)) + std::fabs(at(h, ldh, col + 1, col + 1)) +
                         std::fabs(at(h, ldh, col + 2, col + 2)))) {
                at(h, ldh, col + 1, col) = beta;
            } else {
                at(h, ldh, col + 1, col) -= refsum;
                tau = tau_new;
                v[1] = vt[1];
                v[2] = vt[2];
            }
        }
        at(h, ldh, col + 2, col) = 0.0;
        at(h, ldh, col + 3, col) = 0.0;
        top = col + 1;
    } else {
        const int two = 2;
        order = 2;
        double beta = at(h, ldh, col + 1, col);
        v[1] = at(h, ldh, col + 2, col);
        LAPACK_dlarfg(&two, &beta, v + 1, &one, &tau);
        at(h, ldh, col + 1, col) = beta;
        at(h, ldh, col + 2, col) = 0.0;
        top = col + 1;
    }
    double* kept = c.reflectors + 3 * b;
    kept[0] = tau;
    kept[1] = v[1];
    kept[2] = v[2];
    if (tau == 0.0) return;

    // From the right: the window's rows down to col + 3; from the left: the
    // window's columns from the reflector's own on (order 2), or that one
    // column (order 3; the bulge's column was set above).
    reflect_columns(h, ldh, order, top, w.first, last_row_of_step(col, kbot), tau, v[1],
                    v[2]);
    reflect_rows(h, ldh, order, top, top, order == 2 ? w.last : top, tau, v[1], v[2]);
    // Into U, on the rows where its columns can be nonzero.
    const int j = top - w.first;
    int row_top = w.u_top[j];
    int row_bottom = w.u_bottom[j];
    for (int k = 1; k < order; ++k) {
        row_top = std::min(row_top, w.u_top[j + k]);
        row_bottom = std::max(row_bottom, w.u_bottom[j + k]);
    }
    reflect_columns(w.u, w.ldu, order, j, row_top, row_bottom, tau, v[1], v[2]);
    for (int k = 0; k < order; ++k) {
        w.u_top[j + k] = row_top;
        w.u_bottom[j + k] = row_bottom;
    }
}

// The left update of a step of order 3 of bulge b at column col, on the
// window's columns from col + 2 on (the bulges ahead first, as their rows
// come first in the product).
void finish_left_update(window_chase& w, const chain& c, int b, int col) {
    const double* kept = c.reflectors + 3 * b;
    if (kept[0] == 0.0) return;
    const int top = col == w.ktop - 1 ? w.ktop : col + 1;
    reflect_rows(w.h, w.ldh, 3, top, top + 1, w.last, kept[0], kept[1], kept[2]);
}

// Sets a subdiagonal entry the bulges just passed to zero when it is
// negligible by Ahues and Tisseur's test, as DLAQR5 does.
void vigilant_deflation(window_chase& w, int k) {
    double* h = w.h;
    const int ldh = w.ldh;
    const double sub = at(h, ldh, k + 1, k);
    if (sub == 0.0) return;
    double tst1 = std::fabs(at(h, ldh, k, k)) + std::fabs(at(h, ldh, k + 1, k + 1));
    if (tst1 == 0.0) {
        if (k >= w.ktop + 1) tst1 += std::fabs(at(h, ldh, k, k - 1));
        if (k >= w.ktop + 2) tst1 += std::fabs(at(h, ldh, k, k - 2));
        if (k >= w.ktop + 3) tst1 += std::fabs(at(h, ldh, k, k - 3));
        if (k <= w.kbot - 2) tst1 += std::fabs(at(h, ldh, k + 2, k + 1));
        if (k <= w.kbot - 3) tst1 += std::fabs(at(h, ldh, k + 3, k + 1));
        if (k <= w.kbot - 4) tst1 += std::fabs(at(h, ldh, k + 4, k + 1));
    }
    if (std::fabs(sub) > std::max(w.smlnum, w.ulp * tst1)) return;
    const double h12 = std::max(std::fabs(sub), std::fabs(at(h, ldh, k, k + 1)));
    const double h21 = std::min(std::fabs(sub), std::fabs(at(h, ldh, k, k + 1)));
    const double diff = std::fabs(at(h, ldh, k, k) - at(h, ldh, k + 1, k + 1));
    const double h11 = std::max(std::fabs(at(h, ldh, k + 1, k + 1)), diff);
    const double h22 = std::min(std::fabs(at(h, ldh, k + 1, k + 1)), diff);
    const double scl = h11 + h12;
    const double tst2 = h22 * (h11 / scl);
    if (tst2 == 0.0 || h21 * (h12 / scl) <= std::max(w.smlnum, w.ulp * tst2)) {
        at(h, ldh, k + 1, k) = 0.0;
    }
}

// Chases one chain through its window: window.steps steps, with U formed
// from the identity.
void chase_window(const qr_state& q, int ktop, int kbot, chain_window& window) {
    const int order = window.last - window.first + 1;
    int u_top[kMaxChainWindow];
    int u_bottom[kMaxChainWindow];
    for (int j = 0; j < order; ++j) {
        double* col = window.u + static_cast<std::ptrdiff_t>(j) * window.ldu;
        std::fill(col, col + order, 0.0);
        col[j] = 1.0;
        u_top[j] = j;
        u_bottom[j] = j;
    }
    window_chase w{q.h,      q.ldh,  ktop,   kbot,  window.first, window.last,
                   window.u, window.ldu, u_top, u_bottom, q.ulp, q.smlnum};
    chain& c = *window.c;
    for (int s = 0; s < window.steps; ++s) {
        const int t = c.time;
        const bulge_range r = bulges_at(c, t, ktop, kbot);
        // Each bulge's subdiagonal entry is tested right after the bulge's
        // step, before the bulge behind it touches the rows and columns the
        // test reads, as DLAQR5 tests it.
        for (int b = r.first; b <= r.last; ++b) {
            const int col = bulge_column(t, b);
            step_bulge(w, c, b, col);
            if (col >= ktop) vigilant_deflation(w, col);
        }
        for (int b = r.first; b <= r.last; ++b) {
            const int col = bulge_column(t, b);
            if (col <= kbot - 3) finish_left_update(w, c, b, col);
        }
        ++c.time;
    }
    if (bulges_at(c, c.time, ktop, kbot).first >= c.bulges) c.done = true;
}

}  // namespace

int chain_window_order(const qr_parameters& parameters) {
    return std::min(kMaxChainWindow, 2 * parameters.chain_bulges + 1 + parameters.chain_steps);
}

int sweep_chain_count(const qr_parameters& parameters, int shifts) {
    const int bulges = shifts / 2;
    return (bulges + parameters.chain_bulges - 1) / parameters.chain_bulges;
}

void multishift_sweep(qr_state& q, int ktop, int kbot, int shift_count, double* sr,
                      double* si) {
    const int nh = kbot - ktop + 1;
    if (nh < 4 || shift_count < 2) return;
    // Pairs of real shifts and complex conjugate pairs, as DLAQR5 shuffles
    // them (conjugate pairs are already adjacent).
    for (int i = 0; i + 2 < shift_count; i += 2) {
        if (si[i] != -si[i + 1]) {
            std::swap(sr[i], sr[i + 1]);
            std::swap(si[i], si[i + 1]);
            std::swap(sr[i + 1], sr[i + 2]);
            std::swap(si[i + 1], si[i + 2]);
        }
    }
    const int bulges = shift_count / 2;
    const int window_order = std::min(chain_window_order(q.parameters), nh);
    // Chains of at most chain_bulges bulges, fewer when the window is small;
    // the leading chain gets the last shifts (the smallest, as the driver
    // orders them), as in DLAQR5 the bulge introduced first does.
    const int per_chain =
        std::max(1, std::min(q.parameters.chain_bulges, (window_order - 2) / 2));
    chain chains[kMaxChains];
    const int chain_room = std::min(q.chain_count, kMaxChains);
    const int chain_count = std::min((bulges + per_chain - 1) / per_chain, chain_room);
    // As many bulges as the chains hold: the shifts left over (the first,
    // the largest) are not used.
    const int used = std::min(bulges, chain_count * per_chain);
    // The workspace holds q.chain_count chains of chain_bulges bulges.
    double* reflectors = q.sweep_reflectors;
    std::fill(reflectors, reflectors + 3 * static_cast<std::size_t>(used), 0.0);
    {
        int remaining = used;
        int next_pair = bulges;  // pairs are handed out from the end
        for (int c = 0; c < chain_count; ++c) {
            const int share = (remaining + (chain_count - c) - 1) / (chain_count - c);
            remaining -= share;
            next_pair -= share;
            chains[c].bulges = share;
            chains[c].sr = sr + 2 * next_pair;
            chains[c].si = si + 2 * next_pair;
            chains[c].reflectors = reflectors + 3 * (next_pair - (bulges - used));
            chains[c].time = ktop - 1;
        }
    }
    const int steps_per_window = q.parameters.chain_steps;
    chain_window windows[kMaxChains];
    window_transform transforms[kMaxChains];
    for (;;) {
        // This step's windows, leading chain first; each chain stays above
        // the row the one ahead of it reads (its trailing bulge's column).
        int count = 0;
        int limit = kbot;
        bool ahead_alive = false;
        for (int c = 0; c < chain_count; ++c) {
            chain& ch = chains[c];
            if (ch.done) continue;
            const int trail_column = bulge_column(ch.time, ch.bulges - 1);
            if (!ch.started) {
                // A chain starts once the one ahead has left room for a whole
                // window above it.
                if (ahead_alive && limit < ktop + window_order - 1) break;
                ch.started = true;
            }
            const int w0 = std::max(ktop, trail_column);
            const int w1 = std::min({kbot, w0 + window_order - 1, limit});
            const int max_steps = w1 == kbot ? nh + 2 * ch.bulges + 3 : steps_per_window;
            chain_window& win = windows[count];
            win.c = &ch;
            win.steps = plan_window(ch, ktop, kbot, w0, w1, max_steps, &win.first, &win.last);
            if (win.steps > 0) {
                win.u = q.chain_u + static_cast<std::ptrdiff_t>(count) * q.chain_u_ld * q.chain_u_ld;
                win.ldu = q.chain_u_ld;
                ++count;
            }
            ahead_alive = true;
            // The chain ahead reads the row of its trailing bulge's column.
            limit = trail_column < ktop ? ktop - 1 : trail_column - 1;
        }
        if (count == 0) {
            // The leading chain can always move, so every chain is through;
            // a chain left over (which the windows above rule out) is
            // chased out in one window to the bottom.
            int c = 0;
            while (c < chain_count && chains[c].done) ++c;
            if (c == chain_count) break;
            chain_window& win = windows[0];
            win.c = &chains[c];
            win.steps = plan_window(chains[c], ktop, kbot,
                                    std::max(ktop, bulge_column(chains[c].time, chains[c].bulges - 1)),
                                    kbot, nh + 2 * chains[c].bulges + 3, &win.first, &win.last);
            if (win.steps == 0 || win.last - win.first + 1 > q.chain_u_ld) break;
            win.u = q.chain_u;
            win.ldu = q.chain_u_ld;
            count = 1;
        }

        auto chase = [&](int k) { chase_window(q, ktop, kbot, windows[k]); };
        // About 24 flops per window row for each bulge's step.
        double chase_flops = 0.0;
        for (int k = 0; k < count; ++k) {
            chase_flops += 24.0 * (windows[k].last - windows[k].first + 1) * windows[k].steps *
                           windows[k].c->bulges;
        }
        run_tasks(threads_for(q.threads, chase_flops), count, chase);

        for (int k = 0; k < count; ++k) {
            window_transform& t = transforms[k];
            t.w0 = windows[k].first;
            t.order = windows[k].last - windows[k].first + 1;
            subtract_identity(windows[k].u, windows[k].ldu, t.order);
            t.u_minus_i = windows[k].u;
            t.ldu = windows[k].ldu;
            t.row_begin = 0;
            t.col_end = q.n;
        }
        apply_outside_windows(q, transforms, count, update_rows_right | update_vectors);
        apply_outside_windows(q, transforms, count, update_columns_above);
        qr_progress_point(q, kbot);
    }
}

}  // namespace qr_parts
}  // namespace velmar
