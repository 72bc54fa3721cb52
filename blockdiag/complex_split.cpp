#include "blockdiag/complex_split.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// The columns solved between two ZGEMM updates of a panel's right-hand
// sides, and the first panel's blocks; each panel used to its end doubles
// the next one, each one cut short by a swap halves it.
constexpr int kChunkColumns = 96;
constexpr int kPanelStartBlocks = 8;

const complex_t kOne(1.0, 0.0);
const complex_t kMinusOne(-1.0, 0.0);
const complex_t kZero(0.0, 0.0);
const int kInc = 1;

inline std::size_t offset(int i, int j, int ld) {
    return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(ld);
}

// Fortran's ABS of a COMPLEX*16 value: the library's cabs, which is hypot.
inline double modulus(const complex_t& z) { return std::abs(z); }

// |Re z| + |Im z|, MB03RW's cheap magnitude.
inline double abs_sum(const complex_t& z) { return std::fabs(z.real()) + std::fabs(z.imag()); }

// ZLADIV(x, y): x / y by the library's DLADIV (the unblocked path), or by
// complex_division, its arithmetic written out (the panels, where a call
// and DLAMCH's three queries per entry would cost more than the rest of
// the entry's work).
inline complex_t library_divide(const complex_t& x, const complex_t& y) {
    const double xr = x.real(), xi = x.imag(), yr = y.real(), yi = y.imag();
    double p = 0.0, q = 0.0;
    dladiv_(&xr, &xi, &yr, &yi, &p, &q);
    return complex_t(p, q);
}

inline complex_t inline_divide(const complex_t& x, const complex_t& y) {
    double p = 0.0, q = 0.0;
    complex_division(x.real(), x.imag(), y.real(), y.imag(), &p, &q);
    return complex_t(p, q);
}

// DLADIV2 and DLADIV1, DLADIV's two halves.
inline double division_part(double a, double b, double c, double d, double r, double t) {
    if (r != 0.0) {
        const double br = b * r;
        if (br != 0.0) return (a + br) * t;
        return a * t + (b * t) * r;
    }
    return (a + d * (b / c)) * t;
}

inline void division_steps(double a, double b, double c, double d, double* p, double* q) {
    const double r = d / c;
    const double t = 1.0 / (c + d * r);
    *p = division_part(a, b, c, d, r, t);
    *q = division_part(b, -a, c, d, r, t);
}

// The modulus test of an entry, !(|x| > pmax) with Fortran's ABS (hypot),
// decided from the squared modulus where that is clearly on one side of
// pmax^2 (16 eps covers the rounding of both squares), by hypot itself
// near the limit and wherever the squares overflow, underflow or are not
// numbers (an Inf or NaN pmax, a NaN entry).
inline bool modulus_within(const complex_t& x, double pmax, double pmax_squared) {
    const double squared = x.real() * x.real() + x.imag() * x.imag();
    constexpr double margin = 16 * DBL_EPSILON;
    if (squared >= DBL_MIN && squared < pmax_squared * (1 - margin)) return true;
    if (squared > pmax_squared * (1 + margin) && squared <= DBL_MAX) return false;
    return !(modulus(x) > pmax);
}

// MB03RW's limits for an m x nb equation: SMLNUM = safe minimum * m*nb /
// precision (the product of the orders as MB03RW forms it) and BIGNUM =
// 1/SMLNUM. (DLABAD changes nothing on IEEE machines.)
struct SolveLimits {
    double smlnum;
    double bignum;
};

SolveLimits solve_limits(int m, int nb) {
    const double eps = LAPACK_dlamch("P");
    SolveLimits l;
    l.smlnum = LAPACK_dlamch("S") * static_cast<double>(static_cast<std::int64_t>(m) * nb) / eps;
    l.bignum = 1.0 / l.smlnum;
    return l;
}

