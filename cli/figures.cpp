/*
 * Computes three kinds of quality figure for a block diagonalization: a scaled residual, a
 * condition estimate and the eigenvalues of diagonal blocks. Matrices arrive as column-major views
 * that are read and not written; whatever LAPACK overwrites is copied first. The residual runs in
 * panels through small scaling and multiplication helpers, while the condition estimate factors a
 * copy and hands the factors to the shared estimator. Block eigenvalues go through the 2-by-2
 * closed form where the block's shape allows and through a general eigenvalue routine otherwise.
 * The functions share no state, so they may be called in any order.
 */
#include "cli/figures.h"

#include "cli/lapack_headers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace velmar_cli {
namespace {

using cplx = std::complex<double>;

// Columns per panel of the residual: the scratch is a few n-by-kPanel
// arrays, and the products stay large enough for the BLAS to run fast.
constexpr int kPanel = 128;

// Both factors are widened before the product, which for 50000 by 50000 (2.5e9) would no longer
// fit in an int.
std::size_t entries(const MatrixView& m) {
    return static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.cols);
}

double magnitude(const MatrixView& m, std::size_t k) {
    return m.im != nullptr ? std::hypot(m.re[k], m.im[k]) : std::abs(m.re[k]);
}

// For complex data this is the largest real or imaginary part, not the largest modulus, which can
// be up to sqrt(2) times larger. That is close enough for choosing a scale and needs no hypot.
double largest_entry(const MatrixView& m) {
    double best = 0.0;
    const std::size_t count = entries(m);
    for (std::size_t k = 0; k < count; ++k) best = std::max(best, std::abs(m.re[k]));
    if (m.im != nullptr) {
        for (std::size_t k = 0; k < count; ++k) best = std::max(best, std::abs(m.im[k]));
    }
    return best;
}

// The power of two that brings x into [0.5, 1); 1 for 0 and non-finite x.
// Kept within [2^-1023, 2^1023] so that it is itself a finite normal double.
double reciprocal_power_of_two(double x) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
    int exponent = 0;
    // For x = 6, frexp gives 0.75 * 2^3, so the result is 2^-3 and x times it is 0.75.
    std::frexp(x, &exponent);
    return std::ldexp(1.0, std::clamp(-exponent, -1023, 1023));
}

// max over columns of the sum of |scale * m(i, j)|.
double norm1(const MatrixView& m, double scale) {
    double best = 0.0;
    const std::size_t rows = static_cast<std::size_t>(m.rows);
    for (std::size_t j = 0; j < static_cast<std::size_t>(m.cols); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < rows; ++i) sum += scale * magnitude(m, i + j * rows);
        best = std::max(best, sum);
    }
    return best;
}

// Columns first ... first+width-1 of one part of a matrix, times s and
// then times t (one after the other: s*t itself may underflow); zeros for
// a missing part.
void scaled_panel(const double* part, std::size_t rows, std::size_t first, std::size_t width,
                  double s, double t, std::vector<double>& panel) {
    // Sets the size and clears old contents; reusing the same vector for each panel avoids a new
    // allocation once it is large enough.
    panel.assign(rows * width, 0.0);
    if (part == nullptr) return;
    const double* from = part + first * rows;
    for (std::size_t k = 0; k < rows * width; ++k) panel[k] = (from[k] * s) * t;
}

// C += alpha * A * B for n-by-n A and n-by-w B and C, skipping a missing A.
void add_product(int n, int w, double alpha, const double* a, const double* b, double* c) {
    // Only a may be null. A missing part on the right-hand side has already become a panel of
    // zeros in scaled_panel.
    if (a == nullptr) return;
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, w, n, alpha, a, n, b, n, 1.0, c,
                n);
}

}  // namespace

