// Matrices of tiny or huge norm. Both modes work on A multiplied by a power
// of two that brings its largest entry into [2^-459, 2^459], the range in
// which the factorization and the Sylvester solvers keep their accuracy;
// T does not change under that scaling and B is scaled back (automatic
// mode) or copied from A (prescribed mode). Matrices already inside the
// range are not touched: their results are those of the bare library calls,
// bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "blockdiag/block_split.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using refhost::Outcome;

const double kSmallestSafe = std::ldexp(1.0, velmar::kSafeRangeLowExponent);
const double kLargestSafe = std::ldexp(1.0, velmar::kSafeRangeHighExponent);

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

template <typename T> Mat<T> times_power_of_two(Mat<T> a, int e) {
    velmar::scale_by_power_of_two(reinterpret_cast<double*>(a.a.data()),
                                  a.a.size() * sizeof(T) / sizeof(double), e);
    return a;
}

// A whole automatic call that must succeed and hold nothing afterwards.
struct Automatic {
    RMat T, B;
    std::vector<int> sizes;
};
Automatic automatic_call(const RMat& A) {
    auto host_A = to_host(A);
    const Outcome out = loaded_module().call(3, {host_A.get()});
    EXPECT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    if (out.failed) return {};
    return {real_from_host(out.results[0].get()), real_from_host(out.results[1].get()),
            as_sizes(column_from_host(out.results[2].get()))};
}

template <typename T> double distance(const Mat<T>& x, const Mat<T>& y) {
    return norm1(subtract(x, y)) / std::max(norm1(y), DBL_MIN);
}

// ---- The exponent ------------------------------------------------------------

TEST(SafeRangeExponent, BringsEveryMagnitudeIntoTheRangeAndLeavesItsInsideAlone) {
    // Every binade of the doubles, subnormals included, at its lower end
    // and just below its upper end, with a smaller value and a sign beside
    // it: the result is in range, within a factor of two of the boundary it
    // was beyond, and no scaling at all happens inside the range.
    for (int e = -1074; e <= 1023; ++e) {
        for (double largest : {std::ldexp(1.0, e), e < 1023 ? std::nextafter(std::ldexp(1.0, e + 1), 0.0)
                                                            : DBL_MAX}) {
            const double values[] = {largest / 3, -largest, 0.0};
            const int k = velmar::safe_range_exponent(values, 3);
            const double scaled = std::ldexp(largest, k);
            SCOPED_TRACE(largest);
            EXPECT_GE(scaled, kSmallestSafe);
            EXPECT_LE(scaled, kLargestSafe);
            if (largest >= kSmallestSafe && largest <= kLargestSafe) {
                EXPECT_EQ(k, 0);
            } else if (largest > kLargestSafe) {
                EXPECT_GE(scaled, kLargestSafe / 2);
            } else {
                EXPECT_LT(scaled, 2 * kSmallestSafe);
            }
        }
    }
    const double zeros[] = {0.0, -0.0};
    EXPECT_EQ(velmar::safe_range_exponent(zeros, 2), 0);
    EXPECT_EQ(velmar::safe_range_exponent(zeros, 0), 0);
}

TEST(SafeRangeExponent, EveryLengthAndEveryPositionOfTheLargestMagnitude) {
    // The scan keeps eight running maxima, then a tail: at every length up
    // to three times the lane count and beyond, with the largest magnitude
    // (of either sign) at every index, that magnitude must decide. Beyond
    // the range 2^600 among ones gives 459 - 601; below it 2^-500 among
    // 2^-600 gives -458 + 499; 1 among 2^-600 needs no scaling.
    struct Deciding {
        double largest, others;
        int exponent;
    };
    const Deciding cases[] = {{std::ldexp(1.0, 600), 1.0, -142},
                              {std::ldexp(1.0, -500), std::ldexp(1.0, -600), 41},
                              {1.0, std::ldexp(1.0, -600), 0}};
    for (const Deciding& c : cases) {
        for (std::size_t count = 1; count <= 27; ++count) {
            for (std::size_t at = 0; at < count; ++at) {
                for (double sign : {1.0, -1.0}) {
                    std::vector<double> values(count, c.others);
                    values[at] = sign * c.largest;
                    EXPECT_EQ(velmar::safe_range_exponent(values.data(), count), c.exponent)
                        << c.largest << " at " << at << " of " << count;
                }
            }
        }
    }
}