// One entry of P as MB03RW computes it from its updated right-hand side
// c11 and the two diagonal entries: false when it gives up (the entry would
// overflow, or its modulus exceeds pmax; a NaN modulus passes). `Panel`
// selects the written-out division and modulus test, which decide the same.
template <bool Panel>
inline bool solve_entry(const complex_t& c11, const complex_t& a_kk, const complex_t& b_ll,
                        double smin, const SolveLimits& l, double pmax, double pmax_squared,
                        complex_t* x11) {
    complex_t a11 = b_ll - a_kk;
    double aa11 = abs_sum(a11);
    if (aa11 <= smin) {
        // Common or very close eigenvalues: a perturbed divisor (MB03RW's
        // INFO = 2, a warning that MB03RZ does not look at).
        a11 = complex_t(smin, 0.0);
        aa11 = smin;
    }
    const double ac11 = abs_sum(c11);
    if (aa11 < 1.0 && ac11 > 1.0 && ac11 > l.bignum * aa11) return false;
    if (Panel) {
        *x11 = inline_divide(c11, a11);
        return modulus_within(*x11, pmax, pmax_squared);
    }
    *x11 = library_divide(c11, a11);
    return !(modulus(*x11) > pmax);
}

// MB03RW: solves -A*X + X*B = C for the m x m upper triangular A and the
// nb x nb upper triangular B, X overwriting C, column by column and each
// column from the bottom up; returns false as soon as an entry is refused
// (C then holds part of X).
bool bounded_sylvester(int m, int nb, double pmax, const complex_t* a, int lda,
                       const complex_t* b, int ldb, complex_t* c, int ldc) {
    if (m == 0 || nb == 0) return true;
    const SolveLimits l = solve_limits(m, nb);
    const double eps = LAPACK_dlamch("P");
    double dummy = 0.0;
    const double smin =
        std::max({l.smlnum, eps * LAPACK_zlantr("M", "U", "N", &m, &m, a, &lda, &dummy),
                  eps * LAPACK_zlantr("M", "U", "N", &nb, &nb, b, &ldb, &dummy)});
    for (int col = 0; col < nb; ++col) {
        complex_t* c_col = c + offset(0, col, ldc);
        if (col > 0) {
            zgemv_("N", &m, &col, &kMinusOne, c, &ldc, b + offset(0, col, ldb), &kInc, &kOne, c_col,
                   &kInc, 1);
        }
        for (int k = m - 1; k >= 0; --k) {
            complex_t c11 = c_col[k];
            if (k < m - 1) {
                const int length = m - 1 - k;
                const zdotu_value dot =
                    zdotu_(&length, a + offset(k, k + 1, lda), &lda, c_col + k + 1, &kInc);
                c11 = complex_t(c11.real() + dot.re, c11.imag() + dot.im);
            }
            complex_t x11;
            if (!solve_entry<false>(c11, a[offset(k, k, lda)], b[offset(col, col, ldb)], smin, l, pmax, 0.0,
                                    &x11))
                return false;
            c_col[k] = x11;
        }
    }
    return true;
}

// MB03RZ's attempt to split the block of order da11 at l11 off the trailing
// part: A12 saved transposed in A21 (MA02AZ), MB03RW on A12, and on failure
// A12 restored and A21 zeroed. On success A12 holds P and A21 still the
// saved copy, which the caller zeroes.
bool try_split(int n, double pmax, complex_t* a, int lda, int l11, int da11) {
    const int l22 = l11 + da11;
    const int da22 = n - l22;
    for (int j = 0; j < da22; ++j)
        for (int i = 0; i < da11; ++i) a[offset(l22 + j, l11 + i, lda)] = a[offset(l11 + i, l22 + j, lda)];
    if (bounded_sylvester(da11, da22, pmax, a + offset(l11, l11, lda), lda, a + offset(l22, l22, lda),
                          lda, a + offset(l11, l22, lda), lda))
        return true;
    for (int j = 0; j < da22; ++j)
        for (int i = 0; i < da11; ++i) {
            a[offset(l11 + i, l22 + j, lda)] = a[offset(l22 + j, l11 + i, lda)];
            a[offset(l22 + j, l11 + i, lda)] = kZero;
        }
    return false;
}

// Zeroes the da22 x da11 block A21 below the block at l11.
void zero_below_block(int n, complex_t* a, int lda, int l11, int da11) {
    for (int j = l11; j < l11 + da11; ++j)
        for (int i = l11 + da11; i < n; ++i) a[offset(i, j, lda)] = kZero;
}

// MB03RZ's closest-neighbour choice for the block at l11 ... l22-1 that did
// not split: the position of the eigenvalue of the trailing part nearest
// one of the block's own, among those nearer than `limit` (the first one
// found on a tie); l22 itself when none is.
int closest_neighbour(int n, const complex_t* w, int l11, int l22, double limit) {
    double d = limit;
    int k = l22;
    for (int l = l22; l < n; ++l)
        for (int i = l11; i < l22; ++i) {
            const double c = modulus(w[i] - w[l]);
            if (c < d) {
                d = c;
                k = l;
            }
        }
    return k;
}