double scaled_residual(const MatrixView& A, const MatrixView& T, const MatrixView& B) {
    const int n = A.rows;
    if (n == 0) return 0.0;
    const std::size_t size = static_cast<std::size_t>(n);

    // A is copied only when its entries are far from 1: within 2^+-200 the
    // products can neither overflow nor lose digits to underflow.
    double s = reciprocal_power_of_two(largest_entry(A));
    // With s = 1 the view of A is used directly. For a largest entry of 3, s is first 0.25, which
    // lies in the range and so becomes 1. B is scaled by this same s below, so both products stay
    // on one scale.
    if (s >= 0x1p-200 && s <= 0x1p200) s = 1.0;
    const double t = reciprocal_power_of_two(largest_entry(T));
    // These vectors own the scaled copy that As points into, so they must live as long as As is
    // used.
    std::vector<double> scaled_re;
    std::vector<double> scaled_im;
    MatrixView As = A;
    if (s != 1.0) {
        scaled_re.assign(A.re, A.re + entries(A));
        for (double& x : scaled_re) x *= s;
        As.re = scaled_re.data();
        if (A.im != nullptr) {
            scaled_im.assign(A.im, A.im + entries(A));
            for (double& x : scaled_im) x *= s;
            As.im = scaled_im.data();
        }
    }
    const bool is_complex = A.im != nullptr || T.im != nullptr || B.im != nullptr;

    // R = (s*A) * (t*T) - T * (s*t*B) = s*t*(A*T - T*B), a panel at a time.
    double residual = 0.0;
    std::vector<double> t_re, t_im, b_re, b_im, r_re, r_im;
    for (std::size_t first = 0; first < size; first += kPanel) {
        // The last panel takes what is left: n = 300 gives widths 128, 128 and 44.
        const std::size_t width = std::min<std::size_t>(kPanel, size - first);
        const int w = static_cast<int>(width);
        scaled_panel(T.re, size, first, width, t, 1.0, t_re);
        // B carries both factors because the T on its left is used unscaled. Only then do the two
        // products share the factor s*t and may be subtracted.
        scaled_panel(B.re, size, first, width, s, t, b_re);
        r_re.assign(size * width, 0.0);
        add_product(n, w, 1.0, As.re, t_re.data(), r_re.data());
        add_product(n, w, -1.0, T.re, b_re.data(), r_re.data());
        if (is_complex) {
            // The panels of T and B become zeros when their imaginary part is missing, while a
            // missing As.im or T.im makes add_product return at once. Mixed real and complex
            // arguments therefore need no cases of their own.
            scaled_panel(T.im, size, first, width, t, 1.0, t_im);
            scaled_panel(B.im, size, first, width, s, t, b_im);
            r_im.assign(size * width, 0.0);
            // Real part: Ar*Tr - Ai*Ti - (Tr*Br - Ti*Bi).
            add_product(n, w, -1.0, As.im, t_im.data(), r_re.data());
            add_product(n, w, 1.0, T.im, b_im.data(), r_re.data());
            // Imaginary part: Ar*Ti + Ai*Tr - (Tr*Bi + Ti*Br).
            add_product(n, w, 1.0, As.re, t_im.data(), r_im.data());
            add_product(n, w, 1.0, As.im, t_re.data(), r_im.data());
            add_product(n, w, -1.0, T.re, b_im.data(), r_im.data());
            add_product(n, w, -1.0, T.im, b_re.data(), r_im.data());
        }
        // The 1-norm is a maximum over column sums, so each panel can be finished alone and its
        // storage reused for the next.
        for (std::size_t j = 0; j < width; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t k = i + j * size;
                sum += is_complex ? std::hypot(r_re[k], r_im[k]) : std::abs(r_re[k]);
            }
            residual = std::max(residual, sum);
        }
    }
    // As already holds s, whereas T is still unscaled and needs t here. The denominator thus
    // carries the same s*t as the residual, and the factor cancels in the quotient.
    const double scale = static_cast<double>(n) * norm1(As, 1.0) * norm1(T, t) * DBL_EPSILON;
    return residual / std::max(scale, DBL_MIN / DBL_EPSILON);
}

