#include "blockdiag/block_split.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// The most rows a panel can have: every block 2x2.
constexpr int kPanelMaxRows = 2 * kPanelMaxBlocks;
// The columns solved between two DGEMM updates of a panel's right-hand
// sides: wide enough for DGEMM to run at speed, narrow enough that the
// updates inside a chunk (level 2) stay a small part of the work.
constexpr int kChunkColumns = 96;
// Columns of one task of such an update (fixed, so that the results do not
// depend on the threads).
constexpr int kUpdateColumns = 512;
// The first panel holds this many blocks; each panel used to its end
// doubles the next one, each one cut short by a swap halves it, so that
// matrices whose blocks keep failing do not pay for panels solved in vain.
constexpr int kPanelStartBlocks = 8;
// The order from which a retry is solved by tiles (level 3); below it the
// retry rounds as mb03ry does (block_split.h).
constexpr int kTiledRetryMinOrder = 192;
// The rows of one group of such a retry, and the margin it gives the place
// where the last retry of the block failed.
constexpr int kRetryGroupRows = 16;

inline std::size_t offset(int i, int j, int ld) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(ld);
}

// The order of the elementary block that starts at column c, as mb03ry
// reads it from the subdiagonal of the trailing part.
inline int column_block(const double* a, int lda, int n, int c) {
    return c + 1 < n && a[offset(c + 1, c, lda)] != 0.0 ? 2 : 1;
}

// The order mb03rd gives a block that starts at position i: 2 where the
// eigenvalue there is complex.
inline int eigenvalue_block(const double* wi, int i) { return wi[i] == 0.0 ? 1 : 2; }

// True when the block of order d at row s has the shape mb03ry reads from
// the subdiagonal too (1x1, or a 2x2 block with nothing below it), so that
// solving it in a panel treats it as mb03ry would. Schur forms from dgees
// have only such blocks; any other is solved outside a panel (solve_block),
// which reads the blocks from the subdiagonals as mb03ry does.
bool panel_block(const double* a, int lda, int n, int s, int d) {
    const bool next_zero = s + 1 >= n || a[offset(s + 1, s, lda)] == 0.0;
    if (d == 1) return next_zero;
    return !next_zero && (s + 2 >= n || a[offset(s + 2, s + 1, lda)] == 0.0);
}

}  // namespace

