// The complex Lyapunov factor kernels: U from a triangular stable A and a
// right-hand factor B must give X = U^H*U that satisfies the equation, with
// U upper triangular and its diagonal real and non-negative; the sweep must
// stop at the first unstable diagonal entry with the right status and
// leave everything from that row on unwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>
#include <ostream>

#include "kernels/matrix_equations/lyapunov_factors.h"
#include "tests/support/numeric_checks.h"

namespace {

using testing_support::CMat;
using testing_support::conjugate_transpose;
using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::multiply;
using testing_support::norm1;

const double kPi = std::acos(-1.0);

using testing_support::raw;

CMat add(const CMat& x, const CMat& y) {
    CMat z = x;
    for (std::size_t i = 0; i < z.a.size(); ++i) z.a[i] += y.a[i];
    return z;
}

// Upper triangular n x n with the given diagonal and off-diagonal entries
// uniform in [-1, 1]^2 scaled by 1/sqrt(n), which keeps the equations
// well conditioned at every order.
CMat triangular(const std::vector<cplx>& diagonal, std::mt19937& rng) {
    const int n = static_cast<int>(diagonal.size());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double scale = 1.0 / std::sqrt(std::max(n, 1));
    CMat a(n, n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) a(i, j) = scale * cplx(u(rng), u(rng));
        a(j, j) = diagonal[static_cast<std::size_t>(j)];
    }
    return a;
}

// Diagonal with real parts in [-2, -0.5]: stable in continuous time.
std::vector<cplx> continuous_diagonal(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> re(-2.0, -0.5), im(-1.0, 1.0);
    std::vector<cplx> d(static_cast<std::size_t>(n));
    for (cplx& v : d) v = cplx(re(rng), im(rng));
    return d;
}

// Diagonal with moduli in [0.1, 0.8]: stable in discrete time.
std::vector<cplx> discrete_diagonal(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> modulus(0.1, 0.8), angle(-kPi, kPi);
    std::vector<cplx> d(static_cast<std::size_t>(n));
    for (cplx& v : d) v = std::polar(modulus(rng), angle(rng));
    return d;
}

// Large values in the strictly lower triangle, which the kernels must not
// let into the result.
CMat with_lower_garbage(CMat a) {
    for (int j = 0; j < a.cols; ++j)
        for (int i = j + 1; i < a.rows; ++i) a(i, j) = cplx(1.0e3 * (i + 1), -1.0e3 * (j + 2));
    return a;
}

// ||A^H*X + X*A + B0^H*B0|| / (n*eps*(2*||A||*||X|| + ||B0^H||*||B0||)).
double continuous_residual(const CMat& A, const CMat& X, const CMat& B0) {
    const CMat Ah = conjugate_transpose(A);
    const CMat B0h = conjugate_transpose(B0);
    const CMat r = add(add(multiply(Ah, X), multiply(X, A)), multiply(B0h, B0));
    const double scale =
        std::max(A.rows, 1) * DBL_EPSILON * (2.0 * norm1(A) * norm1(X) + norm1(B0h) * norm1(B0));
    return scale == 0.0 ? norm1(r) : norm1(r) / scale;
}

// ||A^H*X*A - X + B0^H*B0|| / (n*eps*(||A^H||*||X||*||A|| + ||X|| + ||B0^H||*||B0||)).
double discrete_residual(const CMat& A, const CMat& X, const CMat& B0) {
    const CMat Ah = conjugate_transpose(A);
    const CMat B0h = conjugate_transpose(B0);
    const CMat r = add(testing_support::subtract(multiply(multiply(Ah, X), A), X), multiply(B0h, B0));
    const double scale = std::max(A.rows, 1) * DBL_EPSILON *
                         (norm1(Ah) * norm1(X) * norm1(A) + norm1(X) + norm1(B0h) * norm1(B0));
    return scale == 0.0 ? norm1(r) : norm1(r) / scale;
}

// U upper triangular (strict lower triangle exactly zero, as zero-filled on
// entry) with diagonal entries (u, +0.0), u >= 0.
void expect_factor_shape(const CMat& U) {
    for (int j = 0; j < U.cols; ++j) {
        EXPECT_GE(U(j, j).real(), 0.0) << "diagonal " << j;
        EXPECT_EQ(U(j, j).imag(), 0.0) << "diagonal " << j;
        EXPECT_FALSE(std::signbit(U(j, j).imag())) << "diagonal " << j;
        for (int i = j + 1; i < U.rows; ++i) EXPECT_EQ(U(i, j), cplx(0.0)) << i << "," << j;
    }
}

struct Order {
    int n;
    int m;
};

std::vector<Order> orders() {
    std::vector<Order> out;
    for (int n : {0, 1, 2, 5, 40}) {
        std::vector<int> ms = {0, 1, n + 3};
        if (n / 2 > 1) ms.push_back(n / 2);
        for (int m : ms) out.push_back({n, m});
    }
    return out;
}

