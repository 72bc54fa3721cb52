// The triangular solver of A*X*B^H + s*X = C: the solution must satisfy the
// equation (checked with plain reference arithmetic, and for small orders
// against a direct solve of the vectorised equation), the strictly lower
// triangles of A and B must not matter, and exactly zero coefficients must
// be reported with their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <ostream>
#include <vector>

#include "gateway/numeric_libraries.h"
#include "kernels/matrix_equations/discrete_sylvester.h"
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

// Upper triangular with diagonal moduli in [0.3, 0.8] (so that every
// coefficient a_ii*conj(b_jj) + s, s in {-1, 0, 1}, is bounded away from
// zero) and off-diagonal entries of size up to 1/sqrt(n).
CMat triangular(int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0), modulus(0.3, 0.8), angle(-kPi, kPi);
    const double scale = 1.0 / std::sqrt(std::max(n, 1));
    CMat a(n, n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) a(i, j) = scale * cplx(u(rng), u(rng));
        a(j, j) = std::polar(modulus(rng), angle(rng));
    }
    return a;
}

CMat with_lower_garbage(CMat a) {
    for (int j = 0; j < a.cols; ++j)
        for (int i = j + 1; i < a.rows; ++i) a(i, j) = cplx(1.0e3 * (i + 1), -1.0e3 * (j + 2));
    return a;
}

// Runs the solver on copies; X starts as C. Returns X; status starts at -7.
CMat solve(const CMat& A, const CMat& B, int s, const CMat& C, int* status) {
    const int n = A.rows;
    const int m = B.rows;
    const int L = std::max(n, m);
    CMat a = A;
    CMat b = B;
    CMat X = C;
    std::vector<cplx> work(static_cast<std::size_t>(std::max(L * L + m, 1)));
    *status = -7;
    velmar::solve_discrete_sylvester(n, m, s, raw(a), raw(b), raw(X),
                                     raw(work), status);
    EXPECT_EQ(a.a, A.a);
    EXPECT_EQ(b.a, B.a);
    return X;
}

// ||A*X*B^H + s*X - C|| / (max(n, m)*eps*(||A||*||X||*||B^H|| + |s|*||X|| + ||C||)).
double residual(const CMat& A, const CMat& B, int s, const CMat& X, const CMat& C) {
    const CMat Bh = conjugate_transpose(B);
    CMat r = multiply(multiply(A, X), Bh);
    for (std::size_t k = 0; k < r.a.size(); ++k) r.a[k] += static_cast<double>(s) * X.a[k] - C.a[k];
    const double scale = std::max(A.rows, B.rows) * DBL_EPSILON *
                         (norm1(A) * norm1(X) * norm1(Bh) + std::abs(s) * norm1(X) + norm1(C));
    return scale == 0.0 ? norm1(r) : norm1(r) / scale;
}

// The solution of the vectorised equation (conj(B) (x) A + s*I)*vec(X) =
// vec(C) by LU with partial pivoting, with the 1-norm condition number of
// its matrix.
CMat kronecker_solve(const CMat& A, const CMat& B, int s, const CMat& C, double* condition) {
    const int n = A.rows;
    const int m = B.rows;
    const int N = n * m;
    CMat K(N, N);
    for (int q = 0; q < m; ++q)
        for (int p = 0; p < m; ++p)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) K(i + p * n, j + q * n) = std::conj(B(p, q)) * A(i, j);
    for (int k = 0; k < N; ++k) K(k, k) += static_cast<double>(s);
    const double knorm = norm1(K);
    std::vector<int> pivots(static_cast<std::size_t>(N));
    CMat x = C;
    const int one = 1;
    int info = 0;
    LAPACK_zgesv(&N, &one, K.a.data(), &N, pivots.data(), x.a.data(), &N, &info);
    EXPECT_EQ(info, 0);
    double rcond = 0.0;
    std::vector<cplx> work(static_cast<std::size_t>(2 * N));
    std::vector<double> rwork(static_cast<std::size_t>(2 * N));
    LAPACK_zgecon("1", &N, K.a.data(), &N, &knorm, &rcond, work.data(), rwork.data(), &info);
    *condition = 1.0 / rcond;
    return x;
}

struct Case {
    int n;
    int m;
    int s;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << "n = " << c.n << ", m = " << c.m << ", s = " << c.s; }

class DiscreteSylvester : public testing::TestWithParam<Case> {};

