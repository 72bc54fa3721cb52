// How far to trust T: LAPACK's estimate of cond_1(T), the norms of the
// blocks' spectral projectors, and the residual of A*T = T*B.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {

double condition_from_lu(int n, const double* lu, double anorm, int info) {
    if (n == 0) return 0.0;
    if (info > 0) return INFINITY;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> work(4 * size);
    std::vector<int> iwork(size);
    double rcond = 0.0;
    LAPACK_dgecon("1", &n, lu, &n, &anorm, &rcond, work.data(), iwork.data(), &info);
    return info != 0 || rcond == 0.0 ? INFINITY : 1.0 / rcond;
}

double condition_from_lu(int n, const cplx* lu, double anorm, int info) {
    if (n == 0) return 0.0;
    if (info > 0) return INFINITY;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<cplx> work(2 * size);
    std::vector<double> rwork(2 * size);
    double rcond = 0.0;
    LAPACK_zgecon("1", &n, lu, &n, &anorm, &rcond, work.data(), rwork.data(), &info);
    return info != 0 || rcond == 0.0 ? INFINITY : 1.0 / rcond;
}

namespace {

void getrf(int n, double* a, int* piv, int& info) { LAPACK_dgetrf(&n, &n, a, &n, piv, &info); }
void getrf(int n, cplx* a, int* piv, int& info) { LAPACK_zgetrf(&n, &n, a, &n, piv, &info); }

void getrs(const char* trans, int n, int nrhs, const double* lu, const int* piv, double* b) {
    int info = 0;
    LAPACK_dgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}
void getrs(const char* trans, int n, int nrhs, const cplx* lu, const int* piv, cplx* b) {
    int info = 0;
    LAPACK_zgetrs(trans, &n, &nrhs, lu, &n, piv, b, &n, &info);
}

// The R factor (r-by-r, upper triangular) of the QR factorization of an
// m-by-r matrix, m >= r.
void geqrf(int m, int r, double* x, double* tau, double* work, int lwork, int& info) {
    LAPACK_dgeqrf(&m, &r, x, &m, tau, work, &lwork, &info);
}
void geqrf(int m, int r, cplx* x, cplx* tau, cplx* work, int lwork, int& info) {
    LAPACK_zgeqrf(&m, &r, x, &m, tau, work, &lwork, &info);
}
double real_part(double x) { return x; }
double real_part(cplx x) { return x.real(); }

template <typename S>
std::vector<S> upper_factor(std::vector<S> x, int m, int r) {
    std::vector<S> tau(static_cast<std::size_t>(std::max(1, r)));
    int info = 0;
    S query = S(0.0);
    geqrf(m, r, x.data(), tau.data(), &query, -1, info);
    const int lwork = std::max(1, static_cast<int>(real_part(query)));
    std::vector<S> work(static_cast<std::size_t>(lwork));
    geqrf(m, r, x.data(), tau.data(), work.data(), lwork, info);
    std::vector<S> R(count(r, r), S(0.0));
    for (int j = 0; j < r; ++j) {
        for (int i = 0; i <= j; ++i) R[i + count(r, j)] = x[i + count(m, j)];
    }
    return R;
}

// The largest singular value of an r-by-r matrix.
double largest_singular_value(std::vector<double> a, int r) {
    std::vector<double> s(static_cast<std::size_t>(r));
    int one = 1, lwork = -1, info = 0;
    double query = 0.0, dummy = 0.0;
    LAPACK_dgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, &info);
    lwork = std::max(1, static_cast<int>(query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, &info);
    return info == 0 ? s[0] : NAN;
}
double largest_singular_value(std::vector<cplx> a, int r) {
    std::vector<double> s(static_cast<std::size_t>(r));
    std::vector<double> rwork(static_cast<std::size_t>(5 * r));
    int one = 1, lwork = -1, info = 0;
    cplx query, dummy;
    LAPACK_zgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one, &query,
                  &lwork, rwork.data(), &info);
    lwork = std::max(1, static_cast<int>(query.real()));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgesvd("N", "N", &r, &r, a.data(), &r, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, rwork.data(), &info);
    return info == 0 ? s[0] : NAN;
}