std::string order_name(const testing::TestParamInfo<Order>& param_info) {
    return "n" + std::to_string(param_info.param.n) + "_m" + std::to_string(param_info.param.m);
}

// Names the case in test listings.
void PrintTo(const Order& o, std::ostream* os) { *os << "n = " << o.n << ", m = " << o.m; }

enum class Kind { continuous, discrete };

// Runs one kernel on copies of A and B0 with U zero-filled; returns U.
CMat run(Kind kind, const CMat& A, const CMat& B0, int* status, CMat U = CMat()) {
    const int n = A.rows;
    const int m = B0.rows;
    if (U.rows != n) U = CMat(n, n);
    CMat a = A;
    CMat b = B0;
    const std::size_t work_size = kind == Kind::continuous
                                      ? static_cast<std::size_t>(n + (n - 1) * (n - 1))
                                      : static_cast<std::size_t>(2 * n * n + 3 * n);
    std::vector<cplx> work(std::max<std::size_t>(work_size, 1));
    if (kind == Kind::continuous)
        velmar::continuous_lyapunov_factor(n, m, raw(a), raw(b), raw(U), raw(work), status);
    else
        velmar::discrete_lyapunov_factor(n, m, raw(a), raw(b), raw(U), raw(work), status);
    EXPECT_EQ(a.a, A.a) << "A must be read only";
    return U;
}

class ContinuousLyapunovFactor : public testing::TestWithParam<Order> {};

TEST_P(ContinuousLyapunovFactor, FactorSolvesTheEquation) {
    const auto [n, m] = GetParam();
    std::mt19937 rng(1000u + static_cast<unsigned>(n * 97 + m));
    const CMat A = triangular(continuous_diagonal(n, rng), rng);
    const CMat B0 = testing_support::random_complex(m, n, rng);

    int status = -1;
    // The strictly lower triangle of A is read but must not matter.
    const CMat U = run(Kind::continuous, with_lower_garbage(A), B0, &status);
    ASSERT_EQ(status, 0);
    expect_factor_shape(U);
    EXPECT_LT(continuous_residual(A, multiply(conjugate_transpose(U), U), B0), kResidualThreshold);
}

INSTANTIATE_TEST_SUITE_P(Orders, ContinuousLyapunovFactor, testing::ValuesIn(orders()),
                         order_name);

class DiscreteLyapunovFactor : public testing::TestWithParam<Order> {};

TEST_P(DiscreteLyapunovFactor, FactorSolvesTheEquation) {
    const auto [n, m] = GetParam();
    std::mt19937 rng(2000u + static_cast<unsigned>(n * 97 + m));
    const CMat A = triangular(discrete_diagonal(n, rng), rng);
    const CMat B0 = testing_support::random_complex(m, n, rng);

    int status = -1;
    const CMat U = run(Kind::discrete, A, B0, &status);
    ASSERT_EQ(status, 0);
    expect_factor_shape(U);
    EXPECT_LT(discrete_residual(A, multiply(conjugate_transpose(U), U), B0), kResidualThreshold);
}

INSTANTIATE_TEST_SUITE_P(Orders, DiscreteLyapunovFactor, testing::ValuesIn(orders()), order_name);

// ---- Where the sweep stops ---------------------------------------------------

struct StopCase {
    const char* name;
    Kind kind;
    int m;
    std::vector<cplx> diagonal;
    int status;
    int rows_written;  // rows 0 ... rows_written-1 of U are written, nothing else
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class LyapunovFactorStop : public testing::TestWithParam<StopCase> {};

TEST_P(LyapunovFactorStop, StopsAtTheFirstUnstableEntryWithItsStatus) {
    const StopCase& c = GetParam();
    std::mt19937 rng(3000u);
    const CMat A = triangular(c.diagonal, rng);
    const CMat B0 = testing_support::random_complex(c.m, A.rows, rng);
    const int n = A.rows;

    const cplx sentinel(7.25, -3.5);
    CMat U(n, n);
    for (cplx& v : U.a) v = sentinel;
    int status = -1;
    U = run(c.kind, A, B0, &status, U);
    EXPECT_EQ(status, c.status);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const bool written = i < c.rows_written && j >= i;
            if (written)
                EXPECT_NE(U(i, j), sentinel) << i << "," << j;
            else
                EXPECT_EQ(U(i, j), sentinel) << i << "," << j;
        }
}

