// The command's matrix readers and writer: what each format reads as, the
// line named for each kind of malformed input, and exact round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cli/matrix_io.h"

namespace {

using velmar_cli::ParsedMatrix;
using velmar_cli::ParseError;

struct Accepted {
    const char* name;
    const char* text;
    int rows;
    int cols;
    std::vector<double> re;  // column-major
    std::vector<double> im;  // empty for a real result
};

class ReadsAs : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReadsAs, ExactEntriesInColumnMajorOrder) {
    const Accepted& c = GetParam();
    ParsedMatrix m;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(c.text, m, e)) << "line " << e.line << ": " << e.message;
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.cols);
    EXPECT_EQ(m.is_complex, !c.im.empty());
    EXPECT_EQ(m.re, c.re);
    EXPECT_EQ(m.im, c.im);
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Formats, ReadsAs,
    ::testing::Values(
        Accepted{"table", "1 2\n3 4\n", 2, 2, {1, 3, 2, 4}, {}},
        Accepted{"table_save_ascii",
                 " 1.00000000e+00 -2.50000000e-01\n 0.00000000e+00  4.00000000e+00\n", 2, 2,
                 {1, 0, -0.25, 4}, {}},
        Accepted{"table_tabs_crlf_comments_blank_lines",
                 "# written by hand\r\n1\t2\t3\r\n\r\n% more\r\n4 5 6\r\n", 2, 3,
                 {1, 4, 2, 5, 3, 6}, {}},
        Accepted{"table_no_final_newline", "7 8", 1, 2, {7, 8}, {}},
        Accepted{"table_complex_forms", "1+2i 3-0.5j -2i\n4 i -i\n1e-3+1E+2i 2.5e+1i -1-1i\n",
                 3, 3, {1, 4, 0.001, 3, 0, 0, 0, 0, -1}, {2, 0, 100, -0.5, 1, 25, -2, -1, -1}},
        Accepted{"mm_real", "%%MatrixMarket matrix array real general\n% comment\n2 2\n1\n2\n3\n4\n",
                 2, 2, {1, 2, 3, 4}, {}},
        Accepted{"mm_integer_non_square", "%%MatrixMarket matrix array integer general\n1 3\n5\n6\n7\n",
                 1, 3, {5, 6, 7}, {}},
        Accepted{"mm_complex", "%%MatrixMarket matrix array complex general\n2 1\n1 -1\n0.5 2\n",
                 2, 1, {1, 0.5}, {-1, 2}},
        Accepted{"mm_symmetric", "%%MatrixMarket matrix array real symmetric\n2 2\n1\n2\n3\n", 2,
                 2, {1, 2, 2, 3}, {}},
        Accepted{"mm_skew_symmetric",
                 "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n2\n3\n", 3, 3,
                 {0, 1, 2, -1, 0, 3, -2, -3, 0}, {}},
        Accepted{"mm_hermitian", "%%MatrixMarket matrix array complex hermitian\n2 2\n1 0\n2 3\n4 0\n",
                 2, 2, {1, 2, 2, 4}, {0, 3, -3, 0}},
        Accepted{"mm_case_and_leading_blank_line",
                 "\n%%MatrixMarket MATRIX Array REAL General\n1 1\n-0.0\n", 1, 1, {-0.0}, {}},
        Accepted{"mm_empty", "%%MatrixMarket matrix array real general\n0 0\n", 0, 0, {}, {}}),
    [](const ::testing::TestParamInfo<Accepted>& p) { return std::string(p.param.name); });

// Non-finite entries are read as such, so that the module reports them.
TEST(ReadsAsNonFinite, NaNAndInfinityAreKept) {
    ParsedMatrix m;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix("NaN -Inf\n", m, e));
    EXPECT_TRUE(std::isnan(m.re[0]));
    EXPECT_EQ(m.re[1], -kInf);
}

struct Refused {
    const char* name;
    const char* text;
    int line;
    const char* words;  // part of the message
};

class Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Refuses, NamesTheLine) {
    const Refused& c = GetParam();
    ParsedMatrix m;
    m.rows = 9;  // a refused text leaves the output empty
    ParseError e;
    EXPECT_FALSE(velmar_cli::parse_matrix(c.text, m, e));
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_NE(e.message.find(c.words), std::string::npos) << e.message;
    EXPECT_EQ(m.rows, 0);
    EXPECT_TRUE(m.re.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, Refuses,
    ::testing::Values(
        Refused{"table_ragged_row", "1 2 3\n4 5\n", 2, "this row has 2 entries, but line 1 has 3"},
        Refused{"table_long_row_after_comment", "# c\n1 2\n3 4 5\n", 3, "line 2 has 2"},
        Refused{"table_stray_text", "1 2\n3 four\n", 2, "not a number: \"four\""},
        Refused{"table_comma", "1, 2\n", 1, "not a number: \"1,\""},
        Refused{"table_hex", "0x10\n", 1, "not a number"},
        Refused{"table_double_sign", "1 --2\n", 1, "not a number"},
        Refused{"table_half_exponent", "1e\n", 1, "not a number"},
        Refused{"table_bad_complex", "1+i+i\n", 1, "not a number"},
        Refused{"table_parenthesized_complex", "(1,2)\n", 1, "not a number"},
        Refused{"table_overflow", "1 1e999\n", 1, "out of the range of doubles"},
        Refused{"table_nothing", "\n  \n# only a comment\n", 0, "no matrix entries"},
        Refused{"mm_truncated", "%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n", 6,
                "ends after 3 of 4 entries"},
        Refused{"mm_extra_entry", "%%MatrixMarket matrix array real general\n1 2\n1\n2\n3\n", 5,
                "more entries than the declared size 1x2"},
        Refused{"mm_two_per_line", "%%MatrixMarket matrix array real general\n2 1\n1 2\n", 3,
                "one entry per line"},
        Refused{"mm_complex_missing_part", "%%MatrixMarket matrix array complex general\n1 1\n1\n", 3,
                "two numbers"},
        Refused{"mm_stray_text", "%%MatrixMarket matrix array real general\n1 1\nabc\n", 3,
                "not a number: \"abc\""},
        Refused{"mm_table_style_complex", "%%MatrixMarket matrix array real general\n1 1\n1+2i\n",
                3, "not a number"},
        Refused{"mm_bad_size_line", "%%MatrixMarket matrix array real general\n2 x\n", 2,
                "size line"},
        Refused{"mm_negative_size", "%%MatrixMarket matrix array real general\n-1 1\n", 2,
                "size line"},
        Refused{"mm_size_beyond_int", "%%MatrixMarket matrix array real general\n1 99999999999\n",
                2, "size line"},
        Refused{"mm_missing_size", "%%MatrixMarket matrix array real general\n% only\n", 2,
                "size line is missing"},
        Refused{"mm_absurd_size", "%%MatrixMarket matrix array real general\n2000000000 2000000000\n1\n",
                2, "needs more entries than the input holds"},
        Refused{"mm_coordinate", "%%MatrixMarket matrix coordinate real general\n1 1 1\n1 1 5\n", 1,
                "coordinate"},
        Refused{"mm_pattern", "%%MatrixMarket matrix array pattern general\n1 1\n", 1, "field"},
        Refused{"mm_hermitian_real", "%%MatrixMarket matrix array real hermitian\n1 1\n1\n", 1,
                "symmetry"},
        Refused{"mm_symmetric_not_square", "%%MatrixMarket matrix array real symmetric\n2 3\n", 2,
                "square"},
        Refused{"mm_short_banner", "%%MatrixMarket matrix array\n1 1\n1\n", 1, "banner"},
        Refused{"mm_banner_after_blank_line", "\n\n%%MatrixMarket matrix array real general\n1 1\n",
                5, "ends after 0 of 1 entries"}),
    [](const ::testing::TestParamInfo<Refused>& p) { return std::string(p.param.name); });

// A declared size the text cannot hold is refused before storage is made
// for it, whatever the text: this would otherwise ask for 32 exabytes.
TEST(Refuses, HugeDeclaredComplexSizeWithoutAllocating) {
    ParsedMatrix m;
    ParseError e;
    EXPECT_FALSE(velmar_cli::parse_matrix(
        "%%MatrixMarket matrix array complex general\n2147483647 2147483647\n1 2\n", m, e));
    EXPECT_EQ(e.line, 2);
}

TEST(ParseNumber, AcceptsDecimalSyntaxOnly) {
    double x = 0.0;
    EXPECT_TRUE(velmar_cli::parse_number("+1.5e-3", x));
    EXPECT_EQ(x, 1.5e-3);
    EXPECT_TRUE(velmar_cli::parse_number("1e-400", x));  // underflow reads as zero
    EXPECT_EQ(x, 0.0);
    for (const char* bad : {"", "+", ".", "1.5x", " 1", "0x1p3", "1e999", "1,5"}) {
        EXPECT_FALSE(velmar_cli::parse_number(bad, x)) << bad;
    }
}

// What the writer prints reads back as exactly the same doubles, signed
// zeros and subnormals included.
TEST(WriteMatrixMarket, RoundTripsExactly) {
    ParsedMatrix m;
    m.rows = 2;
    m.cols = 3;
    m.is_complex = true;
    m.re = {0.1, -0.0, 1.0 / 3.0, std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::max(), -2.5e-300};
    m.im = {1e308, 7.0, -0.0, 123456789.123456789, std::numeric_limits<double>::min(), 0.0};
    std::ostringstream os;
    velmar_cli::write_matrix_market(os, m);
    ParsedMatrix back;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(os.str(), back, e)) << e.message;
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.cols, 3);
    ASSERT_TRUE(back.is_complex);
    EXPECT_EQ(back.re, m.re);
    EXPECT_EQ(back.im, m.im);
    EXPECT_TRUE(std::signbit(back.re[1]));
    EXPECT_TRUE(std::signbit(back.im[2]));
}

TEST(FormatExact, ShortestDigitsAndNonFiniteNames) {
    EXPECT_EQ(velmar_cli::format_exact(0.1), "0.1");
    EXPECT_EQ(velmar_cli::format_exact(67108864.0), "67108864");
    EXPECT_EQ(velmar_cli::format_exact(-kInf), "-Inf");
    EXPECT_EQ(velmar_cli::format_exact(std::nan("")), "NaN");
}

}  // namespace