// The estimate for a block of one or two columns x (of T) and rows z (of
// inv(T)*G, transposed: kProbes entries each): ||R * Z||_2 / sqrt(kProbes),
// with R the triangular factor of x by Gram-Schmidt with one
// reorthogonalization and the largest singular value of the 1- or 2-row
// R*Z in closed form; at least 1, the least norm of a projector. x1 is the
// 2-norm of the first column; `rest` is scratch of n entries. Each pass of
// the orthogonalization also sums the next pass's product, entry by entry
// in the same order, so that x is read three times, not five.
template <typename S>
double small_block_norm(const S* x, const S* z, int n, int r, double x1, std::vector<S>& rest) {
    const std::size_t rows = static_cast<std::size_t>(n);
    if (r == 1) {
        double zz = 0.0;
        for (int j = 0; j < kProbes; ++j) zz += magnitude2(z[j]);
        return std::max(1.0, x1 * std::sqrt(zz / kProbes));
    }
    // R = [r11 r12; 0 r22] of x = [a b].
    const S* a = x;
    const S* b = x + rows;
    rest.resize(rows);
    S c = S(0.0);
    for (std::size_t i = 0; i < rows; ++i) c += conjugate(a[i]) * b[i];
    c /= x1;
    S r12 = c;
    // rest = b - (c/x1)*a, and the second pass's product with it.
    S c2 = S(0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        rest[i] = b[i] - (c / x1) * a[i];
        c2 += conjugate(a[i]) * rest[i];
    }
    c2 /= x1;
    r12 += c2;
    double r22 = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        rest[i] -= (c2 / x1) * a[i];
        r22 += magnitude2(rest[i]);
    }
    r22 = std::sqrt(r22);
    // M = R * Z (2 x probes) and the largest eigenvalue of M M^H (2 x 2).
    double m11 = 0.0, m22 = 0.0;
    S m12 = S(0.0);
    for (int j = 0; j < kProbes; ++j) {
        const S z1 = z[j];
        const S z2 = z[kProbes + j];
        const S u = x1 * z1 + r12 * z2;
        const S v = r22 * z2;
        m11 += magnitude2(u);
        m22 += magnitude2(v);
        m12 += u * conjugate(v);
    }
    const double half = 0.5 * (m11 + m22);
    const double gap = 0.5 * (m11 - m22);
    const double largest = half + std::sqrt(gap * gap + magnitude2(m12));
    return std::max(1.0, std::sqrt(largest / kProbes));
}

// The columns start ... start+r-1 of T times `scale` (a power of two).
template <typename S>
void scaled_columns(const S* t, int n, int start, int r, double scale, std::vector<S>& x) {
    const S* from = t + count(n, start);
    x.assign(from, from + count(n, r));
    if (scale != 1.0) {
        for (S& v : x) v *= scale;
    }
}

// The projector norms of T scaled by `scale` (t: T's own entries), from the
// LU factors of the scaled T.
template <typename S>
std::vector<double> projector_norms(const S* t, double scale, const S* lu,
                                    const std::vector<int>& piv, int n,
                                    const std::vector<int>& sizes,
                                    const std::vector<double>& column_squares) {
    // One block: its projector is the identity.
    if (sizes.size() == 1) return {1.0};
    std::vector<S> z(count(n, kProbes));
    if (std::is_same<S, double>::value) {
        probe_signs(n, reinterpret_cast<double*>(z.data()));
    } else {
        std::vector<double> signs(count(n, kProbes));
        probe_signs(n, signs.data());
        std::copy(signs.begin(), signs.end(), z.begin());
    }
    getrs("N", n, kProbes, lu, piv.data(), z.data());
    // Each block reads its rows of Z: transposed, they lie together.
    std::vector<S> zt(z.size());
    for (int j = 0; j < kProbes; ++j) {
        for (int i = 0; i < n; ++i) zt[j + count(kProbes, i)] = z[i + count(n, j)];
    }
    std::vector<double> norms;
    norms.reserve(sizes.size());
    std::vector<S> x, rest;
    int start = 0;
    for (int r : sizes) {
        if (r <= kEstimatedUpTo) {
            // T's own columns when it needs no scaling.
            const S* columns = t + count(n, start);
            if (scale != 1.0) {
                scaled_columns(t, n, start, r, scale, x);
                columns = x.data();
            }
            const double x1 = std::sqrt(column_squares[static_cast<std::size_t>(start)]);
            norms.push_back(
                small_block_norm(columns, zt.data() + count(kProbes, start), n, r, x1, rest));
            start += r;
            continue;
        }
        scaled_columns(t, n, start, r, scale, x);
        // ||X * Y^H||_2 = ||R_X * R_Y^H||_2 for X = T(:,k) and Y = T^-H E,
        // the block's rows of inv(T), conjugate-transposed.
        const std::vector<S> rx = upper_factor(x, n, r);
        std::vector<S> y(count(n, r), S(0.0));
        for (int i = 0; i < r; ++i) y[start + i + count(n, i)] = S(1.0);
        getrs(std::is_same<S, double>::value ? "T" : "C", n, r, lu, piv.data(), y.data());
        const std::vector<S> ry = upper_factor(std::move(y), n, r);
        std::vector<S> ryh(count(r, r));
        for (int j = 0; j < r; ++j) {
            for (int i = 0; i < r; ++i) ryh[i + count(r, j)] = conjugate(ry[j + count(r, i)]);
        }
        std::vector<S> product(count(r, r));
        gemm(r, r, r, rx.data(), ryh.data(), product.data());
        norms.push_back(largest_singular_value(std::move(product), r));
        start += r;
    }
    return norms;
}

