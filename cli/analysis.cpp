/*
 * Computes figures and transformed matrices around a block diagonalization, handing the heavy work
 * to LAPACK and BLAS. Matrices arrive in split storage; real data is passed on directly, while
 * complex data, and the mixed cases of the product and the solve, go through interleaved copies
 * and are split again afterwards. One LU factorization serves both the condition estimate and the
 * block projector norms. The bound search starts from a Schur form computed once, calls the
 * supplied automatic mode for each trial and multiplies the result back by the Schur vectors
 * before judging it. The Schur sort passes its region and tolerance to the LAPACK callbacks
 * through thread-local state, which must be set before that call.
 */
#include "cli/analysis.h"

#include "cli/lapack_headers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "cli/figures.h"

namespace velmar_cli {
namespace {

// Both factors are widened before multiplying, so a large matrix does not overflow int. The same
// product doubles as a column offset: count(rows, j) is the index of the first entry of column j.
std::size_t count(int rows, int cols) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

// ---- Interleaved copies for the complex routines --------------------------------------------

std::vector<cplx> interleaved(const MatrixView& m) {
    // A null imaginary part stands for real data and is filled with zeros, which lets a real
    // operand join a complex one in the same LAPACK or BLAS call.
    std::vector<cplx> z(count(m.rows, m.cols));
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = cplx(m.re[k], m.im ? m.im[k] : 0.0);
    return z;
}

// The loop runs over z, not over the new matrix, so z must hold no more than rows * cols entries.
// A caller with a padded array has to shrink it first.
Dense split_of(const std::vector<cplx>& z, int rows, int cols) {
    Dense d(rows, cols, true);
    for (std::size_t k = 0; k < z.size(); ++k) {
        d.re[k] = z[k].real();
        d.im[k] = z[k].imag();
    }
    return d;
}

// ---- LAPACK for both element types ---------------------------------------------------------------

void getrf(int n, double* a, int* piv, int& info) { LAPACK_dgetrf(&n, &n, a, &n, piv, &info); }
// The real and complex overloads share one name so that templated callers need no branch on the
// element type. The order n is also passed as the leading dimension, so the matrix must be stored
// without padding.
void getrf(int n, cplx* a, int* piv, int& info) { LAPACK_zgetrf(&n, &n, a, &n, piv, &info); }

// Overwrites the n-by-nrhs right-hand sides in b with the solution, using the factors and pivots
// left by getrf.
void getrs(const char* trans, int n, int nrhs, const double* lu, const int* piv, double* b,
           int& info) {
    LAPACK_dgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}
void getrs(const char* trans, int n, int nrhs, const cplx* lu, const int* piv, cplx* b,
           int& info) {
    LAPACK_zgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}

// The R factor (r-by-r, upper triangular) of the QR factorization of an
// m-by-r matrix.
std::vector<double> upper_factor(std::vector<double> x, int m, int r) {
    // The matrix comes in by value because dgeqrf overwrites it. Since the discarded Q has
    // orthonormal columns, R can stand in for the matrix in a 2-norm, which shrinks an m-by-r
    // problem to r-by-r.
    std::vector<double> tau(static_cast<std::size_t>(std::max(1, r)));
    int lwork = -1, info = 0;
    double query = 0.0;
    // With lwork = -1 LAPACK does no factorization and just reports the best workspace size in
    // query; the second call does the work.
    LAPACK_dgeqrf(&m, &r, x.data(), &m, tau.data(), &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgeqrf(&m, &r, x.data(), &m, tau.data(), work.data(), &lwork, &info);
    std::vector<double> R(count(r, r), 0.0);
    for (int j = 0; j < r; ++j) {
        // What lies below the diagonal of x describes the reflectors, not R, so it is left behind.
        // When m < r the rows of R from m on stay zero.
        for (int i = 0; i <= j && i < m; ++i) R[i + j * r] = x[i + static_cast<std::size_t>(j) * m];
    }
    return R;
}
std::vector<cplx> upper_factor(std::vector<cplx> x, int m, int r) {
    std::vector<cplx> tau(static_cast<std::size_t>(std::max(1, r)));
    int lwork = -1, info = 0;
    cplx query;
    LAPACK_zgeqrf(&m, &r, x.data(), &m, tau.data(), &query, &lwork, &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgeqrf(&m, &r, x.data(), &m, tau.data(), work.data(), &lwork, &info);
    std::vector<cplx> R(count(r, r), cplx(0.0));
    for (int j = 0; j < r; ++j) {
        for (int i = 0; i <= j && i < m; ++i) R[i + j * r] = x[i + static_cast<std::size_t>(j) * m];
    }
    return R;
}

// The largest singular value of an m-by-k matrix.
double largest_singular_value(std::vector<double> a, int m, int k) {
    // Singular values come back in descending order, so the first is the largest. No vectors are
    // requested, hence the one-element dummies with leading dimension 1. A failed iteration gives
    // NaN instead of a half-converged value.
    const int least = std::max(1, std::min(m, k));
    std::vector<double> s(static_cast<std::size_t>(least));
    int one = 1, lwork = -1, info = 0;
    double query = 0.0, dummy = 0.0;
    LAPACK_dgesvd("N", "N", &m, &k, a.data(), &m, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgesvd("N", "N", &m, &k, a.data(), &m, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, &info);
    return info == 0 ? s[0] : NAN;
}
double largest_singular_value(std::vector<cplx> a, int m, int k) {
    const int least = std::max(1, std::min(m, k));
    std::vector<double> s(static_cast<std::size_t>(least));
    // zgesvd needs a real workspace of five times the smaller dimension besides its complex one,
    // and the workspace query does not size it.
    std::vector<double> rwork(static_cast<std::size_t>(5 * least));
    int one = 1, lwork = -1, info = 0;
    cplx query, dummy;
    LAPACK_zgesvd("N", "N", &m, &k, a.data(), &m, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, rwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgesvd("N", "N", &m, &k, a.data(), &m, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, rwork.data(), &info);
    return info == 0 ? s[0] : NAN;
}

// The identity for real data, so that one template can write inner products and conjugate
// transposes for both element types.
double conjugate(double x) { return x; }
cplx conjugate(cplx x) { return std::conj(x); }

// C = A * B for an m-by-k A and a k-by-w B.
template <typename S>
std::vector<S> product(const std::vector<S>& a, const std::vector<S>& b, int m, int k, int w) {
    // The innermost loop walks down a column of a and of c, which are contiguous in column-major
    // storage.
    std::vector<S> c(count(m, w), S(0.0));
    for (int j = 0; j < w; ++j) {
        for (int l = 0; l < k; ++l) {
            const S x = b[l + static_cast<std::size_t>(j) * k];
            for (int i = 0; i < m; ++i) c[i + static_cast<std::size_t>(j) * m] += a[i + static_cast<std::size_t>(l) * m] * x;
        }
    }
    return c;
}

// The squared modulus: std::norm of a complex number is already squared, matching x * x for real
// data.
double magnitude2(double x) { return x * x; }
double magnitude2(cplx x) { return std::norm(x); }

// The estimate for a block of one or two columns x (of T) and rows z (of
// inv(T)*G, leading dimension n): ||R * Z||_2 / sqrt(kProbes), with R the
// triangular factor of x by Gram-Schmidt with one reorthogonalization and
// the largest singular value of the 1- or 2-row R*Z in closed form; at
// least 1, the least norm of a projector.
template <typename S>
double small_block_norm(const S* x, const S* z, int n, int r) {
    // x points at the block's first column in T, while z points at the block's first row, so
    // successive probes of one row lie n entries apart. x1 becomes the column's 2-norm, which is
    // r11.
    const std::size_t rows = static_cast<std::size_t>(n);
    double x1 = 0.0;
    for (std::size_t i = 0; i < rows; ++i) x1 += magnitude2(x[i]);
    x1 = std::sqrt(x1);
    if (r == 1) {
        double zz = 0.0;
        for (int j = 0; j < kProbes; ++j) zz += magnitude2(z[static_cast<std::size_t>(j) * rows]);
        // A rank-one projector has norm ||x|| * ||z||, so no factorization is needed. With x1 = 2
        // and 64 probe values of modulus 1, zz / kProbes is 1 and the estimate is 2.
        return std::max(1.0, x1 * std::sqrt(zz / kProbes));
    }
    // R = [r11 r12; 0 r22] of x = [a b].
    const S* a = x;
    const S* b = x + rows;
    S r12 = S(0.0);
    std::vector<S> rest(b, b + rows);
    // Removes from b its component along a. The first pass can leave a remnant when the columns
    // are nearly parallel; the second removes it and adds its share to r12. For a = (3, 4) and b =
    // (1, 2), x1 is 5, c is 11 / 5 = 2.2 and the rest is (-0.32, 0.24), so r22 is 0.4. The
    // divisions need a nonzero first column.
    for (int pass = 0; pass < 2; ++pass) {
        S c = S(0.0);
        for (std::size_t i = 0; i < rows; ++i) c += conjugate(a[i]) * rest[i];
        c /= x1;
        for (std::size_t i = 0; i < rows; ++i) rest[i] -= (c / x1) * a[i];
        r12 += c;
    }
    double r22 = 0.0;
    for (std::size_t i = 0; i < rows; ++i) r22 += magnitude2(rest[i]);
    r22 = std::sqrt(r22);
    // M = R * Z (2 x probes) and the largest eigenvalue of M M^H (2 x 2).
    double m11 = 0.0, m22 = 0.0;
    S m12 = S(0.0);
    for (int j = 0; j < kProbes; ++j) {
        const S z1 = z[static_cast<std::size_t>(j) * rows];
        const S z2 = z[1 + static_cast<std::size_t>(j) * rows];
        const S u = x1 * z1 + r12 * z2;
        const S v = r22 * z2;
        m11 += magnitude2(u);
        m22 += magnitude2(v);
        m12 += u * conjugate(v);
    }
    // A Hermitian 2x2 matrix has eigenvalues half ± sqrt(gap^2 + |m12|^2). For m11 = 12, m22 = 4
    // and |m12| = 3, half is 8, gap is 4 and the larger one is 8 + 5 = 13. Its square root is the
    // largest singular value of M.
    const double half = 0.5 * (m11 + m22);
    const double gap = 0.5 * (m11 - m22);
    const double largest = half + std::sqrt(gap * gap + magnitude2(m12));
    return std::max(1.0, std::sqrt(largest / kProbes));
}

// The projector norms, once T's LU factors are in `lu`.
template <typename S>
std::vector<double> projector_norms(const S* t, const std::vector<S>& lu,
                                    const std::vector<int>& piv, int n,
                                    const std::vector<int>& partition) {
    // One solve with the probe signs as right-hand sides gives inv(T)*G for the whole matrix. Each
    // block then reads its own rows of that result, starting at `start`, together with its own
    // columns of T, so the partition must add up to n.
    const std::vector<double> signs = probe_signs(n);
    std::vector<S> z(signs.begin(), signs.end());
    int info = 0;
    getrs("N", n, kProbes, lu.data(), piv.data(), z.data(), info);
    std::vector<double> norms;
    int start = 0;
    for (int r : partition) {
        // Orders one and two, the latter covering a 2x2 block of real data, use the closed form
        // and skip the QR and SVD calls.
        if (r <= 2) {
            norms.push_back(small_block_norm(t + count(n, start), z.data() + start, n, r));
            start += r;
            continue;
        }
        std::vector<S> x(t + count(n, start), t + count(n, start + r));
        const std::vector<S> rx = upper_factor(x, n, r);
        if (r <= kEstimatedUpTo) {
            std::vector<S> zk(count(r, kProbes));
            for (int j = 0; j < kProbes; ++j) {
                for (int i = 0; i < r; ++i) zk[i + j * r] = z[start + i + static_cast<std::size_t>(j) * n];
            }
            // A projector's norm is at least 1.
            norms.push_back(std::max(
                1.0, largest_singular_value(product(rx, zk, r, r, kProbes), r, kProbes) /
                         std::sqrt(static_cast<double>(kProbes))));
        } else {
            // Y = T^-H E: the block's rows of inv(T), conjugate-transposed.
            std::vector<S> y(count(n, r), S(0.0));
            // E holds the columns of the identity that belong to this block, so the solve yields r
            // columns of length n instead of a full inverse.
            for (int i = 0; i < r; ++i) y[start + i + static_cast<std::size_t>(i) * n] = S(1.0);
            // Real data is solved with the plain transpose and complex data with the conjugate
            // transpose, which is T^H in both cases.
            getrs(std::is_same<S, double>::value ? "T" : "C", n, r, lu.data(), piv.data(),
                  y.data(), info);
            const std::vector<S> ry = upper_factor(y, n, r);
            std::vector<S> ryh(count(r, r));
            for (int j = 0; j < r; ++j) {
                // The projector is X * Y^H = Qx * Rx * Ry^H * Qy^H. The outer factors do not
                // change the 2-norm, so the r-by-r product Rx * Ry^H has the same norm as the
                // n-by-n projector.
                for (int i = 0; i < r; ++i) ryh[i + j * r] = conjugate(ry[j + i * r]);
            }
            norms.push_back(largest_singular_value(product(rx, ryh, r, r, r), r, r));
        }
        start += r;
    }
    return norms;
}

// ---- The region -------------------------------------------------------------------------------

// dgees and zgees call the selection without a context: the region and the
// tolerance of the call in progress, on this thread.
thread_local Region active_region = Region::none;
// Being thread-local, the pair lets calls on different threads sort by different regions without
// disturbing each other.
thread_local double active_tolerance = 0.0;

// The distance test is strict, so an eigenvalue exactly at the tolerance is left out here and
// reported by on_boundary, which uses <=. For Region::left with tolerance 1e-15, a real part of
// -1e-16 is not selected although it is negative.
bool in_region(cplx z) {
    switch (active_region) {
        case Region::left: return z.real() < 0 && std::abs(z.real()) > active_tolerance;
        case Region::right: return z.real() > 0 && std::abs(z.real()) > active_tolerance;
        case Region::inside: return std::abs(z) < 1 && std::abs(std::abs(z) - 1) > active_tolerance;
        case Region::outside: return std::abs(z) > 1 && std::abs(std::abs(z) - 1) > active_tolerance;
        case Region::none: break;
    }
    return false;
}

// Takes the region and tolerance as arguments because schur_form calls it after the thread-local
// region has been cleared. With Region::none there is no boundary and the answer is false.
bool on_boundary(cplx z, Region region, double tolerance) {
    if (region == Region::left || region == Region::right) return std::abs(z.real()) <= tolerance;
    if (region == Region::inside || region == Region::outside) {
        return std::abs(std::abs(z) - 1) <= tolerance;
    }
    return false;
}

// The tests depend on the real part or the modulus alone, so both members of a conjugate pair get
// the same answer and a 2x2 block is not torn between the two groups.
lapack_logical select_real(const double* re, const double* im) {
    return in_region(cplx(*re, *im)) ? 1 : 0;
}
lapack_logical select_complex(const cplx* z) { return in_region(*z) ? 1 : 0; }

// The largest column sum of moduli, 0 for an empty matrix; it sets the scale of the tolerance in
// schur_form. std::hypot avoids overflow in the intermediate squares.
double norm1(const MatrixView& m) {
    double best = 0.0;
    for (int j = 0; j < m.cols; ++j) {
        double sum = 0.0;
        for (int i = 0; i < m.rows; ++i) {
            const std::size_t k = i + count(m.rows, j);
            sum += m.im ? std::hypot(m.re[k], m.im[k]) : std::abs(m.re[k]);
        }
        best = std::max(best, sum);
    }
    return best;
}

}  // namespace

// ---- Dense ---------------------------------------------------------------------------------

Dense::Dense(int r, int c, bool complex_data)
    : rows(r), cols(c), is_complex(complex_data), re(count(r, c), 0.0) {
    // im stays empty for real data, so code that touches it has to check is_complex first.
    if (complex_data) im.assign(count(r, c), 0.0);
}

MatrixView Dense::view() const {
    // An empty vector may return a null data pointer, and a null im means real data in a view.
    // Pointing at a static zero keeps an empty complex matrix recognizable as complex. The view
    // borrows the vectors and is valid only while they live and are not resized.
    static const double kNoEntries = 0.0;
    MatrixView m;
    m.rows = rows;
    m.cols = cols;
    m.re = re.empty() ? &kNoEntries : re.data();
    m.im = is_complex ? (im.empty() ? &kNoEntries : im.data()) : nullptr;
    return m;
}

// Whether the copy is complex follows from the view's im pointer alone, even if the imaginary
// parts are all zero.
Dense Dense::copy_of(const MatrixView& m) {
    Dense d(m.rows, m.cols, m.im != nullptr);
    std::copy(m.re, m.re + d.re.size(), d.re.begin());
    if (m.im) std::copy(m.im, m.im + d.im.size(), d.im.begin());
    return d;
}

// ---- How far to trust T ------------------------------------------------------------------

std::vector<double> probe_signs(int n) {
    // Residues stay below 2^31, so a product of two stays below 2^62 and fits the 64-bit type
    // before the reduction. Both sequences are advanced before use, which makes their exponents
    // start at 1. The first entry has 16807 * 48271 = 811290697, which is below 2^30 = 1073741824,
    // so it is -1.
    constexpr std::uint64_t kModulus = 2147483647;
    std::vector<std::uint64_t> c(static_cast<std::size_t>(n));
    std::uint64_t x = 1;
    for (auto& ci : c) ci = x = (16807 * x) % kModulus;
    std::vector<double> signs(count(n, kProbes));
    std::uint64_t s = 1;
    for (int j = 0; j < kProbes; ++j) {
        s = (48271 * s) % kModulus;
        for (int i = 0; i < n; ++i) {
            signs[i + count(n, j)] = (c[static_cast<std::size_t>(i)] * s) % kModulus >= (1u << 30)
                                         ? 1.0
                                         : -1.0;
        }
    }
    return signs;
}

Conditioning conditioning(const MatrixView& T, const std::vector<int>& partition) {
    Conditioning c;
    const int n = T.rows;
    if (n == 0) return c;
    const std::size_t size = count(n, n);
    std::vector<int> piv(static_cast<std::size_t>(n));
    int info = 0;
    if (T.im == nullptr) {
        std::vector<double> lu(T.re, T.re + size);
        getrf(n, lu.data(), piv.data(), info);
        c.condition = condition_from_lu(T, lu.data(), nullptr, piv.data(), info);
        // A positive info means an exactly zero pivot, and solving with such factors would divide
        // by zero. The early return still gives one figure per block, so the list keeps matching
        // the partition.
        if (std::isinf(c.condition) && info > 0) {
            c.projector_norms.assign(partition.size(), INFINITY);
            return c;
        }
        c.projector_norms = projector_norms(T.re, lu, piv, n, partition);
    } else {
        // The interleaved T is kept beside its copy because getrf overwrites its input, and the
        // projector norms need both the columns of T and the factors.
        const std::vector<cplx> t = interleaved(T);
        std::vector<cplx> lu = t;
        getrf(n, lu.data(), piv.data(), info);
        c.condition = condition_from_lu(T, nullptr, lu.data(), piv.data(), info);
        if (std::isinf(c.condition) && info > 0) {
            c.projector_norms.assign(partition.size(), INFINITY);
            return c;
        }
        c.projector_norms = projector_norms(t.data(), lu, piv, n, partition);
    }
    return c;
}

// ---- Ordered blocks -------------------------------------------------------------------------

std::vector<int> block_order(const std::vector<std::vector<cplx>>& eigenvalues, OrderKey key,
                             bool descending) {
    // A block without eigenvalues keeps the key -infinity and so sorts first in ascending order
    // and last in descending order.
    std::vector<double> keys;
    for (const auto& values : eigenvalues) {
        double best = -INFINITY;
        for (const cplx& z : values) {
            best = std::max(best, key == OrderKey::real_part ? z.real() : std::abs(z));
        }
        keys.push_back(best);
    }
    std::vector<int> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    // Descending order swaps the comparison instead of reversing an ascending result, which would
    // also reverse ties. Keys 1, 2, 1 give the order 0, 2, 1 ascending and 1, 0, 2 descending.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return descending ? keys[static_cast<std::size_t>(a)] > keys[static_cast<std::size_t>(b)]
                          : keys[static_cast<std::size_t>(a)] < keys[static_cast<std::size_t>(b)];
    });
    return order;
}

void permute_blocks(Dense& T, Dense& B, std::vector<int>& partition,
                    const std::vector<int>& order) {
    // The starts must come from the old partition, which is replaced at the end. `index` lists,
    // for each new position, the old one it is taken from: partition {2, 1, 3} with order {2, 0,
    // 1} has starts 0, 2, 3, index 3, 4, 5, 0, 1, 2 and new sizes 3, 2, 1. `order` must name each
    // block exactly once.
    std::vector<int> starts(partition.size());
    for (std::size_t k = 1; k < partition.size(); ++k) starts[k] = starts[k - 1] + partition[k - 1];
    std::vector<int> index;
    std::vector<int> sizes;
    for (int k : order) {
        const std::size_t at = static_cast<std::size_t>(k);
        for (int i = 0; i < partition[at]; ++i) index.push_back(starts[at] + i);
        sizes.push_back(partition[at]);
    }
    const int n = B.rows;
    // Copies into a fresh matrix, since moving entries in place would overwrite some not yet read.
    auto reorder = [&](Dense& M, bool rows_too) {
        Dense out(M.rows, M.cols, M.is_complex);
        for (int j = 0; j < n; ++j) {
            const std::size_t from_col = count(M.rows, index[static_cast<std::size_t>(j)]);
            for (int i = 0; i < M.rows; ++i) {
                const std::size_t from = (rows_too ? index[static_cast<std::size_t>(i)] : i) + from_col;
                const std::size_t to = i + count(M.rows, j);
                out.re[to] = M.re[from];
                if (M.is_complex) out.im[to] = M.im[from];
            }
        }
        M = std::move(out);
    };
    // T takes the permutation on its columns and B on both sides, so T * B * inv(T) is unchanged.
    // Doing one without the other would break the decomposition.
    reorder(T, false);
    reorder(B, true);
    partition = sizes;
}

// ---- Schur forms ---------------------------------------------------------------------------------

SchurForm schur_form(const MatrixView& A, Region region) {
    SchurForm f;
    int n = A.rows;
    const bool sort = region != Region::none;
    const char* order = sort ? "S" : "N";
    // A rounding-sized band that grows with the order and the norm of A. It must be computed and
    // stored before dgees or zgees runs, because the selection callbacks read it.
    const double tolerance = n * DBL_EPSILON * norm1(A);
    active_region = region;
    active_tolerance = tolerance;
    int sdim = 0, info = 0, lwork = -1;
    // LAPACK demands a leading dimension of at least 1 even for an empty matrix, so arrays sized
    // by ld can hold one entry more than n * n when n is 0.
    const int ld = std::max(1, n);
    std::vector<lapack_logical> bwork(static_cast<std::size_t>(std::max(1, n)));
    std::vector<cplx> values;
    if (A.im == nullptr) {
        std::vector<double> a(A.re, A.re + count(n, n));
        std::vector<double> wr(static_cast<std::size_t>(ld)), wi(static_cast<std::size_t>(ld));
        std::vector<double> vs(count(ld, ld));
        double query = 0.0;
        LAPACK_dgees("V", order, select_real, &n, a.data(), &ld, &sdim, wr.data(), wi.data(),
                     vs.data(), &ld, &query, &lwork, bwork.data(), &info);
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(static_cast<std::size_t>(lwork));
        LAPACK_dgees("V", order, select_real, &n, a.data(), &ld, &sdim, wr.data(), wi.data(),
                     vs.data(), &ld, work.data(), &lwork, bwork.data(), &info);
        // Clearing starts two below the diagonal, because the first subdiagonal carries the 2x2
        // blocks of complex pairs. The complex form has no such blocks and is cleared right below
        // the diagonal.
        for (int j = 0; j < n; ++j) {
            for (int i = j + 2; i < n; ++i) a[i + count(n, j)] = 0.0;
        }
        f.S = Dense(n, n, false);
        f.S.re = std::move(a);
        f.U = Dense(n, n, false);
        f.U.re.assign(vs.begin(), vs.begin() + static_cast<std::ptrdiff_t>(count(n, n)));
        for (int k = 0; k < n; ++k) values.emplace_back(wr[static_cast<std::size_t>(k)], wi[static_cast<std::size_t>(k)]);
    } else {
        std::vector<cplx> a = interleaved(A);
        std::vector<cplx> w(static_cast<std::size_t>(ld)), vs(count(ld, ld));
        std::vector<double> rwork(static_cast<std::size_t>(ld));
        cplx query;
        LAPACK_zgees("V", order, select_complex, &n, a.data(), &ld, &sdim, w.data(), vs.data(),
                     &ld, &query, &lwork, rwork.data(), bwork.data(), &info);
        lwork = std::max(1, static_cast<int>(query.real()));
        std::vector<cplx> work(static_cast<std::size_t>(lwork));
        LAPACK_zgees("V", order, select_complex, &n, a.data(), &ld, &sdim, w.data(), vs.data(),
                     &ld, work.data(), &lwork, rwork.data(), bwork.data(), &info);
        for (int j = 0; j < n; ++j) {
            for (int i = j + 1; i < n; ++i) a[i + count(n, j)] = 0.0;
        }
        f.S = split_of(a, n, n);
        // Drops the padding entry present when n is 0; split_of would otherwise write past its
        // empty matrix.
        vs.resize(count(n, n));
        f.U = split_of(vs, n, n);
        values.assign(w.begin(), w.begin() + n);
    }
    // Cleared before the error checks, so the exceptions thrown below do not leave a region
    // active.
    active_region = Region::none;
    if (n > 0 && info == n + 1) {
        throw std::runtime_error("The eigenvalues could not be reordered: they are too close to "
                                 "separate.");
    }
    // Info n + 2 means that rounding during the reordering changed some eigenvalues enough that
    // the leading ones may no longer meet the selection. The factorization itself still holds, so
    // this becomes a flag and not an exception.
    f.reorder_changed = n > 0 && info == n + 2;
    if (info != 0 && !f.reorder_changed) {
        throw std::runtime_error("Schur decomposition of A matrix failed");
    }
    f.selected = sort ? sdim : 0;
    for (const cplx& z : values) f.on_boundary = f.on_boundary || on_boundary(z, region, tolerance);
    return f;
}

// X must have the same order as U. The result is complex as soon as either operand is, and the
// BLAS call is skipped for n = 0, where the leading dimension would be invalid.
Dense multiply(const Dense& U, const MatrixView& X) {
    const int n = U.rows;
    if (!U.is_complex && X.im == nullptr) {
        Dense c(n, n, false);
        if (n > 0) {
            cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, U.re.data(), n,
                        X.re, n, 0.0, c.re.data(), n);
        }
        return c;
    }
    const std::vector<cplx> u = interleaved(U.view());
    const std::vector<cplx> x = interleaved(X);
    std::vector<cplx> c(count(n, n));
    const cplx one(1.0), zero(0.0);
    if (n > 0) {
        cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, &one, u.data(), n,
                    x.data(), n, &zero, c.data(), n);
    }
    return split_of(c, n, n);
}

// ---- A limit on cond_1(T) ------------------------------------------------------------------

Split limit_condition(const MatrixView& A, const SchurForm& schur, double target,
                      const AutomaticCall& call) {
    const int n = A.rows;
    // The upper end of the search. With n = 10 and target = 100 it is (10 * 100)^2 = 1e6; the
    // outer minimum caps it at 2^104. The inner maximum keeps the square from falling below the
    // target when n * target is small.
    const double highest =
        std::min(0x1p104, std::max(target, (static_cast<double>(n) * target) *
                                               (static_cast<double>(n) * target)));
    std::vector<Split> trials;
    // The supplied call works on the Schur form, so its T is multiplied by U to become a
    // transformation of A. The condition is estimated after that product, because an orthogonal
    // factor does not preserve the 1-norm condition number. A NaN estimate counts as not meeting
    // the target.
    auto trial = [&](double bound) {
        Split s = call(schur.S, bound);
        s.T = multiply(schur.U, s.T.view());
        s.condition = condition_estimate(s.T.view());
        s.bound = bound;
        trials.push_back(std::move(s));
        return trials.back().condition <= target;
    };
    bool have_low = false, have_high = false;
    double low = 0.0, high = 0.0;
    const double first = std::min(target, highest);
    if (trial(first)) {
        have_low = true;
        low = first;
        // When the first bound succeeds, the largest one is tried next. If that succeeds too there
        // is no failing end, and the bisection is skipped.
        if (first < highest) {
            if (trial(highest)) {
                low = highest;
            } else {
                have_high = true;
                high = highest;
            }
        }
    } else {
        have_high = true;
        high = first;
        // When the first bound fails, 1 is tried as the lower end. If it fails as well, there is
        // no bracket and the selection below finds no candidate.
        if (first > 1.0 && trial(1.0)) {
            have_low = true;
            low = 1.0;
        }
    }
    // The limit of 8 counts the opening trials too. The geometric mean halves the interval in the
    // logarithm: between 100 and 1e6 the next bound is 1e4, and if that fails, 1e3.
    while (have_low && have_high && high > 2 * low && trials.size() < 8) {
        const double middle = std::sqrt(low * high);
        if (trial(middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    // Looks through all trials instead of taking the last success, so the choice does not rely on
    // the block count or the condition growing steadily with the bound. The pointer stays valid
    // because `trials` no longer grows.
    const Split* best = nullptr;
    for (const Split& s : trials) {
        // Written as a negated <= so that a NaN estimate is rejected too.
        if (!(s.condition <= target)) continue;
        if (best == nullptr || s.blocks.size() > best->blocks.size() ||
            (s.blocks.size() == best->blocks.size() && s.condition < best->condition)) {
            best = &s;
        }
    }
    if (best != nullptr) return *best;
    Split identity;
    identity.T = Dense(n, n, A.im != nullptr);
    for (int k = 0; k < n; ++k) identity.T.re[k + count(n, k)] = 1.0;
    identity.B = Dense::copy_of(A);
    identity.blocks = {static_cast<double>(n)};
    identity.condition = 1.0;
    // NaN marks that no bound produced this result.
    identity.bound = NAN;
    return identity;
}

// ---- The modal form ----------------------------------------------------------------------------

Dense solve(const MatrixView& T, const MatrixView& B) {
    // T and B are copied because LAPACK overwrites both, with the factors and with the solution. B
    // must have as many rows as T, and one complex operand makes the result complex.
    int n = T.rows, m = B.cols, info = 0;
    const int ld = std::max(1, n);
    std::vector<int> piv(static_cast<std::size_t>(ld));
    if (T.im == nullptr && B.im == nullptr) {
        std::vector<double> t(T.re, T.re + count(n, n));
        Dense x = Dense::copy_of(B);
        if (n > 0 && m > 0) LAPACK_dgesv(&n, &m, t.data(), &ld, piv.data(), x.re.data(), &ld, &info);
        // With an exactly zero pivot dgesv stops before computing a solution, leaving the array
        // without one. Filling it with NaN keeps those leftovers from being taken for a result.
        if (info > 0) std::fill(x.re.begin(), x.re.end(), NAN);
        return x;
    }
    std::vector<cplx> t = interleaved(T);
    std::vector<cplx> x = interleaved(B);
    if (n > 0 && m > 0) LAPACK_zgesv(&n, &m, t.data(), &ld, piv.data(), x.data(), &ld, &info);
    if (info > 0) std::fill(x.begin(), x.end(), cplx(NAN, NAN));
    return split_of(x, n, m);
}

double separation_projector(const MatrixView& T, int first) {
    // The sum starts at 1 for the identity part, so an empty coupling gives exactly 1. For a
    // 3-by-3 T with first = 1 and coupling entries 2 and 2, it is sqrt(1 + 4 + 4) = 3.
    double sum = 1.0;
    for (int j = first; j < T.cols; ++j) {
        for (int i = 0; i < first; ++i) {
            const std::size_t k = i + count(T.rows, j);
            const double a = T.re[k], b = T.im ? T.im[k] : 0.0;
            sum += a * a + b * b;
        }
    }
    return std::sqrt(sum);
}

}  // namespace velmar_cli
