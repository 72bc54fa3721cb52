// The Hermitian congruence: R must equal X^H*P*X (job "C") or X*P*X^H (any
// other job) formed with the full Hermitian P that P's upper triangle
// defines, be exactly Hermitian with a real diagonal, and leave P with its
// diagonal (Re p_ii / 2, 0) and everything else as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <ostream>

#include "kernels/matrix_equations/hermitian_congruence.h"
#include "tests/support/numeric_checks.h"

namespace {

using testing_support::CMat;
using testing_support::conjugate_transpose;
using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::multiply;
using testing_support::norm1;

using testing_support::raw;

// The Hermitian matrix that the upper triangle of P stands for: the
// diagonal's imaginary parts and the strictly lower triangle are ignored.
CMat hermitian_from_upper(const CMat& P) {
    CMat full(P.rows, P.cols);
    for (int j = 0; j < P.cols; ++j) {
        for (int i = 0; i < j; ++i) {
            full(i, j) = P(i, j);
            full(j, i) = std::conj(P(i, j));
        }
        full(j, j) = P(j, j).real();
    }
    return full;
}

struct Case {
    const char* job;
    int n;
    int m;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "job \"" << c.job << "\", n = " << c.n << ", m = " << c.m;
}

class HermitianCongruence : public testing::TestWithParam<Case> {};

TEST_P(HermitianCongruence, MatchesTheDirectProduct) {
    const auto [job, n, m] = GetParam();
    const bool left = std::string(job) == "C";
    std::mt19937 rng(8000u + static_cast<unsigned>(n * 41 + m));
    // P with nonzero imaginary parts on its diagonal and large values in its
    // strictly lower triangle, neither of which may reach R.
    CMat P = testing_support::random_complex(m, m, rng);
    for (int j = 0; j < m; ++j)
        for (int i = j + 1; i < m; ++i) P(i, j) = cplx(500.0 + i, -300.0 - j);
    const CMat P0 = P;
    const CMat X = left ? testing_support::random_complex(m, n, rng)
                        : testing_support::random_complex(n, m, rng);
    CMat x = X;
    CMat R(n, n);
    for (cplx& v : R.a) v = cplx(std::numeric_limits<double>::quiet_NaN(), 1.0);
    std::vector<cplx> work(static_cast<std::size_t>(n * m));

    velmar::hermitian_congruence(job, n, m, raw(x), raw(P), raw(R),
                                 raw(work));

    const CMat Pfull = hermitian_from_upper(P0);
    const CMat Xh = conjugate_transpose(X);
    const CMat expected = left ? multiply(multiply(Xh, Pfull), X) : multiply(multiply(X, Pfull), Xh);
    const double error = norm1(testing_support::subtract(R, expected)) /
                         (std::max(n, m) * DBL_EPSILON * norm1(Xh) * norm1(Pfull) * norm1(X));
    EXPECT_LT(error, kResidualThreshold);

    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(R(j, j).imag(), 0.0) << j;
        for (int i = j + 1; i < n; ++i) {
            EXPECT_EQ(R(i, j).real(), R(j, i).real()) << i << "," << j;
            EXPECT_EQ(R(i, j).imag(), -R(j, i).imag()) << i << "," << j;
        }
    }

    EXPECT_EQ(x.a, X.a);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) {
            const cplx expected_p = i == j ? cplx(P0(i, i).real() / 2.0, 0.0) : P0(i, j);
            EXPECT_EQ(P(i, j), expected_p) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, HermitianCongruence,
    testing::Values(Case{"C", 1, 1}, Case{"C", 1, 2}, Case{"C", 2, 2}, Case{"C", 5, 2},
                    Case{"C", 2, 5}, Case{"C", 40, 5}, Case{"C", 5, 40}, Case{"C", 40, 40},
                    Case{"N", 1, 2}, Case{"N", 5, 5}, Case{"N", 40, 5}, Case{"N", 5, 40},
                    // Only the exact text "C" selects X^H*P*X.
                    Case{"c", 5, 2}, Case{"CC", 2, 5}, Case{"", 5, 5}),
    [](const testing::TestParamInfo<Case>& param_info) {
        const std::string job = param_info.param.job;
        return "job" + (job.empty() ? std::string("Empty") : job == "c" ? std::string("LowerC") : job) +
               "_n" + std::to_string(param_info.param.n) + "_m" + std::to_string(param_info.param.m);
    });

// A call on an empty problem writes nothing: P keeps its diagonal.
TEST(HermitianCongruenceEmpty, WritesNothing) {
    for (const auto& [n, m] : {std::pair<int, int>{0, 3}, {3, 0}}) {
        CMat P(3, 3);
        for (cplx& v : P.a) v = cplx(2.0, 7.0);
        const CMat P0 = P;
        CMat X(3, 3), R(3, 3), work(3, 3);
        for (cplx& v : R.a) v = cplx(-1.0, 4.0);
        for (cplx& v : work.a) v = cplx(3.0, 3.0);
        const CMat R0 = R, work0 = work;
        velmar::hermitian_congruence("C", n, m, raw(X), raw(P), raw(R), raw(work));
        EXPECT_EQ(P.a, P0.a);
        EXPECT_EQ(R.a, R0.a);
        EXPECT_EQ(work.a, work0.a);
    }
}

}  // namespace