// T times 2^exponent, in element type S.
template <typename S>
std::vector<S> scaled_copy(const MatrixIn& T, int exponent);

template <>
std::vector<double> scaled_copy<double>(const MatrixIn& T, int exponent) {
    std::vector<double> t = entries<double>(T);
    if (exponent != 0) {
        for (double& x : t) x = std::ldexp(x, exponent);
    }
    return t;
}

template <>
std::vector<cplx> scaled_copy<cplx>(const MatrixIn& T, int exponent) {
    std::vector<cplx> t = entries<cplx>(T);
    if (exponent != 0) {
        for (cplx& x : t) x = cplx(std::ldexp(x.real(), exponent), std::ldexp(x.imag(), exponent));
    }
    return t;
}

const double* data_of(const MatrixIn& m, double*) { return m.real; }
const cplx* data_of(const MatrixIn& m, cplx*) { return m.complex; }

template <typename S>
Conditioning conditioning_of(const MatrixIn& T, std::vector<int> sizes, int exponent) {
    Conditioning c;
    const int n = T.rows;
    c.sizes = std::move(sizes);
    if (n == 0) return c;
    // On T scaled to a largest entry in [0.5, 1): a power of two changes no
    // digit of the factors, and cond_1 and the projectors do not depend on
    // the scale, so T near the overflow or underflow threshold gives the
    // figures of its scaled copy. The copy is the LU factorization's, its
    // 1-norm summed as it is made.
    const S* t = data_of(T, static_cast<S*>(nullptr));
    const double scale = std::ldexp(1.0, exponent);
    // Left uninitialized: the loop below writes every entry.
    std::unique_ptr<S[]> lu(new S[count(n, n)]);
    // The sums of squares of the scaled columns too, for the estimates.
    double anorm = 0.0;
    std::vector<double> squares(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
        const S* from = t + count(n, j);
        S* to = lu.get() + count(n, j);
        double sum = 0.0, square = 0.0;
        for (int i = 0; i < n; ++i) {
            to[i] = from[i] * scale;
            sum += std::abs(to[i]);
            square += magnitude2(to[i]);
        }
        squares[static_cast<std::size_t>(j)] = square;
        if (sum > anorm || sum != sum) anorm = sum;
    }
    std::vector<int> piv(static_cast<std::size_t>(n));
    int info = 0;
    getrf(n, lu.get(), piv.data(), info);
    c.condition = condition_from_lu(n, lu.get(), anorm, info);
    if (std::isinf(c.condition)) {
        c.projector_norms.assign(c.sizes.size(), INFINITY);
        return c;
    }
    c.projector_norms = projector_norms(t, scale, lu.get(), piv, n, c.sizes, squares);
    return c;
}

// ---- The residual ---------------------------------------------------------------------------

// Columns per panel of the residual: the scratch is a few n-by-kPanel
// arrays, and the products stay large enough for the BLAS to run fast.
constexpr int kPanel = 128;