double condition_from_lu(const MatrixView& T, const double* lu_real, const cplx* lu_complex,
                         const int* pivots, int getrf_info) {
    int n = T.rows;
    if (n == 0) return 0.0;
    // A positive status from getrf means an exactly zero pivot in U, so T is singular and the
    // estimator is not called.
    if (getrf_info > 0) return INFINITY;
    const std::size_t size = static_cast<std::size_t>(n);
    // The estimator needs the norm of T itself, which the factors no longer show; T must therefore
    // be the unfactored matrix.
    const double anorm = norm1(T, 1.0);
    int info = 0;
    double rcond = 0.0;
    if (lu_complex != nullptr) {
        std::vector<cplx> work(2 * size);
        std::vector<double> rwork(2 * size);
        LAPACK_zgecon("1", &n, lu_complex, &n, &anorm, &rcond, work.data(), rwork.data(), &info);
    } else {
        std::vector<double> work(4 * size);
        std::vector<int> iwork(size);
        LAPACK_dgecon("1", &n, lu_real, &n, &anorm, &rcond, work.data(), iwork.data(), &info);
    }
    (void)pivots;  // dgecon and zgecon read the factors alone
    // Zero means T is singular to working precision, and is caught before the division.
    if (info != 0 || rcond == 0.0) return INFINITY;
    return 1.0 / rcond;
}

double condition_estimate(const MatrixView& T) {
    int n = T.rows;
    if (n == 0) return 0.0;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<int> pivots(size);
    int info = 0;
    if (T.im != nullptr) {
        // getrf overwrites its input with the factors, so it works on an interleaved copy. T stays
        // intact for the norm taken in condition_from_lu.
        std::vector<cplx> lu(size * size);
        for (std::size_t k = 0; k < lu.size(); ++k) lu[k] = cplx(T.re[k], T.im[k]);
        LAPACK_zgetrf(&n, &n, lu.data(), &n, pivots.data(), &info);
        return condition_from_lu(T, nullptr, lu.data(), pivots.data(), info);
    }
    std::vector<double> lu(T.re, T.re + size * size);
    LAPACK_dgetrf(&n, &n, lu.data(), &n, pivots.data(), &info);
    return condition_from_lu(T, lu.data(), nullptr, pivots.data(), info);
}

// With p = (a - d) / 2, the roots are d + z for z = p +- sqrt(p^2 + b*c). The z of larger
// magnitude is formed by adding, and the other root follows from the product of the two z values,
// -b*c. For [4 1; 2 3], s = 8, p = 0.0625 and the root is 0.1875, so z = 0.25 and the eigenvalues
// are 0.625 * 8 = 5 and 0.25 * 8 = 2.
std::pair<cplx, cplx> pair_eigenvalues(cplx a, cplx b, cplx c, cplx d, bool real_data) {
    const double big = std::max({std::abs(a), std::abs(b), std::abs(c), std::abs(d)});
    int exponent = 0;
    std::frexp(big, &exponent);
    const double s = big > 0 ? std::ldexp(1.0, exponent) : 1.0;
    a /= s;
    b /= s;
    c /= s;
    d /= s;
    const cplx p = 0.5 * (a - d);
    if (real_data) {
        const double rp = p.real(), rb = b.real(), rc = c.real(), rd = d.real();
        const double disc = rp * rp + rb * rc;
        if (disc >= 0) {
            const double root = std::sqrt(disc);
            // Giving the square root the sign of rp keeps the two terms from cancelling.
            const double z = rp >= 0 ? rp + root : rp - root;
            const double first = rd + z;
            // z is zero only when rp and the root both are, and then both eigenvalues equal rd.
            // Dividing before multiplying avoids forming rb * rc again.
            const double second = z != 0 ? rd - (rb / z) * rc : rd;
            return {cplx(first * s), cplx(second * s)};
        }
        // For [1 2; -2 1], s = 4, the mean is 0.25 and the imaginary part 0.5, which gives 1 +-
        // 2i.
        const double mean = 0.5 * (a.real() + rd);
        // A standardized Schur block has a = d: the root of -bc without forming bc.
        const double im = rp == 0 ? std::sqrt(std::abs(rb)) * std::sqrt(std::abs(rc))
                                  : std::sqrt(-disc);
        return {cplx(mean * s, im * s), cplx(mean * s, -im * s)};
    }
    const cplx root = std::sqrt(p * p + b * c);
    // A complex square root has no sign to match with p, so both candidates are compared and the
    // larger kept.
    const cplx z = std::abs(p + root) >= std::abs(p - root) ? p + root : p - root;
    const cplx first = d + z;
    const cplx second = z != 0.0 ? d - (b / z) * c : d;
    return {first * s, second * s};
}