void sylvester_piece(int n1, int n2, const double* tl, int ldtl, const double* tr, int ldtr,
                     const double* b, int ldb, double* scale, double* x, double* xnorm) {
    // DLASY2's constants: EPS = DLAMCH('P'), SMLNUM = DLAMCH('S') / EPS.
    constexpr double eps = DBL_EPSILON;
    constexpr double smlnum = DBL_MIN / DBL_EPSILON;
    const double* tl2 = tl + ldtl;  // second columns
    const double* tr2 = tr + ldtr;
    *scale = 1.0;
    if (n1 == 1 && n2 == 1) {
        double tau1 = tl[0] - tr[0];
        double bet = std::fabs(tau1);
        if (bet <= smlnum) {
            tau1 = smlnum;
            bet = smlnum;
        }
        const double gam = std::fabs(b[0]);
        if (smlnum * gam > bet) *scale = 1.0 / gam;
        x[0] = (b[0] * *scale) / tau1;
        *xnorm = std::fabs(x[0]);
        return;
    }
    if (n1 + n2 == 3) {
        // 1x2 or 2x1: a 2x2 system, column-major in tmp, by complete pivoting.
        double tmp[4];
        double btmp[2];
        double smin;
        if (n1 == 1) {
            smin = std::max(eps * std::max({std::fabs(tl[0]), std::fabs(tr[0]), std::fabs(tr2[0]),
                                            std::fabs(tr[1]), std::fabs(tr2[1])}),
                            smlnum);
            tmp[0] = tl[0] - tr[0];
            tmp[3] = tl[0] - tr2[1];
            tmp[1] = -tr2[0];
            tmp[2] = -tr[1];
            btmp[0] = b[0];
            btmp[1] = b[ldb];
        } else {
            smin = std::max(eps * std::max({std::fabs(tr[0]), std::fabs(tl[0]), std::fabs(tl2[0]),
                                            std::fabs(tl[1]), std::fabs(tl2[1])}),
                            smlnum);
            tmp[0] = tl[0] - tr[0];
            tmp[3] = tl2[1] - tr[0];
            tmp[1] = tl[1];
            tmp[2] = tl2[0];
            btmp[0] = b[0];
            btmp[1] = b[1];
        }
        static const int locu12[4] = {2, 3, 0, 1};
        static const int locl21[4] = {1, 0, 3, 2};
        static const int locu22[4] = {3, 2, 1, 0};
        static const bool xswpiv[4] = {false, false, true, true};
        static const bool bswpiv[4] = {false, true, false, true};
        int ipiv = 0;  // IDAMAX: the first of the largest moduli
        for (int i = 1; i < 4; ++i)
            if (std::fabs(tmp[i]) > std::fabs(tmp[ipiv])) ipiv = i;
        double u11 = tmp[ipiv];
        if (std::fabs(u11) <= smin) u11 = smin;
        const double u12 = tmp[locu12[ipiv]];
        const double l21 = tmp[locl21[ipiv]] / u11;
        double u22 = tmp[locu22[ipiv]] - u12 * l21;
        if (std::fabs(u22) <= smin) u22 = smin;
        if (bswpiv[ipiv]) {
            const double temp = btmp[1];
            btmp[1] = btmp[0] - l21 * temp;
            btmp[0] = temp;
        } else {
            btmp[1] = btmp[1] - l21 * btmp[0];
        }
        if ((2.0 * smlnum) * std::fabs(btmp[1]) > std::fabs(u22) ||
            (2.0 * smlnum) * std::fabs(btmp[0]) > std::fabs(u11)) {
            *scale = 0.5 / std::max(std::fabs(btmp[0]), std::fabs(btmp[1]));
            btmp[0] = btmp[0] * *scale;
            btmp[1] = btmp[1] * *scale;
        }
        double x2[2];
        x2[1] = btmp[1] / u22;
        x2[0] = btmp[0] / u11 - (u12 / u11) * x2[1];
        if (xswpiv[ipiv]) std::swap(x2[0], x2[1]);
        x[0] = x2[0];
        x[1] = x2[1];  // X(1,2) for 1x2 with LDX = 1, X(2,1) for 2x1
        *xnorm = n1 == 1 ? std::fabs(x[0]) + std::fabs(x[1]) : std::max(std::fabs(x[0]), std::fabs(x[1]));
        return;
    }

    // 2x2: the 4x4 system by complete pivoting.
    double smin = std::max({std::fabs(tr[0]), std::fabs(tr2[0]), std::fabs(tr[1]), std::fabs(tr2[1])});
    smin = std::max({smin, std::fabs(tl[0]), std::fabs(tl2[0]), std::fabs(tl[1]), std::fabs(tl2[1])});
    smin = std::max(eps * smin, smlnum);
    double t16[4][4] = {};  // t16[row][column]
    t16[0][0] = tl[0] - tr[0];
    t16[1][1] = tl2[1] - tr[0];
    t16[2][2] = tl[0] - tr2[1];
    t16[3][3] = tl2[1] - tr2[1];
    t16[0][1] = tl2[0];
    t16[1][0] = tl[1];
    t16[2][3] = tl2[0];
    t16[3][2] = tl[1];
    t16[0][2] = -tr[1];
    t16[1][3] = -tr[1];
    t16[2][0] = -tr2[0];
    t16[3][1] = -tr2[0];
    double btmp[4] = {b[0], b[1], b[ldb], b[ldb + 1]};
    int jpiv[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        double xmax = 0.0;
        int ipsv = i;
        int jpsv = i;
        for (int ip = i; ip < 4; ++ip)
            for (int jp = i; jp < 4; ++jp)
                if (std::fabs(t16[ip][jp]) >= xmax) {
                    xmax = std::fabs(t16[ip][jp]);
                    ipsv = ip;
                    jpsv = jp;
                }
        if (ipsv != i) {
            for (int k = 0; k < 4; ++k) std::swap(t16[ipsv][k], t16[i][k]);
            std::swap(btmp[i], btmp[ipsv]);
        }
        if (jpsv != i)
            for (int k = 0; k < 4; ++k) std::swap(t16[k][jpsv], t16[k][i]);
        jpiv[i] = jpsv;
        if (std::fabs(t16[i][i]) < smin) t16[i][i] = smin;
        for (int j = i + 1; j < 4; ++j) {
            t16[j][i] = t16[j][i] / t16[i][i];
            btmp[j] = btmp[j] - t16[j][i] * btmp[i];
            for (int k = i + 1; k < 4; ++k) t16[j][k] = t16[j][k] - t16[j][i] * t16[i][k];
        }
    }
    if (std::fabs(t16[3][3]) < smin) t16[3][3] = smin;
    if ((8.0 * smlnum) * std::fabs(btmp[0]) > std::fabs(t16[0][0]) ||
        (8.0 * smlnum) * std::fabs(btmp[1]) > std::fabs(t16[1][1]) ||
        (8.0 * smlnum) * std::fabs(btmp[2]) > std::fabs(t16[2][2]) ||
        (8.0 * smlnum) * std::fabs(btmp[3]) > std::fabs(t16[3][3])) {
        *scale = (1.0 / 8.0) / std::max({std::fabs(btmp[0]), std::fabs(btmp[1]), std::fabs(btmp[2]),
                                         std::fabs(btmp[3])});
        for (double& v : btmp) v = v * *scale;
    }
    double tmp[4];
    for (int i = 0; i < 4; ++i) {
        const int k = 3 - i;
        const double temp = 1.0 / t16[k][k];
        tmp[k] = btmp[k] * temp;
        for (int j = k + 1; j < 4; ++j) tmp[k] = tmp[k] - (temp * t16[k][j]) * tmp[j];
    }
    for (int i = 0; i < 3; ++i) {
        const int k = 2 - i;
        if (jpiv[k] != k) std::swap(tmp[k], tmp[jpiv[k]]);
    }
    x[0] = tmp[0];
    x[1] = tmp[1];
    x[2] = tmp[2];
    x[3] = tmp[3];
    *xnorm = std::max(std::fabs(tmp[0]) + std::fabs(tmp[2]), std::fabs(tmp[1]) + std::fabs(tmp[3]));
}