double largest_entry(const MatrixIn& m) {
    double best = 0.0;
    const std::size_t size = count(m.rows, m.cols);
    for (std::size_t k = 0; k < size; ++k) {
        if (m.is_complex) {
            best = std::max({best, std::abs(m.complex[k].real()), std::abs(m.complex[k].imag())});
        } else {
            best = std::max(best, std::abs(m.real[k]));
        }
    }
    return best;
}

// The power of two that brings x into [0.5, 1); 1 for 0 and non-finite x.
// Kept within [2^-1023, 2^1023] so that it is itself a finite normal double.
double reciprocal_power_of_two(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
    int exponent = 0;
    std::frexp(x, &exponent);
    return std::ldexp(1.0, std::clamp(-exponent, -1023, 1023));
}

double magnitude(const MatrixIn& m, std::size_t k) {
    return m.is_complex ? std::hypot(m.complex[k].real(), m.complex[k].imag())
                        : std::abs(m.real[k]);
}

// max over columns of the sum of |scale * m(i, j)|.
double scaled_norm1(const MatrixIn& m, double scale) {
    double best = 0.0;
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    for (std::size_t j = 0; j < static_cast<std::size_t>(m.cols); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < rows; ++i) sum += scale * magnitude(m, i + j * rows);
        best = std::max(best, sum);
    }
    return best;
}

// The real (imaginary == false) or imaginary part of columns first ...
// first+width-1 of m, times s and then times t (one after the other: s*t
// itself may underflow); zeros for the imaginary part of real data.
void scaled_panel(const MatrixIn& m, bool imaginary, std::size_t first, std::size_t width,
                  double s, double t, std::vector<double>& panel) {
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    panel.assign(rows * width, 0.0);
    if (imaginary && !m.is_complex) return;
    const std::size_t origin = first * rows;
    for (std::size_t k = 0; k < rows * width; ++k) {
        const double x = m.is_complex ? (imaginary ? m.complex[origin + k].imag()
                                                   : m.complex[origin + k].real())
                                      : m.real[origin + k];
        panel[k] = (x * s) * t;
    }
}

// C += alpha * A * B for n-by-n A and n-by-w B and C, skipping a missing A.
void add_product(int n, int w, double alpha, const std::vector<double>& a, const double* b,
                 double* c) {
    if (a.empty()) return;
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, w, n, alpha, a.data(), n, b, n,
                1.0, c, n);
}

double residual_of(const MatrixIn& A, const MatrixIn& T, const MatrixIn& B) {
    const int n = A.rows;
    if (n == 0) return 0.0;
    const std::size_t size = static_cast<std::size_t>(n);

    // A is scaled only when its entries are far from 1: within 2^+-200 the
    // products can neither overflow nor lose digits to underflow.
    double s = reciprocal_power_of_two(largest_entry(A));
    if (s >= 0x1p-200 && s <= 0x1p200) s = 1.0;
    const double t = reciprocal_power_of_two(largest_entry(T));
    const bool is_complex = A.is_complex || T.is_complex || B.is_complex;

    // The parts of s*A and of T, whole.
    std::vector<double> a_re, a_im, t_whole_re, t_whole_im;
    scaled_panel(A, false, 0, size, s, 1.0, a_re);
    scaled_panel(T, false, 0, size, 1.0, 1.0, t_whole_re);
    if (A.is_complex) scaled_panel(A, true, 0, size, s, 1.0, a_im);
    if (T.is_complex) scaled_panel(T, true, 0, size, 1.0, 1.0, t_whole_im);

    // R = (s*A) * (t*T) - T * (s*t*B) = s*t*(A*T - T*B), a panel at a time.
    double residual = 0.0;
    std::vector<double> t_re, t_im, b_re, b_im, r_re, r_im;
    for (std::size_t first = 0; first < size; first += kPanel) {
        const std::size_t width = std::min<std::size_t>(kPanel, size - first);
        const int w = static_cast<int>(width);
        scaled_panel(T, false, first, width, t, 1.0, t_re);
        scaled_panel(B, false, first, width, s, t, b_re);
        r_re.assign(size * width, 0.0);
        add_product(n, w, 1.0, a_re, t_re.data(), r_re.data());
        add_product(n, w, -1.0, t_whole_re, b_re.data(), r_re.data());
        if (is_complex) {
            scaled_panel(T, true, first, width, t, 1.0, t_im);
            scaled_panel(B, true, first, width, s, t, b_im);
            r_im.assign(size * width, 0.0);
            // Real part: Ar*Tr - Ai*Ti - (Tr*Br - Ti*Bi).
            add_product(n, w, -1.0, a_im, t_im.data(), r_re.data());
            add_product(n, w, 1.0, t_whole_im, b_im.data(), r_re.data());
            // Imaginary part: Ar*Ti + Ai*Tr - (Tr*Bi + Ti*Br).
            add_product(n, w, 1.0, a_re, t_im.data(), r_im.data());
            add_product(n, w, 1.0, a_im, t_re.data(), r_im.data());
            add_product(n, w, -1.0, t_whole_re, b_im.data(), r_im.data());
            add_product(n, w, -1.0, t_whole_im, b_re.data(), r_im.data());
        }
        for (std::size_t j = 0; j < width; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t k = i + j * size;
                sum += is_complex ? std::hypot(r_re[k], r_im[k]) : std::abs(r_re[k]);
            }
            residual = std::max(residual, sum);
        }
    }
    const double scale = static_cast<double>(n) * scaled_norm1(A, s) * scaled_norm1(T, t) *
                         DBL_EPSILON;
    return residual / std::max(scale, DBL_MIN / DBL_EPSILON);
}

}  // namespace
}  // namespace core