// ---- Both modes on [1 1; 0 2] * 2^k ------------------------------------------

struct Scale {
    int power;  // A = [1 1; 0 2] * 2^power
};
void PrintTo(const Scale& s, std::ostream* os) { *os << "2^" << s.power; }

class ScaledTwoByTwo : public ::testing::TestWithParam<Scale> {};

const RMat& base_matrix() {
    static const RMat a = [] {
        RMat m(2, 2);
        m(0, 0) = 1;
        m(0, 1) = 1;
        m(1, 1) = 2;
        return m;
    }();
    return a;
}

TEST_P(ScaledTwoByTwo, AutomaticModeGivesTheTransformationOfTheUnscaledMatrix) {
    const int k = GetParam().power;
    auto unscaled = to_host(base_matrix());
    const Outcome reference = loaded_module().call(3, {unscaled.get()});
    ASSERT_FALSE(reference.failed);
    const RMat T0 = real_from_host(reference.results[0].get());
    const RMat B0 = real_from_host(reference.results[1].get());

    const RMat A = times_power_of_two(base_matrix(), k);
    const auto [T, B, sizes] = automatic_call(A);
    ASSERT_EQ(sizes, (std::vector<int>{1, 1}));
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    // T's second column is the unit eigenvector (1, 1)/sqrt(2) at every scale.
    EXPECT_LT(distance(T, T0), 4 * DBL_EPSILON);
    EXPECT_LT(distance(times_power_of_two(B, -k), B0), 4 * DBL_EPSILON);
    EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_EQ(transformation_defect(T, true), "");
}