TEST_P(DiscreteSylvester, SolvesTheEquation) {
    const auto [n, m, s] = GetParam();
    std::mt19937 rng(6000u + static_cast<unsigned>(n * 1009 + m * 13 + s + 1));
    const CMat A = triangular(n, rng);
    const CMat B = triangular(m, rng);
    const CMat C = testing_support::random_complex(n, m, rng);

    int status = 0;
    // The strictly lower triangles of A and B are never read.
    const CMat X = solve(with_lower_garbage(A), with_lower_garbage(B), s, C, &status);
    if (n == 0 || m == 0) {
        EXPECT_EQ(status, -7) << "status is not written for an empty problem";
        return;
    }
    ASSERT_EQ(status, 0);
    EXPECT_LT(residual(A, B, s, X, C), kResidualThreshold);

    if (n * m <= 25) {
        double condition = 0.0;
        const CMat reference = kronecker_solve(A, B, s, C, &condition);
        const double error = norm1(testing_support::subtract(X, reference)) /
                             (norm1(reference) * condition * n * m * DBL_EPSILON);
        EXPECT_LT(error, kResidualThreshold);
    }
}

std::vector<Case> cases() {
    const std::vector<std::pair<int, int>> sizes = {
        {0, 3}, {2, 0}, {1, 1}, {1, 5}, {5, 1}, {2, 2}, {2, 5}, {5, 2},
        {5, 5}, {40, 1}, {1, 40}, {5, 40}, {40, 5}, {40, 40}};
    std::vector<Case> out;
    for (const auto& [n, m] : sizes)
        for (int s : {-1, 0, 1}) out.push_back({n, m, s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, DiscreteSylvester, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             const int s = param_info.param.s;
                             return "n" + std::to_string(param_info.param.n) + "_m" +
                                    std::to_string(param_info.param.m) + "_s" +
                                    (s < 0 ? "minus" + std::to_string(-s) : std::to_string(s));
                         });

// ---- Exactly zero coefficients --------------------------------------------------

struct FailureCase {
    const char* name;
    int s;
    std::vector<cplx> a_diagonal;
    std::vector<cplx> b_diagonal;
    int status;
    bool x_unchanged;  // the failure comes before anything of X is written
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DiscreteSylvesterFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DiscreteSylvesterFailure, ReportsTheZeroCoefficient) {
    const FailureCase& c = GetParam();
    std::mt19937 rng(7000u);
    CMat A = triangular(static_cast<int>(c.a_diagonal.size()), rng);
    CMat B = triangular(static_cast<int>(c.b_diagonal.size()), rng);
    for (int i = 0; i < A.rows; ++i) A(i, i) = c.a_diagonal[static_cast<std::size_t>(i)];
    for (int i = 0; i < B.rows; ++i) B(i, i) = c.b_diagonal[static_cast<std::size_t>(i)];
    const CMat C = testing_support::random_complex(A.rows, B.rows, rng);

    int status = 0;
    const CMat X = solve(A, B, c.s, C, &status);
    EXPECT_EQ(status, c.status);
    if (c.x_unchanged) {
        EXPECT_EQ(X.a, C.a);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, DiscreteSylvesterFailure,
    testing::Values(
        // 0.5*conj(2) - 1 = 0 at the first corner (1, 1).
        FailureCase{"ZeroFirstCorner", -1, {0.7, 0.5}, {0.4, 2.0}, 1, true},
        // Corner (2, 2) is fine; corner (1, 1): 0.5*conj(-2) + 1 = 0.
        FailureCase{"ZeroLaterCorner", 1, {0.7, 0.5, 0.6}, {0.4, -2.0, 0.3}, 1, false},
        // Column system of corner (2, 1): s + conj(b_11)*a_11 = -1 + 2*0.5 = 0.
        FailureCase{"SingularColumnSystem", -1, {0.7, 0.5, 0.3}, {0.4, 2.0}, 2, false},
        // Row system of corner (1, 2): s + conj(a_11)*b_00 = -1 + 2*0.5 = 0.
        FailureCase{"SingularRowSystem", -1, {0.6, 2.0}, {0.5, 0.6, 0.3}, 1, false},
        // The single entry: 0.5*conj(2) - 1 = 0.
        FailureCase{"SingularSingleEntry", -1, {0.5}, {2.0}, 1, true},
        // Last column (m = 1): s + conj(b_00)*a_22 = 1 + (-0.5i)*(-2i) = 0 at
        // position 3.
        FailureCase{"SingularLastColumn", 1, {0.7, 0.3, {0.0, -2.0}}, {{0.0, 0.5}}, 3, true},
        // Last row (n = 1): s + conj(a_00)*b_11 = 0 at position 2.
        FailureCase{"SingularLastRow", 0, {{0.0, 1.0}}, {0.5, 0.0, 0.4}, 2, true}),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