namespace {

// One elementary piece of the solution, as mb03ry computes it: DLASY2's
// arithmetic solves A(s.., s..) * P - P * A(c.., c..) = R (orders dk and dl)
// for the piece R held in rhs (leading dimension ldr); the piece is
// rejected when it had to be scaled or its infinity norm exceeds pmax (a
// NaN norm passes, as there). Otherwise -P overwrites R. Returns whether
// the piece was accepted.
bool solve_piece(const double* a, int lda, int s, int dk, int c, int dl, double pmax,
                 double* rhs, int ldr) {
    double scale = 1.0;
    double p[4];
    double norm = 0.0;
    sylvester_piece(dk, dl, a + offset(s, s, lda), lda, a + offset(c, c, lda), lda, rhs, ldr, &scale, p,
                    &norm);
    if (scale != 1.0 || norm > pmax) return false;
    rhs[0] = -p[0];
    if (dl == 1) {
        if (dk == 2) rhs[1] = -p[1];
    } else if (dk == 1) {
        rhs[ldr] = -p[1];
    } else {
        rhs[1] = -p[1];
        rhs[ldr] = -p[2];
        rhs[ldr + 1] = -p[3];
    }
    return true;
}

// Solves the equations of the `count` consecutive elementary blocks of a
// panel at once. Block b has rows start[b] ... e_b - 1 of A, e_b = start[b]
// + size[b], and the equation -A_bb*P_b + P_b*A(e_b.., e_b..) =
// A(rows of b, e_b..n-1), as mb03rd hands it to mb03ry. The unknowns are
// kept in w (ldw = the panel's rows; column j of A in column j - start[0]),
// zero left of each block's own equation, so that one DGEMM per chunk of
// columns updates the right-hand sides of all blocks:
// W(:, later) -= W(:, chunk) * A(chunk, later). Inside a chunk the columns
// are solved one elementary column block after the other, as in mb03ry.
// passed[b] says whether every piece of block b passed; a block that fails
// is not solved further and its rows of w are zeroed. The DGEMMs are cut
// into tasks of kUpdateColumns columns on up to `threads` threads.
void solve_panel(int n, double pmax, const double* a, int lda, int count, const int* start,
                 const int* size, bool* passed, double* w, int threads) {
    const int r0 = start[0];
    const int ldw = start[count - 1] + size[count - 1] - r0;
    for (int j = r0; j < n; ++j) {
        double* wj = w + offset(0, j - r0, ldw);
        std::memcpy(wj, a + offset(r0, j, lda), sizeof(double) * static_cast<std::size_t>(ldw));
        for (int b = count - 1; b >= 0 && start[b] + size[b] > j; --b)
            for (int i = 0; i < size[b]; ++i) wj[start[b] - r0 + i] = 0.0;
    }
    for (int b = 0; b < count; ++b) passed[b] = true;

    int live = count;
    int ready = 0;  // blocks whose equation has begun: e_b <= the current column
    const double one = 1.0;
    const double minus_one = -1.0;
    const int inc = 1;
    int c0 = start[0] + size[0];
    while (c0 < n && live > 0) {
        int c1 = c0;
        while (c1 < n && c1 - c0 < kChunkColumns) c1 += column_block(a, lda, n, c1);

        for (int c = c0; c < c1;) {
            const int dl = column_block(a, lda, n, c);
            while (ready < count && start[ready] + size[ready] <= c) ++ready;
            int rows = start[ready - 1] + size[ready - 1] - r0;
            // The columns of this chunk solved so far enter this column
            // block: W(:, c) -= W(:, c0..c-1) * A(c0..c-1, c), a column at a
            // time as in mb03ry (DGEMV is five times faster here than a
            // loop the compiler leaves scalar).
            int depth = c - c0;
            for (int q = 0; q < dl && depth > 0; ++q) {
                dgemv_("N", &rows, &depth, &minus_one, w + offset(0, c0 - r0, ldw), &ldw,
                       a + offset(c0, c + q, lda), &inc, &one, w + offset(0, c + q - r0, ldw), &inc,
                       1);
            }
            for (int b = 0; b < ready; ++b) {
                if (!passed[b]) continue;
                double* piece = w + offset(start[b] - r0, c - r0, ldw);
                if (solve_piece(a, lda, start[b], size[b], c, dl, pmax, piece, ldw)) continue;
                passed[b] = false;
                --live;
                for (int j = r0; j < n; ++j)
                    for (int i = 0; i < size[b]; ++i) w[offset(start[b] - r0 + i, j - r0, ldw)] = 0.0;
            }
            c += dl;
        }

        // Rows of blocks whose equation begins at c1 or later are still zero
        // in this chunk and are left out of the update.
        int rows = 0;
        for (int b = 0; b < count && start[b] + size[b] < c1; ++b) rows = start[b] + size[b] - r0;
        int cols = n - c1;
        int chunk = c1 - c0;
        if (cols > 0 && rows > 0) {
            auto update = [&, c0, c1](int k) {
                const int first = c1 + k * kUpdateColumns;
                const int width = std::min(kUpdateColumns, n - first);
                dgemm_("N", "N", &rows, &width, &chunk, &minus_one, w + offset(0, c0 - r0, ldw),
                       &ldw, a + offset(c0, first, lda), &lda, &one,
                       w + offset(0, first - r0, ldw), &ldw, 1, 1);
            };
            const double flops = 2.0 * rows * cols * chunk;
            run_tasks(threads_for(threads, flops), (cols + kUpdateColumns - 1) / kUpdateColumns,
                      update);
        }
        c0 = c1;
    }
}

// Copies the solutions of the accepted panel blocks first ... last-1
// (consecutive rows) from w into their rows of A, right of each block's own
// columns, where they stay as the rows of N.
void store_panel_rows(int n, double* a, int lda, const double* w, int ldw, const int* start,
                      const int* size, int first, int last) {
    if (first >= last) return;
    const int r0 = start[0];
    const int top = start[first];
    int b = first;  // blocks first ... b-1 have their equation in column j
    for (int j = start[first] + size[first]; j < n; ++j) {
        while (b < last && start[b] + size[b] <= j) ++b;
        const int rows = start[b - 1] + size[b - 1] - top;
        std::memcpy(a + offset(top, j, lda), w + offset(top - r0, j - r0, ldw),
                    sizeof(double) * static_cast<std::size_t>(rows));
    }
}

// mb03ry's arithmetic on the block of order m at l11 against everything
// after it, called as mb03rd calls it: in place on the coupling rows of A,
// with LDC = lda, every BLAS call with mb03ry's arguments and each piece
// solved by sylvester_piece, DLASY2's arithmetic without its calls of
// DLAMCH. The leading dimension is part of the arithmetic: OpenBLAS's DGEMV
// sums in another order when a matrix of 1 to 3 rows is stored with exactly
// that leading dimension, so the same solve on a compact copy rounds
// differently from mb03rd's call and can decide a piece within rounding of
// PMAX the other way. This one rounds as mb03ry does, bit for bit. The
// coupling rows are saved in `saved` (m x (n - l11 - m), leading dimension
// m) and put back when the block does not split. Returns whether it split.
bool solve_block_in_place(int n, double pmax, double* a, int lda, int l11, int m, double* saved) {
    const int l22 = l11 + m;
    const int da22 = n - l22;
    double* coupling = a + offset(l11, l22, lda);
    const double* a11 = a + offset(l11, l11, lda);
    const double* a22 = a + offset(l22, l22, lda);
    for (int j = 0; j < da22; ++j)
        std::memcpy(saved + offset(0, j, m), coupling + offset(0, j, lda),
                    sizeof(double) * static_cast<std::size_t>(m));
    const double one = 1.0;
    const double minus_one = -1.0;
    const int inc = 1;
    bool split = true;
    for (int l = 0; l < da22 && split;) {
        int dl = l + 1 < da22 && a22[offset(l + 1, l, lda)] != 0.0 ? 2 : 1;
        int previous = l;
        if (previous > 0) {
            if (dl == 2) {
                dgemm_("N", "N", &m, &dl, &previous, &minus_one, coupling, &lda,
                       a22 + offset(0, l, lda), &lda, &one, coupling + offset(0, l, lda), &lda, 1,
                       1);
            } else {
                dgemv_("N", &m, &previous, &minus_one, coupling, &lda, a22 + offset(0, l, lda),
                       &inc, &one, coupling + offset(0, l, lda), &inc, 1);
            }
        }
        // The rows bottom up, mb03ry's KK counted from 1.
        for (int kk = m; kk >= 1 && split;) {
            const int dk = kk > 1 && a11[offset(kk - 1, kk - 2, lda)] != 0.0 ? 2 : 1;
            const int k = kk - dk;  // the piece's first row, from 0
            if (k + 1 < m) {
                const int below = m - kk;
                for (int j = l; j < l + dl; ++j)
                    for (int i = k; i < kk; ++i) {
                        double* cij = coupling + offset(i, j, lda);
                        *cij = *cij + ddot_(&below, a11 + offset(i, kk, lda), &lda,
                                            coupling + offset(kk, j, lda), &inc);
                    }
            }
            split = solve_piece(a, lda, l11 + k, dk, l22 + l, dl, pmax,
                                coupling + offset(k, l, lda), lda);
            kk -= dk;
        }
        l += dl;
    }
    if (split) return true;
    for (int j = 0; j < da22; ++j)
        std::memcpy(coupling + offset(0, j, lda), saved + offset(0, j, m),
                    sizeof(double) * static_cast<std::size_t>(m));
    return false;
}

// Where a tiled retry failed: the first row of the failing piece, counted
// from the top of the block, and its first column, counted from the start of
// the trailing part; row -1 when there is none to go by.
struct RetryFailure {
    int row = -1;
    int column = 0;
};

// One tile of a tiled retry: rows lo ... hi-1 of the block (not splitting
// a 2x2 block of A11) against trailing columns c0 ... c1-1 (not splitting a
// 2x2 block of A22), in the compact copy w (leading dimension m). Rows lo
// ... hi-1 must be solved in every column before c0 and the rows from hi on
// in columns c0 ... c1-1. The tile's right-hand sides take the columns
// before it in one DGEMM; its rows go in groups of about kRetryGroupRows,
// bottom up, each group's right-hand sides taking the rows below it in one
// DGEMM, then its columns one after the other as mb03ry solves a column: the
// earlier columns of the tile by DGEMV, the rows bottom up, each solved row
// passed on to the rows above it in the group at once. Returns false at the
// first piece that fails, with its place in *failure.
bool solve_retry_tile(int n, double pmax, const double* a, int lda, int l11, int m, double* w,
                      int lo, int hi, int c0, int c1, RetryFailure* failure) {
    const int l22 = l11 + m;
    const double* a11 = a + offset(l11, l11, lda);
    const double* a22 = a + offset(l22, l22, lda);
    const double one = 1.0;
    const double minus_one = -1.0;
    const int inc = 1;
    int width = c1 - c0;
    if (c0 > 0) {
        int rows = hi - lo;
        int depth = c0;
        dgemm_("N", "N", &rows, &width, &depth, &minus_one, w + lo, &m, a22 + offset(0, c0, lda),
               &lda, &one, w + offset(lo, c0, m), &m, 1, 1);
    }
    for (int top = hi; top > lo;) {
        // The group first ... top-1.
        int first = std::max(lo, top - kRetryGroupRows);
        if (first > lo && a11[offset(first, first - 1, lda)] != 0.0) --first;
        int rows = top - first;
        if (top < m) {
            int below = m - top;
            dgemm_("N", "N", &rows, &width, &below, &one, a11 + offset(first, top, lda), &lda,
                   w + offset(top, c0, m), &m, &one, w + offset(first, c0, m), &m, 1, 1);
        }
        for (int l = c0; l < c1;) {
            const int dl = column_block(a, lda, n, l22 + l);
            int depth = l - c0;
            for (int q = 0; q < dl && depth > 0; ++q) {
                dgemv_("N", &rows, &depth, &minus_one, w + offset(first, c0, m), &m,
                       a22 + offset(c0, l + q, lda), &inc, &one, w + offset(first, l + q, m), &inc,
                       1);
            }
            for (int kk = top; kk > first;) {
                const int dk = kk - 1 > first && a11[offset(kk - 1, kk - 2, lda)] != 0.0 ? 2 : 1;
                const int k = kk - dk;
                if (!solve_piece(a, lda, l11 + k, dk, l22 + l, dl, pmax, w + offset(k, l, m), m)) {
                    failure->row = k;
                    failure->column = l;
                    return false;
                }
                for (int j = l; j < l + dl; ++j) {
                    double* wj = w + offset(0, j, m);
                    for (int r = k; r < kk; ++r) {
                        const double y = wj[r];
                        const double* column = a11 + offset(0, r, lda);
                        for (int i = first; i < k; ++i) wj[i] += column[i] * y;
                    }
                }
                kk -= dk;
            }
            l += dl;
        }
        top = first;
    }
    return true;
}

// The same equation for a retry in a matrix of order kTiledRetryMinOrder
// or more, with level-3 updates, in a compact copy w (m x (n - l11 - m),
// leading dimension m), by tiles (solve_retry_tile). Every piece still depends only on pieces
// solved before it (rows below, columns left), each is solved and judged by
// DLASY2's arithmetic as mb03ry judges it, and the solve stops at the first
// piece that fails: the block splits exactly when mb03ry's solve would, up
// to the rounding of the sums, which run in another order than mb03ry's.
// Which piece fails first does not change that, only the cost: a retry
// after a swap mostly fails at the piece where the last one failed (the
// same row of the block, the same column or the one the swap moved into
// its place), so with *failure from the last retry of this block the
// rectangle from the bottom of the block to a little above that row and
// from the first column to a little past that column is solved first, then
// the rows above it in those columns, then the columns after it (rows
// below, then above). *failure comes back with the failing piece, or row
// -1. The solution goes into the coupling rows of A when the block splits;
// otherwise A is left as it was.
bool solve_block_tiled(int n, double pmax, double* a, int lda, int l11, int m, double* w,
                       RetryFailure* failure) {
    const int l22 = l11 + m;
    const int da22 = n - l22;
    double* coupling = a + offset(l11, l22, lda);
    const double* a11 = a + offset(l11, l11, lda);
    // Each tile's right-hand sides are copied when it begins, so that a
    // retry that fails in its first tile copies no more than that tile.
    auto solve = [&](int lo, int hi, int c0, int c1) {
        for (int j = c0; j < c1; ++j)
            std::memcpy(w + offset(lo, j, m), coupling + offset(lo, j, lda),
                        sizeof(double) * static_cast<std::size_t>(hi - lo));
        return solve_retry_tile(n, pmax, a, lda, l11, m, w, lo, hi, c0, c1, failure);
    };
    int row = 0;
    int column = da22;
    if (failure->row >= 0) {
        row = std::max(0, std::min(failure->row, m - 1) - kRetryGroupRows);
        if (row > 0 && a11[offset(row, row - 1, lda)] != 0.0) --row;
        column = std::min(da22, failure->column + kRetryGroupRows);
        if (column < da22 && column > 0 && a[offset(l22 + column, l22 + column - 1, lda)] != 0.0)
            ++column;
    }
    failure->row = -1;
    bool split = solve(row, m, 0, column);
    if (split && row > 0) split = solve(0, row, 0, column);
    if (split && column < da22) {
        split = solve(row, m, column, da22);
        if (split && row > 0) split = solve(0, row, column, da22);
    }
    if (!split) return false;
    for (int j = 0; j < da22; ++j)
        std::memcpy(coupling + offset(0, j, lda), w + offset(0, j, m),
                    sizeof(double) * static_cast<std::size_t>(m));
    return true;
}

// A block's equation outside a panel: in place with mb03ry's arithmetic
// below the order kTiledRetryMinOrder, by tiles from it on (*failure:
// solve_block_tiled's). `work` holds m * (n - l11 - m) doubles.
bool solve_block(int n, double pmax, double* a, int lda, int l11, int m, double* work,
                 RetryFailure* failure) {
    if (n < kTiledRetryMinOrder) {
        failure->row = -1;
        return solve_block_in_place(n, pmax, a, lda, l11, m, work);
    }
    return solve_block_tiled(n, pmax, a, lda, l11, m, work, failure);
}

// The norm mb03rd's X had in column l11 - 1 (the last column of the block
// finished last) when that block was scaled: column l11-1 of Q*(I - N)^-1,
// with N in the rows above l11 of A and blocks 0 ... finished-1 of the
// sizes in blsize. v = (I - N)^-1 e_J has nothing below J and is 1 at J and
// 0 elsewhere in J's block; the rest comes from the rows of N by back
// substitution, a column at a time. v and t hold n doubles each.
double finished_column_norm(int n, const double* a, int lda, const double* x, int ldx,
                            const int* blsize, int finished, int l11, double* v, double* t) {
    const int last = l11 - 1;
    int block_start = l11 - blsize[finished - 1];
    for (int i = 0; i < block_start; ++i) v[i] = a[offset(i, last, lda)];
    for (int i = block_start; i < last; ++i) v[i] = 0.0;
    v[last] = 1.0;
    for (int q = finished - 2; q >= 0; --q) {
        const int end = block_start;
        block_start = end - blsize[q];
        // v over block q is final now: every column it depends on lies at
        // or after the block's end.
        for (int c = block_start; c < end; ++c) {
            const double vc = v[c];
            const double* column = a + offset(0, c, lda);
            for (int i = 0; i < block_start; ++i) v[i] += vc * column[i];
        }
    }
    int rows = n;
    int cols = l11;
    const int inc = 1;
    const double one = 1.0;
    const double zero = 0.0;
    dgemv_("N", &rows, &cols, &one, x, &ldx, v, &inc, &zero, t, &inc, 1);
    return dnrm2_(&rows, t, &inc);
}

// The closest-neighbour choice of mb03rd for a block at l11 ... l22-1 that
// did not split: the start of the block of the trailing part whose
// eigenvalue is nearest one of the block's own, by DLAPY2, among those
// strictly nearer than `limit` (the first one found on a tie); l22 itself
// when none is.
int closest_neighbour(int n, const double* wr, const double* wi, int l11, int l22,
                      double limit) {
    double d = limit;
    int k = l22;
    for (int l = l22; l < n; l += eigenvalue_block(wi, l)) {
        for (int i = l11; i < l22; i += eigenvalue_block(wi, i)) {
            double dr = wr[i] - wr[l];
            double di = wi[i] - wi[l];
            // DLAPY2 is never below the larger modulus (w*sqrt(1 + (z/w)^2)
            // with a square root of at least 1), and a NaN is never nearer:
            // such a pair cannot be the nearest, and DLAPY2 is left out.
            if (!(std::fabs(dr) < d && std::fabs(di) < d)) continue;
            const double distance = LAPACK_dlapy2(&dr, &di);
            if (distance < d) {
                d = distance;
                k = l;
            }
        }
    }
    return k;
}

// The blocked implementation; the arguments are split_schur_form's, checked.
// Rows of T in one task of the final product X := X * U^-1. The rows of X
// are solved independently, and the chunks depend on n alone.
constexpr int kSolveRows = 128;

void reduce_blocked(int n, double pmax, double* a, int lda, double* x, int ldx, int* nblcks,
                   int* blsize, double* wr, double* wi, double* dwork, int threads) {
    *nblcks = 0;
    if (n == 0) return;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    double* swap_work = dwork;          // mb03rx's n doubles
    double* factor = dwork + n;         // n x n: U = I - N at the end; before it the
                                        // failure path's vectors and copies
    double* panel = factor + nn;        // min(n, kPanelMaxRows) x n
    // The failure path needs v and t only before it copies any coupling.
    double* v = factor;
    double* t = factor + n;
    double* coupling = factor;

    // mb03rd's constants: SC starts as 1/safe minimum, and a column of X is
    // scaled when its norm exceeds safe minimum / precision.
    const double safe_minimum = LAPACK_dlamch("S");
    const double first_limit = 1.0 / safe_minimum;
    const double scaling_floor = safe_minimum / LAPACK_dlamch("P");

    int info = 0;
    mb03qx_(&n, a, &lda, wr, wi, &info);

    int start[kPanelMaxBlocks];
    int size[kPanelMaxBlocks];
    bool passed[kPanelMaxBlocks];
    int panel_count = 0;   // blocks in the panel; 0: none
    int panel_next = 0;    // the panel block that the sweep reaches next
    int panel_stored = 0;  // panel blocks before it whose rows are in A
    int panel_ldw = 0;
    int panel_blocks = kPanelStartBlocks;

    int l11 = 0;
    int count = 0;
    while (l11 < n) {
        int da11 = eigenvalue_block(wi, l11);
        int l22 = l11 + da11;
        if (l22 < n) {
            bool split = false;
            RetryFailure failure;  // where this block's last tiled retry failed
            bool in_panel = panel_next < panel_count && start[panel_next] == l11 &&
                            size[panel_next] == da11;
            if (!in_panel && panel_block(a, lda, n, l11, da11)) {
                // A new panel: consecutive blocks of the shape the panel
                // solves, up to the last one that has an equation.
                panel_count = 0;
                int s = l11;
                while (panel_count < panel_blocks && s < n) {
                    const int d = eigenvalue_block(wi, s);
                    if (s + d >= n || !panel_block(a, lda, n, s, d)) break;
                    start[panel_count] = s;
                    size[panel_count] = d;
                    ++panel_count;
                    s += d;
                }
                panel_ldw = s - l11;
                solve_panel(n, pmax, a, lda, panel_count, start, size, passed, panel, threads);
                panel_next = 0;
                panel_stored = 0;
                in_panel = true;
            }
            if (in_panel) {
                split = passed[panel_next];
                ++panel_next;
                if (split && panel_next == panel_count) {
                    store_panel_rows(n, a, lda, panel, panel_ldw, start, size, panel_stored,
                                     panel_next);
                    panel_stored = panel_next;
                    panel_blocks = std::min(2 * panel_blocks, kPanelMaxBlocks);
                }
            } else {
                panel_count = 0;
                split = solve_block(n, pmax, a, lda, l11, da11, coupling, &failure);
            }

            if (!split) {
                // Everything accepted before this block goes into A first:
                // the swaps below rotate those rows too.
                if (in_panel) {
                    store_panel_rows(n, a, lda, panel, panel_ldw, start, size, panel_stored,
                                     panel_next - 1);
                    panel_stored = panel_next;
                }
                double limit = first_limit;
                if (count > 0) {
                    const double norm =
                        finished_column_norm(n, a, lda, x, ldx, blsize, count, l11, v, t);
                    limit = norm > scaling_floor ? 1.0 / norm : norm;
                }
                bool swapped = false;
                while (!split) {
                    int k = closest_neighbour(n, wr, wi, l11, l22, limit);
                    if (k != l22) {
                        swapped = true;
                        int kl = l22 + 1;
                        int ku = k + 1;
                        mb03rx_("V", &n, &kl, &ku, a, &lda, x, &ldx, wr, wi, swap_work, 1);
                    }
                    da11 += eigenvalue_block(wi, l22);
                    l22 = l11 + da11;
                    if (l22 >= n) break;
                    split = solve_block(n, pmax, a, lda, l11, da11, coupling, &failure);
                }
                if (swapped) {
                    panel_count = 0;
                    panel_blocks = std::max(1, panel_blocks / 2);
                } else {
                    // Without a swap the trailing part is unchanged, and the
                    // panel's results for the blocks after this one stand.
                    while (panel_next < panel_count && start[panel_next] < l22) ++panel_next;
                    panel_stored = panel_next;
                }
            }
        }
        blsize[count++] = da11;
        l11 = l22;
    }
    *nblcks = count;

    // T = Q * (I - N)^-1: U = I - N over the strictly upper part (the
    // diagonal blocks are the identity; DTRSM takes the diagonal as ones).
    int block_start = 0;
    for (int b = 0; b < count; ++b) {
        const int end = block_start + blsize[b];
        for (int j = block_start; j < end; ++j) {
            double* uj = factor + offset(0, j, n);
            const double* aj = a + offset(0, j, lda);
            for (int i = 0; i < block_start; ++i) uj[i] = -aj[i];
            for (int i = block_start; i < j; ++i) uj[i] = 0.0;
        }
        block_start = end;
    }
    auto solve_rows = [n, factor, x, ldx](int k) {
        const double one = 1.0;
        const int first = k * kSolveRows;
        const int rows = std::min(kSolveRows, n - first);
        dtrsm_("R", "U", "N", "U", &rows, &n, &one, factor, &n, x + first, &ldx, 1, 1, 1, 1);
    };
    const double solve_flops = static_cast<double>(n) * n * n;
    run_tasks(threads_for(threads, solve_flops), (n + kSolveRows - 1) / kSolveRows, solve_rows);

    // B: zero outside the diagonal blocks, where N was kept; then mb03rd's
    // scaling of every block's columns of T to unit norm, with the block
    // itself, in its order of operations.
    block_start = 0;
    const int inc = 1;
    for (int b = 0; b < count; ++b) {
        const int d = blsize[b];
        const int end = block_start + d;
        for (int j = block_start; j < end; ++j) {
            double* aj = a + offset(0, j, lda);
            for (int i = 0; i < block_start; ++i) aj[i] = 0.0;
            for (int i = end; i < n; ++i) aj[i] = 0.0;
        }
        for (int j = block_start; j < end; ++j) {
            double* xj = x + offset(0, j, ldx);
            double sc = dnrm2_(&n, xj, &inc);
            if (sc > scaling_floor) {
                for (int q = block_start; q < end; ++q) a[offset(j, q, lda)] *= sc;
                sc = 1.0 / sc;
                for (int i = 0; i < n; ++i) xj[i] *= sc;
                for (int i = block_start; i < end; ++i) a[offset(i, j, lda)] *= sc;
            }
        }
        block_start = end;
    }
}

}  // namespace