TEST_P(ScaledTwoByTwo, AutomaticModeOnComplexDataGivesTheTransformationOfTheUnscaledMatrix) {
    // [1 1; 0 2 + i] * 2^k: T's second column is (p, 1) with p = 1/(1 + i),
    // scaled to unit norm, at every scale, and B scaled back is the
    // unscaled call's B.
    const int k = GetParam().power;
    CMat base(2, 2);
    base(0, 0) = 1.0;
    base(0, 1) = 1.0;
    base(1, 1) = cplx(2.0, 1.0);
    auto unscaled = to_host(base);
    const Outcome reference = loaded_module().call(3, {unscaled.get()});
    ASSERT_FALSE(reference.failed);
    const CMat T0 = complex_from_host(reference.results[0].get());
    const CMat B0 = complex_from_host(reference.results[1].get());

    const CMat A = times_power_of_two(base, k);
    auto host_A = to_host(A);
    const Outcome out = loaded_module().call(3, {host_A.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    const CMat T = complex_from_host(out.results[0].get());
    const CMat B = complex_from_host(out.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    ASSERT_EQ(sizes, (std::vector<int>{1, 1}));
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    EXPECT_LT(distance(T, T0), 4 * DBL_EPSILON);
    EXPECT_LT(distance(times_power_of_two(B, -k), B0), 4 * DBL_EPSILON);
    EXPECT_LT(std::abs(T0(0, 1) - cplx(1.0, -1.0) / std::sqrt(6.0)), 4 * DBL_EPSILON);
    EXPECT_LT(std::abs(T0(1, 1) - std::sqrt(2.0 / 3.0)), 4 * DBL_EPSILON);
    EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
}

TEST_P(ScaledTwoByTwo, PrescribedModeGivesTheExactDecouplingInBothArithmetics) {
    // X solves 1*x - x*2 = -1 exactly: x = 1 at every scale.
    const int k = GetParam().power;
    const RMat A = times_power_of_two(base_matrix(), k);
    CMat Ac(2, 2);
    for (std::size_t i = 0; i < A.a.size(); ++i) Ac.a[i] = cplx(A.a[i], 0.0);
    Ac(1, 1) = cplx(A(1, 1), std::ldexp(1.0, k));  // a complex eigenvalue 2^k * (2 + i)
    auto empty = refhost::make_real(0, 0);
    auto sizes = refhost::make_real(1, 2, {1, 1});
    std::vector<refhost::ArrayPtr> matrices;
    matrices.push_back(to_host(A));
    matrices.push_back(to_host(Ac));
    for (const refhost::ArrayPtr& host_A : matrices) {
        const bool complex_data = host_A->imag_data != nullptr;
        SCOPED_TRACE(complex_data ? "complex" : "real");
        const Outcome out = loaded_module().call(2, {host_A.get(), empty.get(), sizes.get()});
        ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
        EXPECT_FALSE(out.leaked());
        EXPECT_TRUE(out.warnings.empty());
        const CMat T = complex_from_host(out.results[0].get());
        const CMat B = complex_from_host(out.results[1].get());
        const CMat Aref = complex_from_host(host_A.get());
        EXPECT_EQ(B(0, 0), Aref(0, 0));
        EXPECT_EQ(B(1, 1), Aref(1, 1));
        EXPECT_EQ(B(0, 1), cplx(0.0));
        const cplx x = complex_data ? cplx(1.0) / (cplx(2.0, 1.0) - cplx(1.0)) : cplx(1.0);
        EXPECT_LT(std::abs(T(0, 1) - x), 2 * DBL_EPSILON);
        EXPECT_EQ(T(0, 0), cplx(1.0));
        EXPECT_EQ(T(1, 1), cplx(1.0));
    }
}

// From the smallest subnormals to the largest binade: [1 1; 0 2] * 2^-1073
// holds only subnormal entries.
INSTANTIATE_TEST_SUITE_P(Powers, ScaledTwoByTwo,
                         ::testing::Values(Scale{-1073}, Scale{-1000}, Scale{-970}, Scale{-600},
                                           Scale{-460}, Scale{0}, Scale{460}, Scale{600},
                                           Scale{1000}, Scale{1022}),
                         [](const ::testing::TestParamInfo<Scale>& param) {
                             const int p = param.param.power;
                             return (p < 0 ? "Minus" : "Plus") + std::to_string(p < 0 ? -p : p);
                         });

// ---- What scaling must not change ------------------------------------------

TEST(RangeScaling, PrescribedModeKeepsEntriesThatScalingWouldFlush) {
    // The largest entry 2^1000 scales A down by about 2^-540, which would
    // turn the 2^-1060 inside the 2x2 diagonal block into zero: B keeps it.
    RMat A(3, 3);
    A(0, 0) = std::ldexp(1.0, 1000);
    A(0, 1) = 3.0;
    A(0, 2) = -1.0;
    A(1, 1) = 1.0;
    A(1, 2) = std::ldexp(1.0, -1060);
    A(2, 1) = -1.0;
    A(2, 2) = 1.0;
    auto host_A = to_host(A);
    auto empty = refhost::make_real(0, 0);
    auto sizes = refhost::make_real(1, 2, {1, 2});
    const Outcome out = loaded_module().call(2, {host_A.get(), empty.get(), sizes.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    const RMat B = real_from_host(out.results[1].get());
    for (int i = 1; i < 3; ++i)
        for (int j = 1; j < 3; ++j) EXPECT_EQ(B(i, j), A(i, j));
    EXPECT_EQ(B(0, 0), A(0, 0));
    EXPECT_TRUE(zero_outside_blocks(B, {1, 2}));
    EXPECT_LT(similarity_residual(A, real_from_host(out.results[0].get()), B), kResidualThreshold);
}

TEST(RangeScaling, FiniteMatrixWhoseNormOverflowsIsDiagonalized) {
    // Every column sum of |A| overflows, yet B = diag(c, 0, ...) fits.
    const double c = 0.75 * DBL_MAX;
    for (int n : {2, 10}) {
        SCOPED_TRACE(n);
        RMat A(n, n);
        for (int i = 0; i < n; ++i) A(i, 0) = c;
        const auto [T, B, sizes] = automatic_call(A);
        ASSERT_FALSE(sizes.empty());
        EXPECT_TRUE(zero_outside_blocks(B, sizes));
        for (double v : B.a) EXPECT_TRUE(std::isfinite(v));
        EXPECT_EQ(transformation_defect(T, true), "");
        EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
    }
}

TEST(RangeScaling, MatricesInsideTheRangeGiveTheBareLibraryResultsBitForBit) {
    // Random matrices whose largest entry sits exactly on either boundary
    // of the range, and one in the middle: the module calls dgees and the
    // split on A itself, and the prescribed sweep solves on A itself.
    std::mt19937 rng(11);
    for (double largest : {kSmallestSafe, 1.0, kLargestSafe}) {
        SCOPED_TRACE(largest);
        RMat A = random_real(30, 30, rng);
        A.a[7] = 1.0;  // the largest entry, before scaling
        for (double& v : A.a) v *= largest;
        auto host_A = to_host(A);
        const Outcome out = loaded_module().call(3, {host_A.get()});
        ASSERT_FALSE(out.failed);

        // On one BLAS thread, as the module calls them.
        const velmar::single_threaded_blas one_blas_thread;
        int n = 30, sdim = 0, info = 0, blocks = 0;
        int lwork = 33 * n;
        std::vector<double> s = A.a, vs(A.a.size()), wr(30), wi(30), work(lwork);
        std::vector<int> sizes(30);
        LAPACK_dgees("V", "N", nullptr, &n, s.data(), &n, &sdim, wr.data(), wi.data(), vs.data(), &n,
                     work.data(), &lwork, nullptr, &info);
        ASSERT_EQ(info, 0);
        const double pmax = std::sqrt(1 / std::sqrt(DBL_EPSILON));
        std::vector<double> split_work(velmar::split_workspace_size(velmar::split_by_size, n));
        velmar::split_schur_form(velmar::split_by_size, n, pmax, s.data(), n, vs.data(), n, &blocks,
                                 sizes.data(), wr.data(), wi.data(), split_work.data(), split_work.size());
        EXPECT_TRUE(same_bits(column_from_host(out.results[0].get()), vs));
        EXPECT_TRUE(same_bits(column_from_host(out.results[1].get()), s));

        // The prescribed mode on an upper triangular matrix of the same
        // magnitude, split in two: X from dtrsyl on the same data.
        RMat S = random_real(n, n, rng);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) S(i, j) = i > j ? 0.0 : i == j ? largest * (j - 15) / 16.0 : largest * S(i, j);
        auto host_S = to_host(S);
        auto empty = refhost::make_real(0, 0);
        auto halves = refhost::make_real(1, 2, {15, 15});
        const Outcome split = loaded_module().call(2, {host_S.get(), empty.get(), halves.get()});
        ASSERT_FALSE(split.failed);
        int m = 15, isgn = -1;
        double scale = 1;
        std::vector<double> x(15 * 15);
        for (int j = 0; j < 15; ++j)
            for (int i = 0; i < 15; ++i) x[i + 15 * j] = -S(i, 15 + j);
        LAPACK_dtrsyl("N", "N", &isgn, &m, &m, S.a.data(), &n, &S.a[15 + 15 * 30], &n, x.data(), &m,
                      &scale, &info);
        const RMat T = real_from_host(split.results[0].get());
        for (int j = 0; j < 15; ++j)
            for (int i = 0; i < 15; ++i) EXPECT_EQ(T(i, 15 + j), x[i + 15 * j] / scale);
    }
}

}  // namespace
