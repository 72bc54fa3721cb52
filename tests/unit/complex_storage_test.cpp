// In-place and strided operations on interleaved complex storage. Every
// result is a copy or a sign flip, so every comparison is exact, down to the
// sign of zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>
#include <ostream>

#include "arrays/complex_storage.h"

namespace {

using velmar::conjugate_transpose_in_place;
using velmar::copy_conjugate;
using velmar::set_scaled_identity;
using velmar::widen_real_to_complex;

// No test assumes which sign bit this NaN carries. Expectations are written relative to it, as
// kNaN or -kNaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Marks storage that an operation must leave alone.
const double kUntouched = 12345.678;

// Same value and, for zeros and NaNs, the same sign bit.
bool identical(double x, double y) {
    // The byte comparison tells 0.0 from -0.0, which == would treat as equal. NaNs that differ in
    // their payload bits still match as long as their sign bits agree.
    return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y) &&
                                                  std::signbit(x) == std::signbit(y));
}

::testing::AssertionResult same_doubles(const std::vector<double>& got,
                                        const std::vector<double>& want) {
    // The loop below indexes want by the size of got, so the sizes must agree first.
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "size differs";
    for (std::size_t k = 0; k < got.size(); ++k) {
        if (!identical(got[k], want[k])) {
            // The sign bit is reported separately because streamed text need not show it for a
            // NaN.
            return ::testing::AssertionFailure()
                   << "double " << k << ": got " << got[k] << (std::signbit(got[k]) ? " (-)" : "")
                   << ", want " << want[k] << (std::signbit(want[k]) ? " (-)" : "");
        }
    }
    return ::testing::AssertionSuccess();
}

// One complex element and its expected conjugate. The cases are brace-initialised, so the field
// order matters.
struct ConjugateCase {
    // Also used as the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    double re, im;
    double want_re, want_im;
};

// Names the case in test listings.
void PrintTo(const ConjugateCase& c, std::ostream* os) { *os << c.name; }

class CopyConjugateValue : public ::testing::TestWithParam<ConjugateCase> {};

TEST_P(CopyConjugateValue, FlipsOnlyTheSignOfTheImaginaryPart) {
    const ConjugateCase& c = GetParam();
    const std::vector<double> x = {c.re, c.im};
    std::vector<double> y = {kUntouched, kUntouched};
    copy_conjugate(1, x.data(), 1, y.data(), 1);
    EXPECT_TRUE(same_doubles(y, {c.want_re, c.want_im}));
}

// Negating by subtracting from zero would fail here: 0.0 - 0.0 gives 0.0, while the positive zero
// case wants -0.0.
INSTANTIATE_TEST_SUITE_P(
    Values, CopyConjugateValue,
    ::testing::Values(ConjugateCase{"ordinary", 1, 2, 1, -2},
                      ConjugateCase{"positive_zero_becomes_negative", 5, 0.0, 5, -0.0},
                      ConjugateCase{"negative_zero_becomes_positive", -0.0, -0.0, -0.0, 0.0},
                      ConjugateCase{"infinite", kInf, -kInf, kInf, kInf},
                      ConjugateCase{"nan_sign_flips", kNaN, kNaN, kNaN, -kNaN}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CopyConjugate, StridedCopyWritesOnlyTheStridedPairs) {
    // x: 3 elements at increment 2; y: at increment 3.
    const std::vector<double> x = {1, 2, 90, 91, 3, -4, 92, 93, 5, 0.0};
    // The last of the three elements lands at pair 2 * 3 = 6, so seven pairs are needed.
    std::vector<double> y(2 * 7, kUntouched);
    copy_conjugate(3, x.data(), 2, y.data(), 3);
    std::vector<double> want(2 * 7, kUntouched);
    // Pairs 0, 3 and 6 of y start at doubles 0, 6 and 12. They receive pairs 0, 2 and 4 of x; the
    // values 90 to 93 lie in the skipped pairs and must not appear.
    want[0] = 1, want[1] = -2, want[6] = 3, want[7] = 4, want[12] = 5, want[13] = -0.0;
    EXPECT_TRUE(same_doubles(y, want));
}

TEST(CopyConjugate, InPlaceConjugatesEveryElement) {
    std::vector<double> x = {1, 2, -3, -4, 0.0, 0.0};
    copy_conjugate(3, x.data(), 1, x.data(), 1);
    EXPECT_TRUE(same_doubles(x, {1, -2, -3, 4, 0.0, -0.0}));
}

TEST(CopyConjugate, ZeroLengthCopiesNothing) {
    const std::vector<double> x = {1, 2};
    std::vector<double> y = {kUntouched, kUntouched};
    copy_conjugate(0, x.data(), 1, y.data(), 1);
    EXPECT_TRUE(same_doubles(y, {kUntouched, kUntouched}));
}

TEST(SetScaledIdentity, WritesAlphaOnTheDiagonalAndPositiveZerosElsewhere) {
    // The negative zero shows that alpha is copied and not added to a cleared entry, since 0.0 +
    // -0.0 is 0.0.
    const double alpha[2] = {-0.0, 2.5};
    for (unsigned n : {1u, 2u, 3u, 6u}) {
        SCOPED_TRACE(n);
        // Garbage, NaNs and negative zeros beforehand: nothing may survive.
        std::vector<double> a(2 * n * n + 2, -0.0);
        // An odd step puts NaNs in both real (even) and imaginary (odd) slots once n is above 1.
        for (std::size_t k = 0; k < 2 * n * n; k += 3) a[k] = kNaN;
        // One extra pair after the matrix catches writes past its end.
        a[2 * n * n] = kUntouched;
        a[2 * n * n + 1] = kUntouched;
        set_scaled_identity(n, alpha, a.data());
        std::vector<double> want(2 * n * n + 2, 0.0);
        for (unsigned d = 0; d < n; ++d) {
            want[2 * (d + d * n)] = alpha[0];
            want[2 * (d + d * n) + 1] = alpha[1];
        }
        want[2 * n * n] = kUntouched;
        want[2 * n * n + 1] = kUntouched;
        EXPECT_TRUE(same_doubles(a, want));
    }
}

TEST(SetScaledIdentity, ThreeByThreeHasAlphaAtPairsZeroFourEight) {
    const double alpha[2] = {7, -1};
    std::vector<double> a(18, kUntouched);
    set_scaled_identity(3, alpha, a.data());
    // The positions are literal, so this check does not rely on the d + d * n formula.
    for (int pair = 0; pair < 9; ++pair) {
        const bool diagonal = pair == 0 || pair == 4 || pair == 8;
        EXPECT_TRUE(identical(a[2 * pair], diagonal ? 7.0 : 0.0)) << pair;
        EXPECT_TRUE(identical(a[2 * pair + 1], diagonal ? -1.0 : 0.0)) << pair;
    }
}

TEST(SetScaledIdentity, OrderZeroWritesNothing) {
    const double alpha[2] = {1, 1};
    std::vector<double> a = {kUntouched, kUntouched};
    set_scaled_identity(0, alpha, a.data());
    EXPECT_TRUE(same_doubles(a, {kUntouched, kUntouched}));
}

TEST(SetScaledIdentity, AlphaInsideTheDestinationIsReadBeforeItIsOverwritten) {
    // alpha is pair 1 of the destination, which becomes an off-diagonal zero.
    std::vector<double> a(8, kUntouched);
    a[2] = 3;
    a[3] = 4;
    // If alpha were read again after pair 1 is cleared, the last diagonal entry, pair 3, would
    // become zero instead of (3, 4).
    set_scaled_identity(2, a.data() + 2, a.data());
    EXPECT_TRUE(same_doubles(a, {3, 4, 0.0, 0.0, 0.0, 0.0, 3, 4}));
}

TEST(ConjugateTransposeInPlace, TwoByTwo) {
    // (0,0) = p, (1,0) = q, (0,1) = r, (1,1) = s.
    std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 0.0};
    conjugate_transpose_in_place(2, a.data());
    // Storage is column by column, so q at pair 1 and r at pair 2 trade places and are conjugated.
    // Diagonal entries stay put, but their imaginary signs still flip, turning 0.0 into -0.0.
    EXPECT_TRUE(same_doubles(a, {1, -2, 5, -6, 3, -4, 7, -0.0}));
}

