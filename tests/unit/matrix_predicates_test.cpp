// The host-array predicates and the split/interleaved conversions.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "arrays/matrix_predicates.h"
#include "gateway/complex_conversion.h"
#include "refhost/reference_host.h"

namespace {

using refhost::ArrayPtr;
using namespace velmar;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A 3x3 real array with one entry set.
ArrayPtr only(int i, int j, double value, int n = 3) {
    // Storage is column by column: entry (i, j) sits at i + j*n, so (2, 1) of a 3x3 array is
    // element 7. The other entries are +0.0, which leaves the given value alone to decide a
    // predicate.
    std::vector<double> v(static_cast<std::size_t>(n * n), 0.0);
    v[static_cast<std::size_t>(i + j * n)] = value;
    return refhost::make_real(n, n, v);
}

TEST(ScalarPredicates, NaNAndInfinity) {
    // Comparing with 1 pins the exact return value, not just that it is nonzero.
    EXPECT_EQ(is_nan(kNaN), 1);
    EXPECT_EQ(is_nan(-kNaN), 1);
    EXPECT_EQ(is_nan(kInf), 0);
    EXPECT_EQ(is_nan(0.0), 0);
    EXPECT_TRUE(is_inf(kInf));
    EXPECT_TRUE(is_inf(-kInf));
    EXPECT_FALSE(is_inf(kNaN));
    // The largest finite double must not be taken for an infinity.
    EXPECT_FALSE(is_inf(DBL_MAX));
    EXPECT_FALSE(is_inf(-0.0));
}

// One 2x2 array and the expected verdict; re holds four values, and im holds four or none.
struct FiniteCase {
    const char* name;
    std::vector<double> re;
    std::vector<double> im;  // empty: real array
    bool finite;
};

// Names the case in test listings.
void PrintTo(const FiniteCase& c, std::ostream* os) { *os << c.name; }

class AllFinite : public ::testing::TestWithParam<FiniteCase> {};

TEST_P(AllFinite, ScansRealAndImaginaryData) {
    const FiniteCase& c = GetParam();
    ArrayPtr a = c.im.empty() ? refhost::make_real(2, 2, c.re) : refhost::make_complex(2, 2, c.re, c.im);
    EXPECT_EQ(all_finite(a.get()), c.finite);
}

// The bad real values sit in the last and the first element, so a scan that misses either end
// fails. The rejected imaginary rows have finite real parts, so only a scan of the imaginary data
// can refuse them. Extreme but finite values, subnormals included, must pass.
const FiniteCase kFiniteCases[] = {
    {"Ordinary", {1, 2, 3, 4}, {}, true},
    {"LargestAndSubnormal", {DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, -0.0}, {}, true},
    {"NaNLast", {1, 2, 3, kNaN}, {}, false},
    {"NegativeInfinityFirst", {-kInf, 2, 3, 4}, {}, false},
    {"ImaginaryMinusInfinity", {1, 2, 3, 4}, {0, 0, -kInf, 0}, false},
    {"ImaginaryNaN", {1, 2, 3, 4}, {kNaN, 0, 0, 0}, false},
    {"ComplexFinite", {1, 2, 3, 4}, {DBL_MIN, 0, -1, 7}, true},
};

// The name becomes part of the test name, so within a table names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AllFinite, ::testing::ValuesIn(kFiniteCases),
                         [](const ::testing::TestParamInfo<FiniteCase>& p) { return std::string(p.param.name); });

TEST(AllFinite, EmptyArrayIsFinite) {
    // The temporary array lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_TRUE(all_finite(refhost::make_real(0, 0).get()));
    EXPECT_TRUE(all_finite(refhost::make_real(0, 5).get()));
}

TEST(AllFinite, ImaginaryDataIsScannedEvenWithoutTheComplexFlag) {
    ArrayPtr a = refhost::make_complex(1, 1, {1}, {kNaN});
    // The imaginary data stays attached while the flag is cleared, so the scan has to go by the
    // data and not by the flag.
    a->complex_flag = false;
    EXPECT_FALSE(all_finite(a.get()));
}