split_choice resolve_split_choice(split_choice choice, int n) {
    if (choice == split_by_size) return n >= kBlockedSplitMinOrder ? split_blocked : split_unblocked;
    return choice;
}

std::size_t split_workspace_size(split_choice choice, int n) {
    const std::size_t order = static_cast<std::size_t>(n < 0 ? 0 : n);
    if (resolve_split_choice(choice, n) == split_unblocked) return std::max<std::size_t>(order, 1);
    const std::size_t rows = std::min<std::size_t>(order, kPanelMaxRows);
    return order + order * order + rows * order;
}

int split_schur_form(split_choice choice, int n, double pmax, double* a, int lda, double* x,
                     int ldx, int* nblcks, int* blsize, double* wr, double* wi, double* dwork,
                     std::size_t ldwork, int threads) {
    const int least_ld = n > 1 ? n : 1;
    if (choice != split_by_size && choice != split_unblocked && choice != split_blocked) return -1;
    if (n < 0) return -2;
    if (pmax < 1.0) return -3;
    if (lda < least_ld) return -5;
    if (ldx < least_ld) return -7;
    if (ldwork < split_workspace_size(choice, n)) return -13;

    if (resolve_split_choice(choice, n) == split_unblocked) {
        const double tol = 0.0;
        int info = 0;
        mb03rd_("U", "C", &n, &pmax, a, &lda, x, &ldx, nblcks, blsize, wr, wi, &tol, dwork, &info,
                1, 1);
        return info;
    }
    reduce_blocked(n, pmax, a, lda, x, ldx, nblcks, blsize, wr, wi, dwork, threads);
    return 0;
}

}  // namespace velmar