TEST(ConjugateTransposeInPlace, MatchesTheDefinitionForSeveralOrders) {
    for (int n : {0, 1, 3, 7, 16}) {
        SCOPED_TRACE(n);
        const std::size_t count = static_cast<std::size_t>(n) * n;
        std::vector<double> a(2 * count + 2);
        // Multiples of 5 place zeros in real and imaginary slots alike, which exercises the sign
        // of zero. The other values are exact multiples of 0.25.
        for (std::size_t k = 0; k < 2 * count; ++k) a[k] = (k % 5 == 0) ? 0.0 : 0.25 * k - 3;
        a[2 * count] = kUntouched;
        a[2 * count + 1] = kUntouched;
        // Starting from a copy carries the guard pair over. The loops read from a, so the in-place
        // call must come after them.
        std::vector<double> want = a;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                // For n = 3, i = 2, j = 1, the target is double 2 * (2 + 3) = 10 and the source is
                // double 2 * (1 + 6) = 14.
                const std::size_t to = 2 * (static_cast<std::size_t>(i) + j * n);
                const std::size_t from = 2 * (static_cast<std::size_t>(j) + i * n);
                want[to] = a[from];
                want[to + 1] = -a[from + 1];
            }
        }
        conjugate_transpose_in_place(n, a.data());
        EXPECT_TRUE(same_doubles(a, want));
    }
}

TEST(WidenRealToComplex, SpreadsRealValuesIntoPairsFromTheBack) {
    // Here n counts real values, and for positive n the buffer must hold 2 * n doubles.
    struct Case {
        int n;
        std::vector<double> before;
        std::vector<double> after;
    };
    // Working forwards would lose data: writing the first pair puts 0.0 in double 1, where the
    // second real value still waits. Zero and negative counts must leave the buffer alone.
    const std::vector<Case> cases = {
        {3, {1, 2, 3, kUntouched, kUntouched, kUntouched}, {1, 0.0, 2, 0.0, 3, 0.0}},
        {1, {-0.0, kUntouched}, {-0.0, 0.0}},
        {2, {kNaN, -kInf, -1, -1}, {kNaN, 0.0, -kInf, 0.0}},
        {0, {kUntouched, kUntouched}, {kUntouched, kUntouched}},
        {-2, {kUntouched, kUntouched}, {kUntouched, kUntouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<double> x = c.before;
        widen_real_to_complex(x.data(), c.n);
        EXPECT_TRUE(same_doubles(x, c.after));
    }
}

}  // namespace