namespace {

// x mod 2^31 - 1 for x < 2^62, without a division: 2^31 = 1 modulo M.
std::uint64_t mod_mersenne(std::uint64_t x) {
    constexpr std::uint64_t kModulus = 2147483647;
    x = (x & kModulus) + (x >> 31);
    x = (x & kModulus) + (x >> 31);
    return x >= kModulus ? x - kModulus : x;
}

}  // namespace

void probe_signs(int n, double* signs) {
    std::vector<std::uint64_t> c(static_cast<std::size_t>(std::max(0, n)));
    std::uint64_t x = 1;
    for (auto& ci : c) ci = x = mod_mersenne(16807 * x);
    std::uint64_t s = 1;
    for (int j = 0; j < kProbes; ++j) {
        s = mod_mersenne(48271 * s);
        double* column = signs + core::count(n, j);
        for (int i = 0; i < n; ++i) {
            column[i] = mod_mersenne(c[static_cast<std::size_t>(i)] * s) >= (1u << 30) ? 1.0 : -1.0;
        }
    }
}

Status conditioning(const MatrixIn& T, BlockList blocks, Conditioning* result) {
    return core::guarded([&] {
        // The shape, then the finiteness check and the scale in one pass.
        if (T.rows != T.cols || T.rows < 0) {
            core::fail("velmar:OutputArguments", "T must be a square matrix");
        }
        bool finite = true;
        const double largest = core::largest_magnitude(T, &finite);
        if (!finite) core::fail("velmar:OutputArguments", "All matrices must have finite entries");
        std::vector<int> sizes = core::sizes_of(T.rows, blocks);
        const int e = core::unit_exponent_of(largest);
        *result = T.is_complex ? core::conditioning_of<cplx>(T, std::move(sizes), e)
                               : core::conditioning_of<double>(T, std::move(sizes), e);
    });
}

Status condition_estimate(const MatrixIn& T, double* condition) {
    return core::guarded([&] {
        const int n = T.rows;
        int info = 0;
        std::vector<int> piv(static_cast<std::size_t>(n));
        const int e = core::unit_exponent(T);
        if (T.is_complex) {
            std::vector<cplx> lu = core::scaled_copy<cplx>(T, e);
            const double anorm = core::norm1(lu, n, n);
            if (n > 0) core::getrf(n, lu.data(), piv.data(), info);
            *condition = core::condition_from_lu(n, lu.data(), anorm, info);
        } else {
            std::vector<double> lu = core::scaled_copy<double>(T, e);
            const double anorm = core::norm1(lu, n, n);
            if (n > 0) core::getrf(n, lu.data(), piv.data(), info);
            *condition = core::condition_from_lu(n, lu.data(), anorm, info);
        }
    });
}

Status scaled_residual(const MatrixIn& A, const MatrixIn& T, const MatrixIn& B, double* ratio) {
    return core::guarded([&] { *ratio = core::residual_of(A, T, B); });
}

}  // namespace velmar_analysis