std::vector<cplx> block_eigenvalues(const MatrixView& B, int start, int size) {
    const std::size_t n = static_cast<std::size_t>(B.rows);
    const std::size_t k = static_cast<std::size_t>(size);
    // Index of the block's first entry, start + start * n: start = 2 in a 6-by-6 B gives 14. The
    // block must lie inside B, as nothing here checks start + size against n.
    const std::size_t origin = static_cast<std::size_t>(start) * (n + 1);
    auto at = [&](std::size_t i, std::size_t j) {
        const std::size_t m = origin + i + j * n;
        return cplx(B.re[m], B.im != nullptr ? B.im[m] : 0.0);
    };
    std::vector<cplx> w(k);
    // A quasi upper triangular block gives its eigenvalues from its diagonal.
    bool quasi = true;
    // Everything below the first subdiagonal must be exactly zero; a tiny nonzero entry sends the
    // block to the general solver.
    for (std::size_t j = 0; j < k && quasi; ++j) {
        for (std::size_t i = j + 2; i < k && quasi; ++i) quasi = at(i, j) == 0.0;
    }
    // Two neighbouring subdiagonal entries may not both be nonzero, or 2-by-2 pieces would overlap
    // and the walk below would split them wrongly.
    for (std::size_t i = 1; i + 1 < k && quasi; ++i) {
        quasi = at(i, i - 1) == 0.0 || at(i + 1, i) == 0.0;
    }
    if (quasi) {
        for (std::size_t i = 0; i < k;) {
            if (i + 1 < k && at(i + 1, i) != 0.0) {
                const auto pair = pair_eigenvalues(at(i, i), at(i, i + 1), at(i + 1, i),
                                                   at(i + 1, i + 1), B.im == nullptr);
                w[i] = pair.first;
                w[i + 1] = pair.second;
                i += 2;
            } else {
                w[i] = at(i, i);
                i += 1;
            }
        }
        return w;
    }
    int info = 0;
    int one = 1;
    int lwork = -1;
    if (B.im == nullptr) {
        // geev destroys its input, so the block is copied out of B into a compact k-by-k array.
        std::vector<double> block(k * k);
        for (std::size_t j = 0; j < k; ++j) {
            std::copy(B.re + origin + j * n, B.re + origin + j * n + k, block.data() + j * k);
        }
        std::vector<double> wr(k), wi(k);
        double query = 0.0;
        double dummy = 0.0;
        // With lwork = -1 this call only stores the best workspace size in query; the second call
        // does the work.
        LAPACK_dgeev("N", "N", &size, block.data(), &size, wr.data(), wi.data(), &dummy, &one,
                     &dummy, &one, &query, &lwork, &info);
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(static_cast<std::size_t>(lwork));
        LAPACK_dgeev("N", "N", &size, block.data(), &size, wr.data(), wi.data(), &dummy, &one,
                     &dummy, &one, work.data(), &lwork, &info);
        for (std::size_t m = 0; m < k; ++m) w[m] = cplx(wr[m], wi[m]);
    } else {
        std::vector<cplx> block(k * k);
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t i = 0; i < k; ++i) {
                block[i + j * k] = at(i, j);
            }
        }
        std::vector<double> rwork(2 * k);
        cplx query;
        cplx dummy;
        LAPACK_zgeev("N", "N", &size, block.data(), &size, w.data(), &dummy, &one, &dummy, &one,
                     &query, &lwork, rwork.data(), &info);
        lwork = std::max(1, static_cast<int>(query.real()));
        std::vector<cplx> work(static_cast<std::size_t>(lwork));
        LAPACK_zgeev("N", "N", &size, block.data(), &size, w.data(), &dummy, &one, &dummy, &one,
                     work.data(), &lwork, rwork.data(), &info);
    }
    // After a failure some entries of w may not be eigenvalues, so the whole list is marked rather
    // than part of it.
    if (info != 0) std::fill(w.begin(), w.end(), cplx(NAN, NAN));
    return w;
}

}  // namespace velmar_cli