// Position and value of the single entry, with the expected answers. below0 and below1 say that no
// nonzero entry has i - j above 0 or 1; above0 and above1 say the same of j - i.
struct BandCase {
    const char* name;
    int i, j;
    double value;
    bool below0, below1, above0, above1;
};

// Names the case in test listings.
void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class BandPredicates : public ::testing::TestWithParam<BandCase> {};

// Each named predicate shares its expected value with the offset form it must agree with: upper
// triangular with offset 0 below, upper Hessenberg with offset 1 below, lower triangular with
// offset 0 above.
TEST_P(BandPredicates, OneNonzeroEntryInA3x3) {
    const BandCase& c = GetParam();
    ArrayPtr a = only(c.i, c.j, c.value);
    EXPECT_EQ(is_zero_below(a.get(), 0), c.below0);
    EXPECT_EQ(is_upper_triangular(a.get()), c.below0);
    EXPECT_EQ(is_zero_below(a.get(), 1), c.below1);
    EXPECT_EQ(is_upper_hessenberg(a.get()), c.below1);
    EXPECT_EQ(is_zero_above(a.get(), 0), c.above0);
    EXPECT_EQ(is_lower_triangular(a.get()), c.above0);
    EXPECT_EQ(is_zero_above(a.get(), 1), c.above1);
}

