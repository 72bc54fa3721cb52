/*
 * Supplies the dense matrix arithmetic, error measures, test matrices and host conversions that
 * numerical tests are built from. The residuals combine the plain products and norms and express
 * errors in units of n times machine epsilon, while the conditioning checks go through LAPACK's LU
 * routines. The generators start from a matrix with a known structure and hide it behind a
 * similarity, drawing from a random engine that the caller passes in and that advances with each
 * draw. Matrices hold their entries in one flat array, which the host conversions copy straight
 * across, so both sides must agree on the storage order.
 */
#include "tests/support/numeric_checks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "gateway/numeric_libraries.h"

namespace testing_support {
namespace {

// These overloads let the templates below be written once for real and complex entries;
// conjugation of a real number is the identity.
double modulus(double x) { return std::fabs(x); }
double modulus(const cplx& x) { return std::abs(x); }
double conj_of(double x) { return x; }
cplx conj_of(const cplx& x) { return std::conj(x); }

}  // namespace

const refhost::Module& loaded_module() {
    // The function-local static loads the module on the first call and hands the same instance to
    // later callers.
    static refhost::Module loaded(VELMAR_MODULE_PATH);
    return loaded;
}

// Writes just the diagonal, so it relies on a new Mat starting out as zeros; multiply and the
// generators below do too.
template <typename T> Mat<T> identity(int n) {
    Mat<T> m(n, n);
    for (int i = 0; i < n; ++i) m(i, i) = T(1);
    return m;
}

// Builds z column by column as combinations of the columns of x. The caller must ensure that
// x.cols equals y.rows.
template <typename T> Mat<T> multiply(const Mat<T>& x, const Mat<T>& y) {
    Mat<T> z(x.rows, y.cols);
    for (int j = 0; j < y.cols; ++j)
        for (int k = 0; k < x.cols; ++k) {
            const T ykj = y(k, j);
            // A zero factor contributes nothing, so the whole column update is skipped, which
            // saves work on triangular and block diagonal matrices.
            if (ykj == T(0)) continue;
            for (int i = 0; i < x.rows; ++i) z(i, j) += x(i, k) * ykj;
        }
    return z;
}

// Works on the flat storage, so y must have the same shape as x.
template <typename T> Mat<T> subtract(const Mat<T>& x, const Mat<T>& y) {
    Mat<T> z = x;
    for (std::size_t i = 0; i < z.a.size(); ++i) z.a[i] -= y.a[i];
    return z;
}

template <typename T> Mat<T> conjugate_transpose(const Mat<T>& x) {
    Mat<T> z(x.cols, x.rows);
    for (int j = 0; j < x.cols; ++j)
        for (int i = 0; i < x.rows; ++i) z(j, i) = conj_of(x(i, j));
    return z;
}

// The 1-norm is the largest column sum of moduli: for rows (1, -2) and (3, 1) the sums are 4 and
// 3, giving 4. An empty matrix gives 0.
template <typename T> double norm1(const Mat<T>& x) {
    double best = 0.0;
    for (int j = 0; j < x.cols; ++j) {
        double sum = 0.0;
        for (int i = 0; i < x.rows; ++i) sum += modulus(x(i, j));
        best = std::max(best, sum);
    }
    return best;
}

// Frobenius norm by direct summation of squares, without scaling, so it suits entries of moderate
// size: squares overflow from about 1e154.
template <typename T> double normf(const Mat<T>& x) {
    double sum = 0.0;
    for (const T& v : x.a) sum += modulus(v) * modulus(v);
    return std::sqrt(sum);
}

namespace {

double largest_part(double x) { return std::fabs(x); }
// The larger of the two parts is used instead of the modulus, which could itself overflow when
// both parts are near the overflow threshold.
double largest_part(const cplx& x) { return std::max(std::fabs(x.real()), std::fabs(x.imag())); }
double times_power_of_two(double x, int e) { return std::ldexp(x, e); }
cplx times_power_of_two(const cplx& x, int e) { return {std::ldexp(x.real(), e), std::ldexp(x.imag(), e)}; }

// Multiplies every entry by 2^e, with e chosen so that the largest entry
// of x (and of y, when given, by the same factor) is near 1.
template <typename T> void normalize_by_power_of_two(Mat<T>& x, Mat<T>* y) {
    double largest = 0.0;
    for (const T& v : x.a) largest = std::max(largest, largest_part(v));
    if (y != nullptr) {
        for (const T& v : y->a) largest = std::max(largest, largest_part(v));
    }
    // A zero matrix has no exponent to remove and an infinite entry cannot be scaled to 1, so both
    // are left as they are.
    if (!(largest > 0.0) || !std::isfinite(largest)) return;
    // For a largest part of 12, ilogb gives 3, so e is -3 and 12 becomes 1.5; the result lies in
    // [1, 2). Scaling by a power of two adds no rounding error unless an entry becomes subnormal.
    const int e = -std::ilogb(largest);
    for (T& v : x.a) v = times_power_of_two(v, e);
    if (y != nullptr) {
        for (T& v : y->a) v = times_power_of_two(v, e);
    }
}

}  // namespace

// Measures how well A T = T B holds, as the 1-norm of the difference over n eps times the norms of
// A and T. Comparing products avoids inverting T, so a badly conditioned T does not inflate the
// result. A value of order 1 means rounding-level error.
template <typename T>
double similarity_residual(const Mat<T>& A, const Mat<T>& Tm, const Mat<T>& B) {
    const int n = A.rows;
    if (n == 0) return 0.0;
    // The ratio does not change when A and B are multiplied by one power of
    // two and T by another, so all three are brought near 1 first: the
    // products cannot overflow for entries near the overflow threshold, nor
    // lose everything to underflow for tiny ones.
    Mat<T> a = A, t = Tm, b = B;
    // A and B must share one factor because they appear on opposite sides of the equation; scaling
    // them separately would destroy the equality being tested.
    normalize_by_power_of_two(a, &b);
    normalize_by_power_of_two<T>(t, nullptr);
    // The denominator is floored as LAPACK's test routines do, so that a
    // zero A (or T) cannot make any B pass: the residual of A = 0 is then
    // its numerator over the smallest safe number.
    const double smallest = DBL_MIN / DBL_EPSILON;
    const double scale = std::max(smallest, n * norm1(a) * norm1(t) * DBL_EPSILON);
    return norm1(subtract(multiply(a, t), multiply(t, b))) / scale;
}

// Compares Q^H Q with the identity of order Q.cols, so a tall Q with orthonormal columns is
// accepted as well as a square one.
template <typename T> double orthogonality_residual(const Mat<T>& Q) {
    const int n = Q.cols;
    if (n == 0) return 0.0;
    return norm1(subtract(multiply(conjugate_transpose(Q), Q), identity<T>(n))) /
           (n * DBL_EPSILON);
}

namespace {

void lu_factor(int n, double* a, int* pivots, int* info) { LAPACK_dgetrf(&n, &n, a, &n, pivots, info); }
void lu_factor(int n, cplx* a, int* pivots, int* info) { LAPACK_zgetrf(&n, &n, a, &n, pivots, info); }
void lu_invert(int n, double* a, const int* pivots, int* info) {
    // The workspace of 64 n leaves room for blocked inversion, beyond the n entries that getri
    // needs at least.
    int lwork = std::max(1, 64 * n);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgetri(&n, a, &n, pivots, work.data(), &lwork, info);
}
void lu_invert(int n, cplx* a, const int* pivots, int* info) {
    int lwork = std::max(1, 64 * n);
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgetri(&n, a, &n, pivots, work.data(), &lwork, info);
}
bool finite_entry(double x) { return std::isfinite(x); }
bool finite_entry(const cplx& x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

}  // namespace

// Computes the 1-norm condition number from an explicit inverse. An empty matrix counts as
// perfectly conditioned, and non-finite entries or a failed factorization give infinity. For
// diag(1, 4) the norms are 4 and 1, so the result is 4.
template <typename T> double condition1(const Mat<T>& Tm) {
    const int n = Tm.rows;
    if (n == 0) return 1.0;
    if (!std::all_of(Tm.a.begin(), Tm.a.end(), [](const T& v) { return finite_entry(v); })) {
        return std::numeric_limits<double>::infinity();
    }
    // The factorization and inversion overwrite their argument, so they work on a copy and Tm
    // stays available for its own norm.
    Mat<T> inverse = Tm;
    std::vector<int> pivots(static_cast<std::size_t>(n));
    int info = 0;
    lu_factor(n, inverse.a.data(), pivots.data(), &info);
    if (info != 0) return std::numeric_limits<double>::infinity();
    lu_invert(n, inverse.a.data(), pivots.data(), &info);
    if (info != 0) return std::numeric_limits<double>::infinity();
    return norm1(Tm) * norm1(inverse);
}

// Returns an empty string when T is acceptable and otherwise describes the first problem found.
// Finiteness is tested first so that the message can name the entry; condition1 would just report
// infinity.
template <typename T> std::string transformation_defect(const Mat<T>& Tm, bool unit_columns) {
    const int n = Tm.rows;
    for (int j = 0; j < Tm.cols; ++j)
        for (int i = 0; i < n; ++i)
            if (!finite_entry(Tm(i, j))) {
                return "T(" + std::to_string(i) + ", " + std::to_string(j) + ") is not finite";
            }
    const double kappa = condition1(Tm);
    if (!std::isfinite(kappa)) return "cond_1(T) is not finite: T is singular";
    if (unit_columns) {
        for (int j = 0; j < Tm.cols; ++j) {
            double sum = 0.0;
            for (int i = 0; i < n; ++i) sum += modulus(Tm(i, j)) * modulus(Tm(i, j));
            // The deviation is counted in units of n eps: for n = 4 one unit is about 8.9e-16.
            const double ratio = std::fabs(std::sqrt(sum) - 1.0) / (n * DBL_EPSILON);
            // Written as a negated comparison so that a NaN ratio is reported too.
            if (!(ratio < kResidualThreshold)) {
                char text[128];
                std::snprintf(text, sizeof text, "column %d of T has 2-norm %.17g, not 1 (%.3g n*eps off)", j,
                              std::sqrt(sum), ratio);
                return text;
            }
        }
    }
    return "";
}

// Labels each row with its block and requires exact zeros wherever row and column labels differ.
// Sizes {2, 1} label the rows 0, 0, 1, so entries (0, 2), (1, 2), (2, 0) and (2, 1) must be zero.
// A NaN there fails as well.
template <typename T> bool zero_outside_blocks(const Mat<T>& B, const std::vector<int>& sizes) {
    std::vector<int> block_of(static_cast<std::size_t>(B.rows), -1);
    int at = 0;
    for (std::size_t b = 0; b < sizes.size(); ++b)
        for (int k = 0; k < sizes[b] && at < B.rows; ++k) block_of[static_cast<std::size_t>(at++)] = static_cast<int>(b);
    // Sizes that do not reach the last row are rejected, whereas the loop above cuts off a
    // surplus.
    if (at != B.rows) return false;
    for (int j = 0; j < B.cols; ++j)
        for (int i = 0; i < B.rows; ++i)
            if (block_of[static_cast<std::size_t>(i)] != block_of[static_cast<std::size_t>(j)] && !(B(i, j) == T(0)))
                return false;
    return true;
}

RMat random_real(int rows, int cols, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    RMat m(rows, cols);
    for (double& v : m.a) v = u(rng);
    return m;
}

CMat random_complex(int rows, int cols, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    CMat m(rows, cols);
    for (cplx& v : m.a) v = cplx(u(rng), u(rng));
    return m;
}

// Orthonormalizes random columns by modified Gram-Schmidt, subtracting from each column its
// components along the earlier ones.
RMat random_orthogonal(int n, std::mt19937& rng) {
    RMat q = random_real(n, n, rng);
    // The second pass removes the components that rounding leaves behind when the random columns
    // are nearly dependent.
    for (int pass = 0; pass < 2; ++pass) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < j; ++k) {
                double dot = 0;
                for (int i = 0; i < n; ++i) dot += q(i, k) * q(i, j);
                for (int i = 0; i < n; ++i) q(i, j) -= dot * q(i, k);
            }
            double norm = 0;
            for (int i = 0; i < n; ++i) norm += q(i, j) * q(i, j);
            norm = std::sqrt(norm);
            for (int i = 0; i < n; ++i) q(i, j) /= norm;
        }
    }
    return q;
}