const cplx kMinusZero(-0.0, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Statuses, LyapunovFactorStop,
    testing::Values(
        StopCase{"ContinuousStable", Kind::continuous, 2, {-1.0, {-0.5, 2.0}, -2.0}, 0, 3},
        StopCase{"ContinuousNoRowsWritesNothing", Kind::continuous, 0, {-1.0, -1.0, -1.0}, 0, 0},
        StopCase{"ContinuousMinusZeroRealPart", Kind::continuous, 2, {kMinusZero, -1.0, -1.0}, 1, 0},
        StopCase{"ContinuousZeroRealPartLater", Kind::continuous, 2, {-1.0, {0.0, 2.0}, -1.0}, 1, 1},
        StopCase{"ContinuousPositiveRealPart", Kind::continuous, 4, {-1.0, -1.0, {0.5, -1.0}}, 2, 2},
        // a_11 = -conj(a_00): step 0 meets a singular system and goes on.
        StopCase{"ContinuousSingularStepGoesOn", Kind::continuous, 2, {-1.0, 1.0}, 2, 1},
        StopCase{"DiscreteStable", Kind::discrete, 2, {0.5, {0.0, -0.7}, -0.1}, 0, 3},
        StopCase{"DiscreteNoRowsWritesNothing", Kind::discrete, 0, {0.5, 0.5, 0.5}, 0, 0},
        StopCase{"DiscreteUnitModulus", Kind::discrete, 2, {{0.0, -1.0}, 0.5, 0.5}, 1, 0},
        StopCase{"DiscreteUnitModulusLater", Kind::discrete, 4, {0.5, 0.5, -1.0}, 1, 2},
        StopCase{"DiscreteModulusAboveOne", Kind::discrete, 1, {0.5, {1.5, 0.5}, 0.5}, 2, 1},
        // a_11 = 1/conj(a_00): step 0 meets a singular system and goes on.
        StopCase{"DiscreteSingularStepGoesOn", Kind::discrete, 3, {0.5, 2.0}, 2, 1}),
    [](const testing::TestParamInfo<StopCase>& param_info) { return std::string(param_info.param.name); });

// ---- A zero pivot --------------------------------------------------------------

// A zero first column of B gives u_0 = 0: row 0 of U right of the diagonal
// keeps its prior contents, and the rest is still the factor of the
// equation (whose exact factor has a zero row 0).
TEST(LyapunovFactorZeroPivot, LeavesTheRowUnwrittenAndSolvesTheRest) {
    for (Kind kind : {Kind::continuous, Kind::discrete}) {
        SCOPED_TRACE(kind == Kind::continuous ? "continuous" : "discrete");
        const int n = 5;
        const int m = 3;
        std::mt19937 rng(4000u);
        const CMat A = triangular(
            kind == Kind::continuous ? continuous_diagonal(n, rng) : discrete_diagonal(n, rng), rng);
        CMat B0 = testing_support::random_complex(m, n, rng);
        for (int i = 0; i < m; ++i) B0(i, 0) = 0.0;

        const cplx sentinel(-9.0, 9.0);
        CMat U(n, n);
        for (int j = 1; j < n; ++j) U(0, j) = sentinel;
        int status = -1;
        U = run(kind, A, B0, &status, U);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(U(0, 0), cplx(0.0));
        for (int j = 1; j < n; ++j) {
            EXPECT_EQ(U(0, j), sentinel) << j;
            U(0, j) = 0.0;
        }
        expect_factor_shape(U);
        const CMat X = multiply(conjugate_transpose(U), U);
        const double residual = kind == Kind::continuous ? continuous_residual(A, X, B0)
                                                         : discrete_residual(A, X, B0);
        EXPECT_LT(residual, kResidualThreshold);
    }
}

// ---- The re-triangularization alone --------------------------------------------

struct Shape {
    int m;
    int n;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << "m = " << s.m << ", n = " << s.n; }

class GivensRetriangularize : public testing::TestWithParam<Shape> {};

// An upper Hessenberg H becomes upper triangular with H^H*H unchanged; the
// rotated diagonal entries (all n when n < m, the first m - 1 otherwise) come
// out real and non-negative.
TEST_P(GivensRetriangularize, TriangularWithTheSameGram) {
    const auto [m, n] = GetParam();
    std::mt19937 rng(5000u + static_cast<unsigned>(m * 31 + n));
    CMat H0 = testing_support::random_complex(m, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = j + 2; i < m; ++i) H0(i, j) = 0.0;

    CMat H = H0;
    velmar::givens_retriangularize(m, n, raw(H));

    const int count = n < m ? n : m - 1;
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < m; ++i) EXPECT_EQ(H(i, j), cplx(0.0)) << i << "," << j;
    for (int i = 0; i < count; ++i) {
        EXPECT_GE(H(i, i).real(), 0.0) << i;
        EXPECT_EQ(H(i, i).imag(), 0.0) << i;
    }
    const CMat gram0 = multiply(conjugate_transpose(H0), H0);
    const CMat gram = multiply(conjugate_transpose(H), H);
    const double residual = norm1(testing_support::subtract(gram, gram0)) /
                            (std::max(m, n) * DBL_EPSILON * norm1(H0) * norm1(H0));
    EXPECT_LT(residual, kResidualThreshold);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GivensRetriangularize,
                         testing::Values(Shape{1, 4}, Shape{2, 3}, Shape{5, 40}, Shape{3, 3},
                                         Shape{40, 40}, Shape{3, 2}, Shape{6, 3}, Shape{4, 1}),
                         [](const testing::TestParamInfo<Shape>& param_info) {
                             return "m" + std::to_string(param_info.param.m) + "_n" +
                                    std::to_string(param_info.param.n);
                         });

}  // namespace