// Entry (2, 0) has i - j = 2 and breaks both lower checks, while (2, 1) has 1 and breaks only the
// one with offset 0. Negative zero counts as zero; NaN counts as nonzero, so it can't hide outside
// a band.
const BandCase kBandCases[] = {
    {"CornerBelow", 2, 0, 1.0, false, false, true, true},
    {"Subdiagonal", 2, 1, 1.0, false, true, true, true},
    {"Diagonal", 1, 1, 5.0, true, true, true, true},
    {"Superdiagonal", 0, 1, 1.0, true, true, false, true},
    {"CornerAbove", 0, 2, 1.0, true, true, false, false},
    {"NegativeZeroBelow", 2, 0, -0.0, true, true, true, true},
    {"NaNBelow", 2, 0, kNaN, false, false, true, true},
    {"NaNAbove", 0, 2, kNaN, true, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, BandPredicates, ::testing::ValuesIn(kBandCases),
                         [](const ::testing::TestParamInfo<BandCase>& p) { return std::string(p.param.name); });

TEST(BandPredicates, OffsetBeyondTheOrderReadsNothing) {
    // With every entry NaN, one entry taken into account is enough to give false. In a 3x3 array i
    // - j is at most 2, so offset 2 leaves nothing to test, while offset 1 still covers (2, 0).
    ArrayPtr full = refhost::make_real(3, 3, std::vector<double>(9, kNaN));
    EXPECT_TRUE(is_zero_below(full.get(), 2));
    EXPECT_TRUE(is_zero_above(full.get(), 7));
    EXPECT_FALSE(is_zero_below(full.get(), 1));
    EXPECT_TRUE(is_zero_below(refhost::make_real(0, 0).get(), 0));
    EXPECT_TRUE(is_quasi_triangular(refhost::make_real(0, 0).get(), nullptr));
}

TEST(BandPredicates, ImaginaryDataCountsBelowTheBand) {
    // Element 2 is entry (2, 0). Its real part is zero and its imaginary part is 1e-300, so the
    // test is against exact zero, without a tolerance.
    ArrayPtr a = refhost::make_complex(3, 3, std::vector<double>(9, 0.0), {0, 0, 1e-300, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(is_zero_below(a.get(), 1));
    EXPECT_TRUE(is_zero_above(a.get(), 0));
}

TEST(BandPredicates, ScansStopAtTheLastColumnOfANarrowArray) {
    // 4 rows, 1 column: only column 0 exists.
    ArrayPtr a = refhost::make_real(4, 1, {1, 0, 0, 0});
    // With more rows than columns, a loop bounded by the row count would run past the data.
    EXPECT_TRUE(is_zero_below(a.get(), 0));
    EXPECT_TRUE(is_zero_above(a.get(), 0));
    // The 2 is entry (3, 0), three below the diagonal and so outside offset 1.
    EXPECT_FALSE(is_zero_below(refhost::make_real(4, 1, {1, 0, 0, 2}).get(), 1));
}

// A real matrix of order n, with n*n values column by column. The subdiagonal entries are elements
// 1 and 5 at order 3, and 1, 6 and 11 at order 4.
struct QuasiCase {
    const char* name;
    int n;
    std::vector<double> re;
    bool expected;
};

// Names the case in test listings.
void PrintTo(const QuasiCase& c, std::ostream* os) { *os << c.name; }

class QuasiTriangular : public ::testing::TestWithParam<QuasiCase> {};

TEST_P(QuasiTriangular, RealStructure) {
    const QuasiCase& c = GetParam();
    EXPECT_EQ(is_quasi_triangular(refhost::make_real(c.n, c.n, c.re).get(), nullptr), c.expected);
}

// The rule is structural: nothing below the first subdiagonal and no two neighbouring subdiagonal
// entries nonzero. TwoBlocks has 2, 0, 8 there and passes; TwoConsecutiveSubdiagonals has 2, 5 and
// fails. The eigenvalues of a block don't matter: [1 3; 7 4] has real ones, since 3*3 + 4*21 = 93
// is positive, and is still accepted.
const QuasiCase kQuasiCases[] = {
    {"AnyOrderTwo", 2, {1, 7, 3, 4}, true},
    {"TwoConsecutiveSubdiagonals", 3, {1, 2, 0, 3, 4, 5, 6, 7, 8}, false},
    {"BlockAtTop", 3, {1, 2, 0, 3, 4, 0, 6, 7, 8}, true},
    {"BlockAtBottom", 3, {1, 0, 0, 3, 4, 5, 6, 7, 8}, true},
    {"EntryTwoBelowTheDiagonal", 3, {1, 0, 9, 3, 4, 0, 6, 7, 8}, false},
    {"TwoBlocks", 4, {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 7, 8, 9, 1, 2, 3}, true},
    {"NegativeZeroSubdiagonals", 3, {1, -0.0, 0, 3, 4, -0.0, 6, 7, 8}, true},
    {"NaNSubdiagonalsInARow", 3, {1, kNaN, 0, 3, 4, kNaN, 6, 7, 8}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, QuasiTriangular, ::testing::ValuesIn(kQuasiCases),
                         [](const ::testing::TestParamInfo<QuasiCase>& p) { return std::string(p.param.name); });

TEST(QuasiTriangular, ComplexMustBeUpperTriangular) {
    // Element 1 is the subdiagonal entry. Its imaginary 1e-300 is enough to refuse an order 2
    // matrix that the real rule would accept.
    ArrayPtr tiny = refhost::make_complex(2, 2, {1, 0, 2, 3}, {0, 1e-300, 0, 0});
    EXPECT_FALSE(is_quasi_triangular(tiny.get(), nullptr));
    ArrayPtr upper = refhost::make_complex(2, 2, {1, 0, 2, 3}, {4, 0, 5, 6});
    EXPECT_TRUE(is_quasi_triangular(upper.get(), nullptr));
    // The flag without imaginary data: the real 2x2 rule applies.
    EXPECT_TRUE(is_quasi_triangular(refhost::make_flagged_real(2, 2, {1, 2, 3, 4}).get(), nullptr));
}

TEST(QuasiTriangular, DescriptorMustBeUpperTriangularOfTheSameOrder) {
    // A itself has a nonzero subdiagonal, which is allowed for the first matrix but not for the
    // second. The descriptors below fail in turn for a real subdiagonal entry, an imaginary one
    // and a different order.
    ArrayPtr A = refhost::make_real(2, 2, {1, 2, 3, 4});
    EXPECT_TRUE(is_quasi_triangular(A.get(), refhost::make_real(2, 2, {1, 0, 3, 4}).get()));
    EXPECT_FALSE(is_quasi_triangular(A.get(), refhost::make_real(2, 2, {1, 5, 3, 4}).get()));
    EXPECT_FALSE(is_quasi_triangular(
        A.get(), refhost::make_complex(2, 2, {1, 0, 3, 4}, {0, 1, 0, 0}).get()));
    EXPECT_FALSE(is_quasi_triangular(A.get(), refhost::make_real(1, 1, {1}).get()));
}

// ---- Split <-> interleaved ----------------------------------------------------------

TEST(ComplexConversion, RealArrayIntoALargerLeadingDimensionAndBack) {
    ArrayPtr a = refhost::make_real(2, 2, {1, 2, 3, 4});
    std::vector<double> seen;
    refhost::Outcome out = refhost::invoke([&](hxArray** slots) {
        // Leading dimension 3 and 2 columns give 6 complex values, or 12 doubles. Column 1 starts
        // at double 6, and the unused third row of each column must be zero.
        double* buffer = interleave_complex(a.get(), 3, 2);
        // The copy is taken before the buffer is freed because the comparison runs after the call
        // has ended.
        seen.assign(buffer, buffer + 12);
        slots[0] = deinterleave_complex(buffer, 3, 2, 2);
        hxFree(buffer);
    });
    ASSERT_FALSE(out.failed);
    EXPECT_FALSE(out.leaked());
    EXPECT_EQ(seen, (std::vector<double>{1, 0, 2, 0, 0, 0, 3, 0, 4, 0, 0, 0}));
    const hxArray* back = out.results[0].get();
    // The result keeps its imaginary part and complex flag even though that part is all zero; it
    // isn't reduced to a real array.
    ASSERT_NE(back->imag_data, nullptr);
    EXPECT_TRUE(back->complex_flag);
    const double* re = static_cast<const double*>(back->real_data);
    const double* im = static_cast<const double*>(back->imag_data);
    EXPECT_EQ(std::vector<double>(re, re + 4), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<double>(im, im + 4), (std::vector<double>{0, 0, 0, 0}));
    // Needed besides the comparison above, where -0.0 would equal 0.0.
    EXPECT_FALSE(std::signbit(im[0]));
}

TEST(ComplexConversion, ExtraColumnsStayZeroAndValuesRoundTripExactly) {
    const std::vector<double> re = {1.5, -0.0, DBL_TRUE_MIN, 3};
    const std::vector<double> im = {-2, 5e-300, 0, -0.0};
    ArrayPtr a = refhost::make_complex(2, 2, re, im);
    std::vector<double> seen;
    refhost::Outcome out = refhost::invoke([&](hxArray** slots) {
        // Two rows by four columns make 16 doubles. The array fills the first 8, and doubles 8 to
        // 15 are the two extra columns; the conversion back takes only the first two columns.
        double* buffer = interleave_complex(a.get(), 2, 4);
        seen.assign(buffer, buffer + 16);
        slots[0] = deinterleave_complex(buffer, 2, 2, 2);
        hxFree(buffer);
    });
    ASSERT_FALSE(out.failed);
    EXPECT_FALSE(out.leaked());
    for (std::size_t k = 8; k < 16; ++k) EXPECT_EQ(seen[k], 0.0);
    const hxArray* back = out.results[0].get();
    // Comparing bytes tells -0.0 from 0.0, which == would not, and shows that subnormals survive
    // both conversions unchanged.
    EXPECT_EQ(std::memcmp(back->real_data, re.data(), 4 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(back->imag_data, im.data(), 4 * sizeof(double)), 0);
}

}  // namespace