// Moves the diagonal entry at k (> l22) to l22 by ZTREXC, rotating X with
// it, and takes the new diagonal entries l22 ... k into w.
void move_to(int n, complex_t* a, int lda, complex_t* x, int ldx, complex_t* w, int k, int l22) {
    int ifst = k + 1;
    int ilst = l22 + 1;
    int info = 0;
    LAPACK_ztrexc("V", &n, a, &lda, x, &ldx, &ifst, &ilst, &info);
    int count = k - l22 + 1;
    int stride = lda + 1;
    zcopy_(&count, a + offset(l22, l22, lda), &stride, w + l22, &kInc);
}

// MB03RZ's scaling of the columns j0 ... j0+d-1 of X to unit norm, with the
// block of order d at j0 of A (its row j scaled by the norm, its column j by
// the reciprocal), in MB03RZ's order of operations.
void scale_block_columns(int n, complex_t* a, int lda, complex_t* x, int ldx, int j0, int d,
                         double floor) {
    for (int j = j0; j < j0 + d; ++j) {
        const double c = dznrm2_(&n, x + offset(0, j, ldx), &kInc);
        if (c > floor) {
            complex_t sc(c, 0.0);
            zscal_(&d, &sc, a + offset(j, j0, lda), &lda);
            // CONE / DCMPLX(C, 0) in Fortran's complex division.
            sc = complex_t(1.0 / c, 0.0);
            zscal_(&n, &sc, x + offset(0, j, ldx), &kInc);
            zscal_(&d, &sc, a + offset(j0, j, lda), &kInc);
        }
    }
}

// MB03RZ's constants: BIGNUM = 1/safe minimum (the first limit of the
// closest-neighbour search), and the norm below which a column of X is
// left unscaled, safe minimum / precision.
struct SplitConstants {
    double bignum;
    double scaling_floor;
};

SplitConstants split_constants() {
    const double safe_minimum = LAPACK_dlamch("S");
    return {1.0 / safe_minimum, safe_minimum / LAPACK_dlamch("P")};
}

// The unblocked implementation (MB03RZ); the arguments are checked.
void reduce_unblocked(int n, double pmax, complex_t* a, int lda, complex_t* x, int ldx,
                      int* nblcks, int* blsize, complex_t* w) {
    *nblcks = 0;
    if (n == 0) return;
    const SplitConstants k = split_constants();
    int stride = lda + 1;
    zcopy_(&n, a, &stride, w, &kInc);

    int count = 0;
    int l11 = 0;
    while (l11 < n) {
        int da11 = 1;
        int l22 = l11 + 1;
        while (l22 < n) {
            if (try_split(n, pmax, a, lda, l11, da11)) break;
            const int nearest = closest_neighbour(n, w, l11, l22, k.bignum);
            if (nearest > l22) move_to(n, a, lda, x, ldx, w, nearest, l22);
            ++da11;
            l22 = l11 + da11;
        }
        const int da22 = n - l22;
        if (l22 < n) {
            // X(:, l22..) += X(:, l11..l22-1) * P.
            zgemm_("N", "N", &n, &da22, &da11, &kOne, x + offset(0, l11, ldx), &ldx,
                   a + offset(l11, l22, lda), &lda, &kOne, x + offset(0, l22, ldx), &ldx, 1, 1);
        }
        scale_block_columns(n, a, lda, x, ldx, l11, da11, k.scaling_floor);
        if (l22 < n) {
            for (int j = l22; j < n; ++j)
                for (int i = l11; i < l22; ++i) a[offset(i, j, lda)] = kZero;
            zero_below_block(n, a, lda, l11, da11);
        }
        blsize[count++] = da11;
        l11 = l22;
    }
    *nblcks = count;
}

// ---- The blocked implementation -------------------------------------------------

