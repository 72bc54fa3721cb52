// Structure predicates on plain real blocks and interleaved complex
// matrices.
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <string>
#include <vector>
#include <ostream>

#include "arrays/raw_predicates.h"

namespace {

using velmar::is_twisted_bidiagonal_pair;
using velmar::is_upper_hessenberg_interleaved;
using velmar::is_zero_block;

using cplx = std::complex<double>;
// NaN compares unequal to zero, so it plays two parts below: in a spot the predicate must not read
// or must not judge it would spoil a true answer, and in a spot that is judged it counts as
// nonzero.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The block is column-major with stride lda: entry (i, j) sits at a[i + j * lda]. In
// last_entry_of_strided_block, m = n = 2 and lda = 3, so indices 0, 1, 3 and 4 belong to the
// block. The 9s at 2 and 5 are padding, and the 1e-300 at index 4 alone makes the answer false.
struct ZeroBlockCase {
    const char* name;
    // A count of zero or below describes an empty block, which is expected to be zero whatever the
    // data holds. The NaN in those cases would turn the answer false if it were read.
    int m, n, lda;
    std::vector<double> a;
    bool want;
};

// Names the case in test listings.
void PrintTo(const ZeroBlockCase& c, std::ostream* os) { *os << c.name; }

class ZeroBlock : public ::testing::TestWithParam<ZeroBlockCase> {};

TEST_P(ZeroBlock, Decides) {
    const ZeroBlockCase& c = GetParam();
    EXPECT_EQ(is_zero_block(c.m, c.n, c.a.data(), c.lda), c.want);
}

// The last argument turns each case's name into the test's suffix. GoogleTest accepts only
// letters, digits and underscores there and needs the names to be unique within the suite, so a
// new case must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroBlock,
    ::testing::Values(
        ZeroBlockCase{"no_rows", 0, 3, 1, {kNaN}, true},
        ZeroBlockCase{"no_columns", 3, 0, 3, {kNaN}, true},
        ZeroBlockCase{"negative_counts", -1, -4, 1, {kNaN}, true},
        ZeroBlockCase{"signed_zeros", 2, 2, 2, {0.0, -0.0, -0.0, 0.0}, true},
        ZeroBlockCase{"nan_is_not_zero", 2, 2, 2, {0.0, 0.0, 0.0, kNaN}, false},
        ZeroBlockCase{"infinity", 1, 1, 1, {-kInf}, false},
        ZeroBlockCase{"denormal", 2, 1, 2, {0.0, 4.9e-324}, false},
        // lda 3, m 2: row 2 of each column is padding and never read.
        ZeroBlockCase{"padding_rows_ignored", 2, 2, 3, {0.0, 0.0, kNaN, -0.0, 0.0, 7}, true},
        ZeroBlockCase{"last_entry_of_strided_block", 2, 2, 3, {0.0, 0.0, 9, 0.0, 1e-300, 9},
                      false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// An n x n interleaved complex matrix with the given entries; all others 0.
struct Entry {
    int i, j;
    cplx value;
};
// Entry (i, j) takes two neighbouring doubles, real part first, in column-major order. For n = 3
// the entry (2, 0) lands at indices 4 and 5. If a position is listed twice, the later entry wins.
std::vector<double> interleaved(int n, const std::vector<Entry>& entries) {
    // The two extra doubles keep the vector nonempty for n = 0, so data() still points at real
    // storage.
    std::vector<double> a(2 * static_cast<std::size_t>(n) * n + 2, 0.0);
    for (const Entry& e : entries) {
        a[2 * (e.i + e.j * n)] = e.value.real();
        a[2 * (e.i + e.j * n) + 1] = e.value.imag();
    }
    return a;
}

// The entries that must vanish are those with i >= j + 2. Several cases set just one part of one
// such entry, so a check that skipped the real or the imaginary half would fail.
TEST(UpperHessenbergInterleaved, ZeroBelowTheSubdiagonalInBothParts) {
    struct Case {
        const char* name;
        int n;
        std::vector<Entry> entries;
        bool want;
    };
    // For order 5 the last column with an entry to check is 2, and its only one is (4, 2). With
    // the real part 0 at index 28 and 1e-300 at index 29, a loop ending one column, row or double
    // early would miss it.
    const std::vector<Case> cases = {
        {"imaginary_part_below_subdiagonal", 3, {{2, 0, {0, 1}}}, false},
        {"real_part_below_subdiagonal", 3, {{2, 0, {-2, 0}}}, false},
        {"subdiagonal_and_above_are_free", 3,
         {{1, 0, {1, 1}}, {2, 1, {kNaN, 0}}, {0, 2, {kInf, kInf}}}, true},
        {"signed_zeros_below", 4, {{2, 0, {-0.0, -0.0}}, {3, 1, {-0.0, 0.0}}}, true},
        {"nan_below", 4, {{3, 0, {0.0, kNaN}}}, false},
        {"last_row_of_next_to_last_admissible_column", 5, {{4, 2, {0, 1e-300}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary vector lives until the end of the full expression, so the pointer stays
        // valid throughout the call.
        EXPECT_EQ(is_upper_hessenberg_interleaved(c.n, interleaved(c.n, c.entries).data()),
                  c.want);
    }
}

// An entry with i >= j + 2 first exists at order 3. Smaller and negative orders must therefore
// answer true before touching the pointer, which is null here.
TEST(UpperHessenbergInterleaved, OrdersUpToTwoReadNothing) {
    for (int n : {-1, 0, 1, 2}) {
        EXPECT_TRUE(is_upper_hessenberg_interleaved(n, nullptr)) << n;
    }
}

// The cases put the twist r at the first column k whose subdiagonal entry (k + 1, k) is nonzero,
// or at n - 1 if there is none; n = 0 gives 0. A true answer needs b nonzero at r alone, a nonzero
// diagonal everywhere but at r, nonzero superdiagonals in columns 1 to r and nonzero subdiagonals
// from column r on. Other entries above the diagonal must be zero, except in row r to the right of
// the twist. In n4_r2_twisted, (3, 2) sets r = 2, while the 9s at (2, 3) and (3, 0) do not matter.
struct TwistCase {
    const char* name;
    int n;
    std::vector<Entry> a;
    std::vector<cplx> b;
    // Expected also when want is false: the twist must be reported for rejected pairs too.
    int want_r;
    bool want;
};

void PrintTo(const TwistCase& c, std::ostream* os) { *os << c.name; }

class TwistedBidiagonal : public ::testing::TestWithParam<TwistCase> {};

TEST_P(TwistedBidiagonal, ReportsTheTwistAndDecides) {
    const TwistCase& c = GetParam();
    const std::vector<double> a = interleaved(c.n, c.a);
    // b gets the same real-then-imaginary layout as the matrix, and the same two spare doubles so
    // that n = 0 passes a usable pointer.
    std::vector<double> b(2 * c.b.size() + 2, 0.0);
    for (std::size_t k = 0; k < c.b.size(); ++k) {
        b[2 * k] = c.b[k].real();
        b[2 * k + 1] = c.b[k].imag();
    }
    // No case expects -99, so a predicate that returns without storing r fails the second check.
    int r = -99;
    EXPECT_EQ(is_twisted_bidiagonal_pair(c.n, a.data(), b.data(), &r), c.want);
    EXPECT_EQ(r, c.want_r);
}

const cplx one{1, 0};
// Purely imaginary, so a test for nonzero that looked at the real part alone would take it for
// zero.
const cplx i1{0, 1};
// It must behave as zero in both directions: accepted in n2_r0_top_row_free, where b has to
// vanish, and refused in n1_b_signed_zero, where b has to be nonzero. A comparison of bit patterns
// would get both wrong.
const cplx nz{-0.0, 0.0};  // a zero with a negative sign

INSTANTIATE_TEST_SUITE_P(
    Cases, TwistedBidiagonal,
    ::testing::Values(
        TwistCase{"n0_empty", 0, {}, {}, 0, true},
        TwistCase{"n1_b_nonzero", 1, {}, {i1}, 0, true},
        TwistCase{"n1_a_free", 1, {{0, 0, {kNaN, kNaN}}}, {one}, 0, true},
        TwistCase{"n1_b_signed_zero", 1, {{0, 0, one}}, {nz}, 0, false},
        TwistCase{"n1_b_nan_counts_as_nonzero", 1, {}, {{kNaN, 0}}, 0, true},
        TwistCase{"n2_no_subdiagonal_gives_r1", 2, {{0, 0, one}, {1, 1, one}, {0, 1, one}},
                  {one, 0}, 1, false},
        TwistCase{"n2_r0_top_row_free", 2,
                  {{1, 0, one}, {1, 1, i1}, {0, 0, {kNaN, 0}}, {0, 1, 5}}, {one, nz}, 0, true},
        TwistCase{"n2_r0_trailing_diagonal_zero", 2, {{1, 0, one}}, {one, 0}, 0, false},
        TwistCase{"n2_r0_b_outside_twist", 2, {{1, 0, one}, {1, 1, one}}, {one, i1}, 0, false},
        TwistCase{"n2_r0_b_at_twist_zero", 2, {{1, 0, one}, {1, 1, one}}, {0, one}, 0, false},
        TwistCase{"n3_r2_leading_chain", 3,
                  {{0, 0, one}, {1, 1, i1}, {0, 1, 2}, {1, 2, 3}, {2, 2, {kNaN, 0}}},
                  {0, 0, {0, 4}}, 2, true},
        TwistCase{"n3_r2_corner_above_superdiagonal", 3,
                  {{0, 0, one}, {1, 1, one}, {0, 1, one}, {1, 2, one}, {0, 2, {0, 1e-300}}},
                  {0, 0, one}, 2, false},
        TwistCase{"n3_r2_leading_diagonal_zero", 3,
                  {{0, 0, nz}, {1, 1, one}, {0, 1, one}, {1, 2, one}}, {0, 0, one}, 2, false},
        TwistCase{"n3_r2_superdiagonal_zero", 3, {{0, 0, one}, {1, 1, one}, {1, 2, one}},
                  {0, 0, one}, 2, false},
        TwistCase{"n3_r2_b_extra_entry", 3,
                  {{0, 0, one}, {1, 1, one}, {0, 1, one}, {1, 2, one}}, {one, 0, one}, 2, false},
        TwistCase{"n3_subdiagonal_at_1_gives_r1", 3,
                  {{0, 0, one}, {1, 1, one}, {2, 2, one}, {2, 1, one}, {0, 1, one}},
                  {0, one, 0}, 1, false},
        TwistCase{"n3_r0_top_row_free", 3,
                  {{1, 0, one}, {2, 1, one}, {1, 1, one}, {2, 2, one}, {0, 1, 7}, {0, 2, 8}},
                  {one, 0, 0}, 0, true},
        TwistCase{"n3_r0_above_diagonal_off_twist_row", 3,
                  {{1, 0, one}, {2, 1, one}, {1, 1, one}, {2, 2, one}, {1, 2, {kNaN, 0}}},
                  {one, 0, 0}, 0, false},
        TwistCase{"n3_r0_trailing_subdiagonal_zero", 3,
                  {{1, 0, one}, {1, 1, one}, {2, 2, one}, {2, 0, one}}, {one, 0, 0}, 0, false},
        TwistCase{"n3_r0_nan_where_nonzero_required", 3,
                  {{1, 0, {kNaN, 0}}, {2, 1, {0, kNaN}}, {1, 1, {kNaN, kNaN}}, {2, 2, one}},
                  {one, 0, 0}, 0, true},
        TwistCase{"n4_r2_twisted", 4,
                  {{0, 0, one}, {1, 1, one}, {0, 1, one}, {1, 2, one}, {3, 2, one},
                   {3, 3, i1}, {2, 3, 9}, {3, 0, 9}},
                  {0, 0, one, 0}, 2, true},
        TwistCase{"n4_r2_trailing_column_off_twist_row", 4,
                  {{0, 0, one}, {1, 1, one}, {0, 1, one}, {1, 2, one}, {3, 2, one},
                   {3, 3, one}, {0, 3, one}},
                  {0, 0, one, 0}, 2, false},
        TwistCase{"n4_r3_no_subdiagonal", 4,
                  {{0, 0, one}, {1, 1, one}, {2, 2, one}, {0, 1, one}, {1, 2, one}, {2, 3, one}},
                  {0, 0, 0, one}, 3, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