// Since the inverse of q is its transpose, this keeps the eigenvalues of d and does not worsen
// their conditioning.
RMat orthogonal_similarity(const RMat& d, std::mt19937& rng) {
    const RMat q = random_orthogonal(d.rows, rng);
    return multiply(multiply(q, d), conjugate_transpose(q));
}

// Each block's row count advances both the row and column offset, so the blocks must be square.
RMat block_diagonal(const std::vector<RMat>& blocks) {
    int n = 0;
    for (const RMat& b : blocks) n += b.rows;
    RMat m(n, n);
    int at = 0;
    for (const RMat& b : blocks) {
        for (int j = 0; j < b.cols; ++j)
            for (int i = 0; i < b.rows; ++i) m(at + i, at + j) = b(i, j);
        at += b.rows;
    }
    return m;
}

// The eigenvalues are a ± bi; a = 1 and b = 2 give trace 2 and determinant 5, hence 1 ± 2i.
RMat rotation_block(double a, double b) {
    RMat r(2, 2);
    r(0, 0) = a;
    r(1, 1) = a;
    r(0, 1) = b;
    r(1, 0) = -b;
    return r;
}

// One eigenvalue repeated n times with a single eigenvector, so it is not diagonalizable for n >
// 1.
RMat jordan(int n, double lambda) {
    RMat j(n, n);
    for (int i = 0; i < n; ++i) {
        j(i, i) = lambda;
        if (i + 1 < n) j(i, i + 1) = 1.0;
    }
    return j;
}