// The largest modulus in row i of the upper triangle of A, from column i on,
// as ZLANTR takes it (the largest of the moduli by hypot). The moduli are
// compared squared first; only entries whose square is within rounding of
// the largest square can hold the largest modulus, and only theirs are
// taken by hypot (all of them where the squares could underflow or
// overflow).
double row_maximum(int n, const complex_t* a, int lda, int i) {
    double largest_square = 0.0;
    for (int j = i; j < n; ++j) {
        const complex_t z = a[offset(i, j, lda)];
        largest_square = std::max(largest_square, z.real() * z.real() + z.imag() * z.imag());
    }
    const bool squares_exact_enough = largest_square >= DBL_MIN / DBL_EPSILON && largest_square <= DBL_MAX;
    const double candidate = squares_exact_enough ? largest_square * (1 - 16 * DBL_EPSILON) : 0.0;
    double value = 0.0;
    for (int j = i; j < n; ++j) {
        const complex_t z = a[offset(i, j, lda)];
        if (z.real() * z.real() + z.imag() * z.imag() >= candidate) value = std::max(value, modulus(z));
    }
    return value;
}

// tail[i] := max(rows[i], tail[i+1]) for i = last down to first; tail[n] = 0.
void update_tail_maxima(const double* rows, double* tail, int first, int last) {
    for (int i = last; i >= first; --i) tail[i] = std::max(rows[i], tail[i + 1]);
}

// Solves the first attempts of the `count` consecutive 1x1 blocks at rows
// r0 ... r0+count-1 at once. Block b (row r = r0 + b) has the equation
// -a_rr*p + p*A(r+1.., r+1..) = A(r, r+1..n-1), as MB03RZ hands it to
// MB03RW. The unknowns are kept in w (leading dimension count; column j of A
// in column j - r0), zero left of each block's own equation, so that one
// ZGEMM per chunk of columns updates the right-hand sides of all blocks:
// W(:, later) -= W(:, chunk) * A(chunk, later). Inside a chunk the columns
// are updated one at a time by ZGEMV, as MB03RW updates them. passed[b] says
// whether every entry of block b passed; a block that fails is not solved
// further and its row of w is zeroed. tail[i] is the largest modulus of
// the upper triangle of A(i.., i..), tail[n] = 0.
void solve_panel(int n, double pmax, const complex_t* a, int lda, int r0, int count,
                 const double* tail, bool* passed, double* smin, SolveLimits* limits,
                 complex_t* w) {
    const int ldw = count;
    const double eps = LAPACK_dlamch("P");
    for (int b = 0; b < count; ++b) {
        const int r = r0 + b;
        passed[b] = true;
        limits[b] = solve_limits(1, n - r - 1);
        smin[b] = std::max({limits[b].smlnum, eps * modulus(a[offset(r, r, lda)]), eps * tail[r + 1]});
    }
    for (int j = r0; j < n; ++j) {
        complex_t* wj = w + offset(0, j - r0, ldw);
        for (int b = 0; b < count; ++b) wj[b] = r0 + b < j ? a[offset(r0 + b, j, lda)] : kZero;
    }

    const double pmax_squared = pmax * pmax;
    int live = count;
    int c0 = r0 + 1;
    while (c0 < n && live > 0) {
        const int c1 = std::min(n, c0 + kChunkColumns);
        for (int c = c0; c < c1; ++c) {
            // Rows whose equation has begun: r0 + b < c.
            int rows = std::min(count, c - r0);
            int depth = c - c0;
            complex_t* wc = w + offset(0, c - r0, ldw);
            if (depth > 0) {
                zgemv_("N", &rows, &depth, &kMinusOne, w + offset(0, c0 - r0, ldw), &ldw,
                       a + offset(c0, c, lda), &kInc, &kOne, wc, &kInc, 1);
            }
            const complex_t a_cc = a[offset(c, c, lda)];
            for (int b = 0; b < rows; ++b) {
                if (!passed[b]) continue;
                complex_t x11;
                if (solve_entry<true>(wc[b], a[offset(r0 + b, r0 + b, lda)], a_cc, smin[b], limits[b], pmax,
                                      pmax_squared, &x11)) {
                    wc[b] = x11;
                    continue;
                }
                passed[b] = false;
                --live;
                for (int j = r0; j < n; ++j) w[offset(b, j - r0, ldw)] = kZero;
            }
        }
        // Rows whose equation begins at c1 or later are still zero in this
        // chunk and are left out of the update.
        int rows = std::min(count, c1 - 1 - r0);
        int cols = n - c1;
        int chunk = c1 - c0;
        if (cols > 0 && rows > 0) {
            zgemm_("N", "N", &rows, &cols, &chunk, &kMinusOne, w + offset(0, c0 - r0, ldw), &ldw,
                   a + offset(c0, c1, lda), &lda, &kOne, w + offset(0, c1 - r0, ldw), &ldw, 1, 1);
        }
        c0 = c1;
    }
}

