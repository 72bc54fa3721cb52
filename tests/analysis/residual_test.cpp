// The analysis core's residual and condition estimate: the scaled
// residual against the shared reference on arbitrary data (real and
// complex, across the panel width), at the ends of the range of doubles
// and for A = 0, and the condition estimate of a singular T.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "analysis/analysis.h"
#include "tests/support/numeric_checks.h"

namespace {

using testing_support::CMat;
using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::RMat;
namespace va = velmar_analysis;

va::MatrixIn view(const RMat& m) { return va::real_matrix(m.rows, m.cols, m.a.data()); }
va::MatrixIn view(const CMat& m) { return va::complex_matrix(m.rows, m.cols, m.a.data()); }

double residual(const va::MatrixIn& A, const va::MatrixIn& T, const va::MatrixIn& B) {
    double ratio = -1.0;
    EXPECT_TRUE(va::scaled_residual(A, T, B, &ratio).ok());
    return ratio;
}

double condition(const va::MatrixIn& T) {
    double c = -1.0;
    EXPECT_TRUE(va::condition_estimate(T, &c).ok());
    return c;
}

// On data that is no similarity at all the ratio is large and every digit
// of it is rounding-free enough to compare with the reference: a wrong
// product, a lost panel or a mixed-up imaginary term shows at once.
TEST(ScaledResidual, AgreesWithTheReferenceOnArbitraryData) {
    std::mt19937 rng(7);
    for (int n : {1, 3, 127, 128, 129, 300}) {
        const RMat A = testing_support::random_real(n, n, rng);
        const RMat T = testing_support::random_real(n, n, rng);
        const RMat B = testing_support::random_real(n, n, rng);
        const double expected = testing_support::similarity_residual(A, T, B);
        EXPECT_NEAR(residual(view(A), view(T), view(B)) / expected, 1.0, 1e-12)
            << "real, n = " << n;

        const CMat Ac = testing_support::random_complex(n, n, rng);
        const CMat Tc = testing_support::random_complex(n, n, rng);
        const CMat Bc = testing_support::random_complex(n, n, rng);
        const double expected_c = testing_support::similarity_residual(Ac, Tc, Bc);
        EXPECT_NEAR(residual(view(Ac), view(Tc),
                                                view(Bc)) /
                        expected_c,
                    1.0, 1e-12)
            << "complex, n = " << n;
    }
}

// A = 2^1000 [2 1; 0 3], T = 2^100 I and B = inv(T) A T = A: A*T
// overflows when formed as given, and so does ||A||*||T||, which made the
// ratio NaN or 0 whatever B was. On scaled copies the true B passes and a
// wrong one fails.
TEST(ScaledResidual, NoOverflowNearTheTopOfTheRange) {
    const double a = std::ldexp(1.0, 1000);
    RMat A(2, 2), T(2, 2);
    A(0, 0) = 2 * a;
    A(0, 1) = a;
    A(1, 1) = 3 * a;
    T(0, 0) = T(1, 1) = std::ldexp(1.0, 100);
    RMat B = A;
    EXPECT_EQ(residual(view(A), view(T), view(B)), 0.0);
    B(1, 1) = 3.5 * a;
    const double wrong = residual(view(A), view(T), view(B));
    EXPECT_TRUE(std::isfinite(wrong));
    EXPECT_GT(wrong, 1e10);
}

// For A = 0 only B = 0 passes: before, the zero denominator made the
// ratio 0 for any B.
TEST(ScaledResidual, ZeroAPassesOnlyWithZeroB) {
    RMat A(2, 2), T(2, 2), B(2, 2);
    T(0, 0) = T(1, 1) = 1;
    EXPECT_EQ(residual(view(A), view(T), view(B)), 0.0);
    B(0, 1) = 1;
    EXPECT_GT(residual(view(A), view(T), view(B)), kResidualThreshold);
}

TEST(ConditionEstimate, SingularTIsInfinite) {
    RMat T(2, 2);
    T(0, 0) = T(0, 1) = 1;
    EXPECT_EQ(condition(view(T)), INFINITY);
    CMat Tc(2, 2);
    Tc(0, 0) = Tc(1, 0) = cplx(1, 1);
    EXPECT_EQ(condition(view(Tc)), INFINITY);
}

}  // namespace