RMat diagonal_matrix(const std::vector<double>& values) {
    const int n = static_cast<int>(values.size());
    RMat d(n, n);
    for (int i = 0; i < n; ++i) d(i, i) = values[static_cast<std::size_t>(i)];
    return d;
}

// Upper triangular, with row i scaled by s^i. For c = 0.6, s is 0.8 and a 3x3 matrix has rows (1,
// -0.6, -0.6), (0, 0.8, -0.48) and (0, 0, 0.64). The magnitude of c must not exceed 1.
RMat kahan(int n, double c) {
    const double s = std::sqrt(1 - c * c);
    RMat k(n, n);
    for (int i = 0; i < n; ++i) {
        const double d = std::pow(s, i);
        k(i, i) = d;
        for (int j = i + 1; j < n; ++j) k(i, j) = -c * d;
    }
    return k;
}

// Transforms d with v = u sigma w^T, whose 2-norm condition number is cond by construction. The
// inverse is assembled from the same factors, so no linear system is solved.
RMat conditioned_similarity(const RMat& d, double cond, std::mt19937& rng) {
    const int n = d.rows;
    const RMat u = random_orthogonal(n, rng), w = random_orthogonal(n, rng);
    RMat sigma(n, n), sigma_inv(n, n);
    for (int i = 0; i < n; ++i) {
        // Singular values fall geometrically from 1 to 1/cond: n = 3 and cond = 100 give 1, 0.1
        // and 0.01. Order 1 is handled apart because the exponent would be 0/0.
        const double s = n == 1 ? 1.0 : std::pow(cond, -static_cast<double>(i) / (n - 1));
        sigma(i, i) = s;
        sigma_inv(i, i) = 1 / s;
    }
    const RMat v = multiply(multiply(u, sigma), conjugate_transpose(w));
    const RMat v_inv = multiply(multiply(w, sigma_inv), conjugate_transpose(u));
    return multiply(multiply(v, d), v_inv);
}