// Copies the solutions of the accepted panel blocks first ... last-1 from w
// into their rows of A, right of each block's own column, where they stay
// as the rows of N.
void store_panel_rows(int n, complex_t* a, int lda, const complex_t* w, int ldw, int r0, int first,
                      int last) {
    for (int b = first; b < last; ++b) {
        const int r = r0 + b;
        for (int j = r + 1; j < n; ++j) a[offset(r, j, lda)] = w[offset(b, j - r0, ldw)];
    }
}

// The blocked implementation; the arguments are checked.
void reduce_blocked(int n, double pmax, complex_t* a, int lda, complex_t* x, int ldx, int* nblcks,
                    int* blsize, complex_t* w, double* dwork) {
    *nblcks = 0;
    if (n == 0) return;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const int panel_rows = std::min(n, kComplexPanelMaxBlocks);
    complex_t* factor = as_complex(dwork);  // n x n: U = I - N at the end
    complex_t* panel = factor + nn;         // panel_rows x n
    double* rows = dwork + 2 * (nn + static_cast<std::size_t>(panel_rows) * static_cast<std::size_t>(n));
    double* tail = rows + n;  // n + 1

    const SplitConstants k = split_constants();
    int stride = lda + 1;
    zcopy_(&n, a, &stride, w, &kInc);
    for (int i = 0; i < n; ++i) rows[i] = row_maximum(n, a, lda, i);
    tail[n] = 0.0;
    update_tail_maxima(rows, tail, 0, n - 1);

    bool passed[kComplexPanelMaxBlocks];
    double smin[kComplexPanelMaxBlocks];
    SolveLimits limits[kComplexPanelMaxBlocks];
    int panel_r0 = 0;
    int panel_count = 0;   // blocks in the panel; 0: none
    int panel_next = 0;    // the panel block that the sweep reaches next
    int panel_stored = 0;  // panel blocks before it whose rows are in A
    int panel_blocks = kPanelStartBlocks;

    int count = 0;
    int l11 = 0;
    while (l11 < n) {
        int da11 = 1;
        int l22 = l11 + 1;
        if (l22 < n) {
            if (!(panel_next < panel_count && panel_r0 + panel_next == l11)) {
                panel_r0 = l11;
                panel_count = std::min(panel_blocks, n - 1 - l11);
                solve_panel(n, pmax, a, lda, panel_r0, panel_count, tail, passed, smin, limits, panel);
                panel_next = 0;
                panel_stored = 0;
            }
            bool split = passed[panel_next];
            ++panel_next;
            if (split && panel_next == panel_count) {
                store_panel_rows(n, a, lda, panel, panel_count, panel_r0, panel_stored, panel_next);
                panel_stored = panel_next;
                panel_blocks = std::min(2 * panel_blocks, kComplexPanelMaxBlocks);
            }
            if (!split) {
                // Everything accepted before this block goes into A first:
                // the swaps below rotate those rows too.
                store_panel_rows(n, a, lda, panel, panel_count, panel_r0, panel_stored, panel_next - 1);
                panel_stored = panel_next;
                bool swapped = false;
                while (!split) {
                    const int nearest = closest_neighbour(n, w, l11, l22, k.bignum);
                    if (nearest > l22) {
                        move_to(n, a, lda, x, ldx, w, nearest, l22);
                        for (int i = l22; i <= nearest; ++i) rows[i] = row_maximum(n, a, lda, i);
                        update_tail_maxima(rows, tail, l22, nearest);
                        swapped = true;
                    }
                    ++da11;
                    l22 = l11 + da11;
                    if (l22 >= n) break;
                    split = try_split(n, pmax, a, lda, l11, da11);
                }
                if (split) zero_below_block(n, a, lda, l11, da11);
                if (swapped) {
                    panel_count = 0;
                    panel_blocks = std::max(1, panel_blocks / 2);
                } else {
                    // Without a swap the trailing part is unchanged, and the
                    // panel's results for the blocks after this one stand.
                    while (panel_next < panel_count && panel_r0 + panel_next < l22) ++panel_next;
                    panel_stored = panel_next;
                }
            }
        }
        blsize[count++] = da11;
        l11 = l22;
    }
    *nblcks = count;

    // T = Q * (I - N)^-1: U = I - N over the strictly upper part (the
    // diagonal blocks are the identity; ZTRSM takes the diagonal as ones).
    int block_start = 0;
    for (int b = 0; b < count; ++b) {
        const int end = block_start + blsize[b];
        for (int j = block_start; j < end; ++j) {
            complex_t* uj = factor + offset(0, j, n);
            const complex_t* aj = a + offset(0, j, lda);
            for (int i = 0; i < block_start; ++i) uj[i] = -aj[i];
            for (int i = block_start; i < j; ++i) uj[i] = kZero;
        }
        block_start = end;
    }
    ztrsm_("R", "U", "N", "U", &n, &n, &kOne, factor, &n, x, &ldx, 1, 1, 1, 1);

    // B: zero outside the diagonal blocks, where N was kept; then MB03RZ's
    // scaling of every block's columns of T to unit norm, with the block.
    block_start = 0;
    for (int b = 0; b < count; ++b) {
        const int d = blsize[b];
        const int end = block_start + d;
        for (int j = block_start; j < end; ++j) {
            complex_t* aj = a + offset(0, j, lda);
            for (int i = 0; i < block_start; ++i) aj[i] = kZero;
            for (int i = end; i < n; ++i) aj[i] = kZero;
        }
        scale_block_columns(n, a, lda, x, ldx, block_start, d, k.scaling_floor);
        block_start = end;
    }
}

}  // namespace

void complex_division(double a, double b, double c, double d, double* p, double* q) {
    // DLADIV's constants: the overflow threshold, the safe minimum and eps
    // = DLAMCH('E') (half the spacing of doubles at 1), BS = 2.
    constexpr double ov = DBL_MAX;
    constexpr double un = DBL_MIN;
    constexpr double eps = DBL_EPSILON / 2;
    constexpr double bs = 2.0;
    constexpr double be = bs / (eps * eps);
    double aa = a, bb = b, cc = c, dd = d, s = 1.0;
    const double ab = std::max(std::fabs(a), std::fabs(b));
    const double cd = std::max(std::fabs(c), std::fabs(d));
    if (ab >= 0.5 * ov) {
        aa = 0.5 * aa;
        bb = 0.5 * bb;
        s = 2.0 * s;
    }
    if (cd >= 0.5 * ov) {
        cc = 0.5 * cc;
        dd = 0.5 * dd;
        s = 0.5 * s;
    }
    if (ab <= un * bs / eps) {
        aa = aa * be;
        bb = bb * be;
        s = s / be;
    }
    if (cd <= un * bs / eps) {
        cc = cc * be;
        dd = dd * be;
        s = s * be;
    }
    if (std::fabs(d) <= std::fabs(c)) {
        division_steps(aa, bb, cc, dd, p, q);
    } else {
        division_steps(bb, aa, dd, cc, p, q);
        *q = -*q;
    }
    *p = *p * s;
    *q = *q * s;
}

split_choice resolve_complex_split_choice(split_choice choice, int n) {
    if (choice == split_by_size)
        return n >= kBlockedComplexSplitMinOrder ? split_blocked : split_unblocked;
    return choice;
}

std::size_t complex_split_workspace_size(split_choice choice, int n) {
    if (n <= 0 || resolve_complex_split_choice(choice, n) == split_unblocked) return 0;
    const std::size_t order = static_cast<std::size_t>(n);
    const std::size_t rows = std::min<std::size_t>(order, kComplexPanelMaxBlocks);
    return 2 * (order * order + rows * order) + 2 * order + 1;
}

int split_complex_schur_form(split_choice choice, int n, double pmax, double* a, int lda,
                             double* x, int ldx, int* nblcks, int* blsize, double* w,
                             double* dwork, std::size_t ldwork) {
    const int least_ld = n > 1 ? n : 1;
    if (choice != split_by_size && choice != split_unblocked && choice != split_blocked) return -1;
    if (n < 0) return -2;
    if (pmax < 1.0) return -3;
    if (lda < least_ld) return -5;
    if (ldx < least_ld) return -7;
    if (ldwork < complex_split_workspace_size(choice, n)) return -12;

    if (resolve_complex_split_choice(choice, n) == split_unblocked) {
        reduce_unblocked(n, pmax, as_complex(a), lda, as_complex(x), ldx, nblcks, blsize,
                         as_complex(w));
    } else {
        reduce_blocked(n, pmax, as_complex(a), lda, as_complex(x), ldx, nblcks, blsize,
                       as_complex(w), dwork);
    }
    return 0;
}

}  // namespace velmar