std::vector<int> as_sizes(const std::vector<double>& column) {
    std::vector<int> sizes;
    for (double v : column) sizes.push_back(static_cast<int>(v));
    return sizes;
}

refhost::ArrayPtr to_host(const RMat& x) { return refhost::make_real(x.rows, x.cols, x.a); }

refhost::ArrayPtr to_host(const CMat& x) {
    std::vector<double> re(x.a.size()), im(x.a.size());
    for (std::size_t i = 0; i < x.a.size(); ++i) {
        re[i] = x.a[i].real();
        im[i] = x.a[i].imag();
    }
    return refhost::make_complex(x.rows, x.cols, re, im);
}

// Copies as raw doubles without checking the class, so the caller must pass a real double array.
RMat real_from_host(const hxArray* array) {
    RMat m(array->get_dimensions()[0], hxGetN(array));
    const double* re = static_cast<const double*>(array->real_data);
    std::copy(re, re + m.a.size(), m.a.begin());
    return m;
}

CMat complex_from_host(const hxArray* array) {
    CMat m(array->get_dimensions()[0], hxGetN(array));
    const double* re = static_cast<const double*>(array->real_data);
    const double* im = static_cast<const double*>(array->imag_data);
    // A host array without an imaginary part is read as having zero imaginary parts.
    for (std::size_t i = 0; i < m.a.size(); ++i) m.a[i] = cplx(re[i], im ? im[i] : 0.0);
    return m;
}

// Takes the elements in storage order whatever the shape, so a row works as well as a column.
std::vector<double> column_from_host(const hxArray* array) {
    const double* re = static_cast<const double*>(array->real_data);
    const std::size_t count = static_cast<std::size_t>(refhost::element_count(array));
    return std::vector<double>(re, re + count);
}

// The templates are defined here and not in a header, so other translation units can link just the
// instantiations listed. A new shared template needs a line in this macro.
#define VELMAR_INSTANTIATE(T)                                                              \
    template Mat<T> identity<T>(int);                                                      \
    template Mat<T> multiply<T>(const Mat<T>&, const Mat<T>&);                             \
    template Mat<T> subtract<T>(const Mat<T>&, const Mat<T>&);                             \
    template Mat<T> conjugate_transpose<T>(const Mat<T>&);                                 \
    template double norm1<T>(const Mat<T>&);                                               \
    template double normf<T>(const Mat<T>&);                                               \
    template double similarity_residual<T>(const Mat<T>&, const Mat<T>&, const Mat<T>&);   \
    template double orthogonality_residual<T>(const Mat<T>&);                              \
    template bool zero_outside_blocks<T>(const Mat<T>&, const std::vector<int>&);         \
    template double condition1<T>(const Mat<T>&);                                          \
    template std::string transformation_defect<T>(const Mat<T>&, bool);
VELMAR_INSTANTIATE(double)
VELMAR_INSTANTIATE(cplx)
#undef VELMAR_INSTANTIATE

}  // namespace testing_support
