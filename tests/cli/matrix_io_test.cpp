// The command's matrix readers and writer: what each format reads as, the
// line named for each kind of malformed input, the bounds on a line, and
// exact round trips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cli/matrix_io.h"
#include "cli/text_input.h"

namespace {

using velmar_cli::ParsedMatrix;
using velmar_cli::ParseError;

// One well-formed text and the matrix it must read as. The instantiation below also uses name as
// the test's name, so it has to be unique and made of letters, digits and underscores.
struct Accepted {
    const char* name;
    std::string text;
    int rows;
    int cols;
    // Entry (i, j), counted from zero, sits at i + j * rows. The 2x3 table "1 2 3" over "4 5 6" is
    // therefore listed as 1, 4, 2, 5, 3, 6.
    std::vector<double> re;  // column-major
    // The test derives the expected is_complex from whether this is empty, so an empty complex
    // matrix cannot be stated as a case here. EmptyComplexMatricesStayComplex covers those shapes.
    std::vector<double> im;  // empty for a real result
};

// GoogleTest finds this overload through the namespace of Accepted and prints the case's name in
// its reports. Without it the parameter would be shown as the raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class ReadsAs : public ::testing::TestWithParam<Accepted> {};

// Entries are compared with ==, without a tolerance, so a value that is off in its last bit fails.
// Under == a -0.0 equals 0.0 and NaN differs from itself, which is why the sign of zero is checked
// with signbit in RoundTripsExactly and NaN has a test of its own.
TEST_P(ReadsAs, ExactEntriesInColumnMajorOrder) {
    const Accepted& c = GetParam();
    ParsedMatrix m;
    ParseError e;
    // A refused text stops the test here and prints the parser's line and message, rather than a
    // series of mismatches on a matrix that was not read.
    ASSERT_TRUE(velmar_cli::parse_matrix(c.text, m, e)) << "line " << e.line << ": " << e.message;
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.cols);
    EXPECT_EQ(m.is_complex, !c.im.empty());
    EXPECT_EQ(m.re, c.re);
    EXPECT_EQ(m.im, c.im);
}

const double kInf = std::numeric_limits<double>::infinity();
// The UTF-8 byte order mark. The cases wrap it in std::string because two character arrays cannot
// be joined with +.
const char kBom[] = "\xEF\xBB\xBF";

// Symmetric kinds store one triangle and the reader fills the other. The skew-symmetric array 1,
// 2, 3 holds (2,1), (3,1) and (3,2); their mirrors get the opposite sign and the diagonal is zero,
// giving columns 0 1 2, -1 0 3 and -2 -3 0. Hermitian mirrors negate just the imaginary part.
// Coordinate entries may name either triangle: in the skew case "2 3 -1" also sets (3,2) to 1.
// Duplicates add up: -1.5 and 0.5 at (2,3) give -1.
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
        Accepted{"table_cr_only_line_ends", "1 2\r3 4\r\r5 6", 3, 2, {1, 3, 5, 2, 4, 6}, {}},
        Accepted{"table_byte_order_mark", std::string(kBom) + "1 2\n3 4\n", 2, 2, {1, 3, 2, 4}, {}},
        Accepted{"table_fortran_exponents", "1.0D+00 -2.5d-1\n0.5D1 1d0\n", 2, 2,
                 {1, 5, -0.25, 1}, {}},
        Accepted{"table_no_final_newline", "7 8", 1, 2, {7, 8}, {}},
        Accepted{"table_non_square_transposed", "1 2 3\n4 5 6\n", 2, 3, {1, 4, 2, 5, 3, 6}, {}},
        Accepted{"table_complex_forms",
                 "1+2i 3-0.5j -2i\n4 i -i\n1e-3+1E+2i 2.5e+1i -1d0-1D0i\n", 3, 3,
                 {1, 4, 0.001, 3, 0, 0, 0, 0, -1}, {2, 0, 100, -0.5, 1, 25, -2, -1, -1}},
        // Matrix Market banners are case-insensitive: before, this was read
        // as a table whose first line was a comment.
        Accepted{"mm_banner_in_any_case",
                 "%%matrixmarket MATRIX Coordinate real general\n2 2 1\n2 1 -3\n", 2, 2,
                 {0, -3, 0, 0}, {}},
        Accepted{"mm_real", "%%MatrixMarket matrix array real general\n% comment\n2 2\n1\n2\n3\n4\n",
                 2, 2, {1, 2, 3, 4}, {}},
        Accepted{"mm_bom_and_cr_line_ends",
                 std::string(kBom) + "%%MatrixMarket matrix array real general\r1 2\r1.5D0\r-2\r",
                 1, 2, {1.5, -2}, {}},
        Accepted{"mm_integer_non_square",
                 "%%MatrixMarket matrix array integer general\n1 3\n5\n-6\n9007199254740992\n", 1, 3,
                 {5, -6, 9007199254740992.0}, {}},
        Accepted{"mm_complex", "%%MatrixMarket matrix array complex general\n2 1\n1 -1\n0.5 2\n",
                 2, 1, {1, 0.5}, {-1, 2}},
        Accepted{"mm_symmetric",
                 "%%MatrixMarket matrix array real symmetric\n3 3\n1\n2\n3\n4\n5\n6\n", 3, 3,
                 {1, 2, 3, 2, 4, 5, 3, 5, 6}, {}},
        Accepted{"mm_skew_symmetric",
                 "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n2\n3\n", 3, 3,
                 {0, 1, 2, -1, 0, 3, -2, -3, 0}, {}},
        Accepted{"mm_hermitian",
                 "%%MatrixMarket matrix array complex hermitian\n3 3\n1 0\n2 3\n4 5\n6 0\n7 8\n9 0\n",
                 3, 3, {1, 2, 4, 2, 6, 7, 4, 7, 9}, {0, 3, 5, -3, 0, 8, -5, -8, 0}},
        Accepted{"mm_case_and_leading_blank_line",
                 "\n%%MatrixMarket MATRIX Array REAL General\n1 1\n-0.0\n", 1, 1, {-0.0}, {}},
        Accepted{"mm_empty", "%%MatrixMarket matrix array real general\n0 0\n", 0, 0, {}, {}},
        // Coordinate files: any order, zeros elsewhere, duplicates summed.
        Accepted{"coordinate_real",
                 "%%MatrixMarket matrix coordinate real general\n% c\n2 3 4\n2 3 -1.5\n1 1 2\n"
                 "1 2 1e1\n2 3 0.5\n",
                 2, 3, {2, 0, 10, 0, 0, -1}, {}},
        Accepted{"coordinate_integer",
                 "%%MatrixMarket matrix coordinate integer general\n2 2 2\n1 2 -7\n2 1 3\n", 2, 2,
                 {0, 3, -7, 0}, {}},
        Accepted{"coordinate_complex",
                 "%%MatrixMarket matrix coordinate complex general\n2 2 2\n1 1 1 -1\n2 2 0 2.5\n", 2,
                 2, {1, 0, 0, 0}, {-1, 0, 0, 2.5}},
        Accepted{"coordinate_pattern",
                 "%%MatrixMarket matrix coordinate pattern general\n2 2 2\n2 1\n1 2\n", 2, 2,
                 {0, 1, 1, 0}, {}},
        Accepted{"coordinate_symmetric_either_triangle",
                 "%%MatrixMarket matrix coordinate real symmetric\n3 3 3\n2 1 4\n1 3 5\n2 2 6\n", 3,
                 3, {0, 4, 5, 4, 6, 0, 5, 0, 0}, {}},
        Accepted{"coordinate_pattern_symmetric",
                 "%%MatrixMarket matrix coordinate pattern symmetric\n2 2 2\n1 1\n2 1\n", 2, 2,
                 {1, 1, 1, 0}, {}},
        Accepted{"coordinate_skew_symmetric",
                 "%%MatrixMarket matrix coordinate real skew-symmetric\n3 3 2\n3 1 2\n2 3 -1\n", 3,
                 3, {0, 0, 2, 0, 0, 1, -2, -1, 0}, {}},
        Accepted{"coordinate_hermitian",
                 "%%MatrixMarket matrix coordinate complex hermitian\n2 2 2\n1 1 3 0\n2 1 1 2\n", 2,
                 2, {3, 1, 1, 0}, {0, 2, -2, 0}},
        Accepted{"coordinate_no_entries",
                 "%%MatrixMarket matrix coordinate real general\n2 2 0\n", 2, 2, {0, 0, 0, 0}, {}}),
    [](const ::testing::TestParamInfo<Accepted>& p) { return std::string(p.param.name); });

// Non-finite entries are read as such, so that the module reports them.
TEST(ReadsAsNonFinite, NaNAndInfinityAreKept) {
    // This cannot be a row of the table above, because a vector holding NaN never compares equal
    // to the expected one. The text is one row of two columns, so re[0] is the NaN and re[1] the
    // infinity.
    ParsedMatrix m;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix("NaN -Inf\n", m, e));
    EXPECT_TRUE(std::isnan(m.re[0]));
    EXPECT_EQ(m.re[1], -kInf);
}

// One malformed text, the line the error must name and a fragment its message must contain.
struct Refused {
    const char* name;
    std::string text;
    // Counted from 1, with comments and blank lines included. Input that ends too early is
    // reported one past its last line: mm_truncated has five lines and expects 6. A text without
    // any entries expects 0, as no single line is at fault.
    int line;
    // Searched for as a substring, so a case pins down just the wording that matters to it and the
    // rest of the message may change.
    const char* words;  // part of the message
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

// The instantiation's prefix makes this suite Malformed/Refuses, which keeps it apart from the
// plain Refuses suite of the TEST further down, where this fixture is not used.
class Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Refuses, NamesTheLine) {
    const Refused& c = GetParam();
    ParsedMatrix m;
    m.rows = 9;  // a refused text leaves the output empty
    ParseError e;
    EXPECT_FALSE(velmar_cli::parse_matrix(c.text, m, e));
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_NE(e.message.find(c.words), std::string::npos) << e.message;
    // A text that was read but is malformed must not be flagged as a failure to read;
    // ReadErrorGivesTheSystemsReason checks the opposite case.
    EXPECT_FALSE(e.read_error);
    // The 9 stored beforehand makes this meaningful: a parser that returned early without
    // resetting its output, for instance on a bad banner, would leave it standing.
    EXPECT_EQ(m.rows, 0);
    EXPECT_TRUE(m.re.empty());
}

// Used to build a row of 32769 entries, one column more than the limit of 32768, without spelling
// it out. A count of zero or less gives an empty string.
std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int k = 0; k < times; ++k) all += text;
    return all;
}

const std::string kCoordinateBanner = "%%MatrixMarket matrix coordinate real general\n";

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
        Refused{"table_half_fortran_exponent", "1D+\n", 1, "not a number"},
        Refused{"table_bad_complex", "1+i+i\n", 1, "not a number"},
        Refused{"table_parenthesized_complex", "(1,2)\n", 1, "not a number"},
        Refused{"table_overflow", "1 1e999\n", 1, "out of the range of doubles"},
        Refused{"table_nothing", "\n  \n# only a comment\n", 0, "no matrix entries"},
        // Bytes that are not text are shown as escapes, not as '?'.
        Refused{"table_byte_order_mark_inside", "1 2\n3 \xEF\xBB\xBF" "4\n", 2,
                "not a number: \"\\xEF\\xBB\\xBF4\""},
        Refused{"table_control_character", "1 2\x01\n", 1, "not a number: \"2\\x01\""},
        Refused{"table_nul_byte", std::string("1 2\n3 4", 7) + std::string(1, '\0') + "\n", 2,
                "NUL byte"},
        Refused{"table_too_many_columns", repeat("1 ", 32769) + "\n", 1,
                "more than 32768 columns"},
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
        Refused{"mm_integer_with_point", "%%MatrixMarket matrix array integer general\n1 1\n1.5\n",
                3, "integers written in digits, not \"1.5\""},
        Refused{"mm_integer_with_exponent",
                "%%MatrixMarket matrix array integer general\n1 1\n1e23\n", 3,
                "integers written in digits, not \"1e23\""},
        Refused{"mm_integer_beyond_2_53",
                "%%MatrixMarket matrix array integer general\n1 1\n-9007199254740993\n", 3,
                "beyond 2^53"},
        Refused{"mm_bad_size_line", "%%MatrixMarket matrix array real general\n2 x\n", 2,
                "size line"},
        Refused{"mm_negative_size", "%%MatrixMarket matrix array real general\n-1 1\n", 2,
                "size line"},
        Refused{"mm_size_beyond_int", "%%MatrixMarket matrix array real general\n1 99999999999\n",
                2, "size line"},
        Refused{"mm_missing_size", "%%MatrixMarket matrix array real general\n% only\n", 3,
                "size line is missing"},
        Refused{"mm_order_above_limit",
                "%%MatrixMarket matrix array real general\n2000000000 2000000000\n1\n", 2,
                "above the largest order the command handles, 32768"},
        Refused{"mm_array_pattern", "%%MatrixMarket matrix array pattern general\n1 1\n", 1,
                "no values to store in array format"},
        Refused{"mm_hermitian_real", "%%MatrixMarket matrix array real hermitian\n1 1\n1\n", 1,
                "symmetry"},
        Refused{"mm_hermitian_complex_diagonal",
                "%%MatrixMarket matrix array complex hermitian\n2 2\n1 0\n2 3\n4 1\n", 5,
                "real diagonal"},
        Refused{"mm_symmetric_not_square", "%%MatrixMarket matrix array real symmetric\n2 3\n", 2,
                "square"},
        Refused{"mm_short_banner", "%%MatrixMarket matrix array\n1 1\n1\n", 1, "banner"},
        Refused{"mm_banner_after_blank_line", "\n\n%%MatrixMarket matrix array real general\n1 1\n",
                5, "ends after 0 of 1 entries"},
        Refused{"coordinate_order_above_limit", kCoordinateBanner + "1000000 1000000 1\n1 1 1\n", 2,
                "(a coordinate file is read into a dense matrix)"},
        Refused{"coordinate_size_line_of_two", kCoordinateBanner + "2 2\n", 2,
                "row, column and entry counts"},
        Refused{"coordinate_more_entries_than_places", kCoordinateBanner + "1 2 3\n", 2,
                "declares 3 entries, more than a 1x2 matrix holds"},
        Refused{"coordinate_row_out_of_range", kCoordinateBanner + "2 2 1\n3 1 1\n", 3,
                "integers from 1 to 2 and from 1 to 2, not \"3\" and \"1\""},
        Refused{"coordinate_index_zero", kCoordinateBanner + "2 2 1\n1 0 1\n", 3,
                "not \"1\" and \"0\""},
        Refused{"coordinate_index_not_integer", kCoordinateBanner + "2 2 1\n1.0 1 1\n", 3,
                "not \"1.0\""},
        Refused{"coordinate_missing_value", kCoordinateBanner + "2 2 1\n1 1\n", 3,
                "3 items, found 2"},
        Refused{"coordinate_complex_missing_part",
                "%%MatrixMarket matrix coordinate complex general\n1 1 1\n1 1 5\n", 3,
                "the real and the imaginary part: 4 items, found 3"},
        Refused{"coordinate_pattern_with_value",
                "%%MatrixMarket matrix coordinate pattern general\n1 1 1\n1 1 5\n", 3,
                "2 items, found 3"},
        Refused{"coordinate_stray_value", kCoordinateBanner + "1 1 1\n1 1 x\n", 3,
                "not a number: \"x\""},
        Refused{"coordinate_integer_field",
                "%%MatrixMarket matrix coordinate integer general\n1 1 1\n1 1 2.5\n", 3,
                "integers written in digits"},
        Refused{"coordinate_too_many_entries", kCoordinateBanner + "2 2 1\n1 1 1\n2 2 1\n", 4,
                "more entries than the 1 the size line declares"},
        Refused{"coordinate_truncated", kCoordinateBanner + "2 2 3\n1 1 1\n2 2 1\n", 5,
                "ends after 2 of 3 entries"},
        Refused{"coordinate_skew_diagonal",
                "%%MatrixMarket matrix coordinate real skew-symmetric\n2 2 1\n1 1 3\n", 3,
                "zero diagonal"},
        Refused{"coordinate_hermitian_diagonal",
                "%%MatrixMarket matrix coordinate complex hermitian\n2 2 1\n2 2 1 1\n", 3,
                "real diagonal"},
        Refused{"coordinate_pattern_skew",
                "%%MatrixMarket matrix coordinate pattern skew-symmetric\n1 1 0\n", 1,
                "symmetry \"skew-symmetric\" for the pattern field"},
        Refused{"coordinate_pattern_hermitian",
                "%%MatrixMarket matrix coordinate pattern hermitian\n1 1 0\n", 1, "symmetry"},
        Refused{"coordinate_symmetric_not_square",
                "%%MatrixMarket matrix coordinate real symmetric\n2 3 0\n", 2, "square"}),
    [](const ::testing::TestParamInfo<Refused>& p) { return std::string(p.param.name); });

// A declared size the text does not back with entries costs no storage:
// read eagerly, this 30000x30000 complex file would ask for 14 GB.
TEST(Refuses, HugeDeclaredSizeWithoutAllocating) {
    // The order 30000 lies below the limit of 32768, so the size line itself is acceptable and the
    // refusal has to come from the missing entries. At 16 bytes per complex entry, 30000 * 30000
    // entries would take 14.4 GB.
    ParsedMatrix m;
    ParseError e;
    EXPECT_FALSE(velmar_cli::parse_matrix(
        "%%MatrixMarket matrix array complex general\n30000 30000\n1 2\n", m, e));
    // Banner, size line and one entry make three lines; the end of the input is reported as the
    // fourth.
    EXPECT_EQ(e.line, 4);
    EXPECT_NE(e.message.find("ends after 1 of 900000000 entries"), std::string::npos)
        << e.message;
}

// ---- The checks a caller asks for --------------------------------------------

// What before_storage was told, and what it answers.
struct StorageCalls {
    std::vector<std::string> seen;  // "ROWSxCOLS real|complex"
    // Read when the callback runs, not when checks() builds it, so a test may set it before or
    // after that call.
    std::string answer;             // "" lets the reading go on

    // The callback captures this, so the StorageCalls object must stay alive and in place for as
    // long as the returned checks are used. Calls append to seen, which lets a test verify their
    // order and number as well as their content.
    velmar_cli::ReadChecks checks(bool square = false) {
        velmar_cli::ReadChecks c;
        c.square = square;
        c.before_storage = [this](std::int64_t rows, std::int64_t cols, bool is_complex) {
            seen.push_back(std::to_string(rows) + "x" + std::to_string(cols) +
                           (is_complex ? " complex" : " real"));
            return answer;
        };
        return c;
    }
};

// Reads a text through read_matrix, the entry point that takes checks; parse_matrix is called in
// this file without any.
bool read_with(const std::string& text, const velmar_cli::ReadChecks& checks, ParsedMatrix& m,
               ParseError& e) {
    velmar_cli::TextInput input(text);
    return velmar_cli::read_matrix(input, m, e, checks);
}

// The shape is told before any entry is read, so a refusal stops a file
// that declares more than the memory holds before its storage exists; a
// table is told only when its input can hold it square, and again when it
// turns complex.
TEST(ReadChecks, StorageIsAskedForAsSoonAsTheShapeIsKnown) {
    struct Case {
        const char* text;
        // The exact sequence of calls expected. An empty list means the callback must not run at
        // all.
        std::vector<std::string> seen;
    };
    // A table is announced from its first row: two columns suggest 2x2, and the eight bytes of "1
    // 2\n3 4\n" can hold four entries. In the fourth case "4i" appears after the real storage was
    // announced, so the same shape is told a second time as complex. Matrix Market files state
    // shape and field up front and are told once.
    const Case cases[] = {
        {"%%MatrixMarket matrix array real general\n2 2\n1\n2\n3\n4\n", {"2x2 real"}},
        {"%%MatrixMarket matrix coordinate complex hermitian\n3 3 1\n1 2 1 1\n",
         {"3x3 complex"}},
        {"1 2\n3 4\n", {"2x2 real"}},
        {"1 2\n3 4i\n", {"2x2 real", "2x2 complex"}},
        // Six bytes cannot hold nine entries: the storage grows as read.
        {"1 2 3\n", {}},
    };
    for (const Case& c : cases) {
        // Created afresh for each case, because seen accumulates and calls from an earlier text
        // would spoil the comparison.
        StorageCalls calls;
        ParsedMatrix m;
        ParseError e;
        EXPECT_TRUE(read_with(c.text, calls.checks(), m, e)) << c.text << ": " << e.message;
        EXPECT_EQ(calls.seen, c.seen) << c.text;
    }
}

TEST(ReadChecks, RefusedStorageEndsTheReadingAtTheLineThatToldTheShape) {
    StorageCalls calls;
    // Any non-empty answer refuses the storage. The same text has to come back unchanged as the
    // error message.
    calls.answer = "too large";
    struct Case {
        const char* text;
        int line;
    };
    for (const Case& c : {Case{"%%MatrixMarket matrix coordinate real general\n% c\n"
                               "30000 30000 1\n1 1 5\n",
                               3},
                          Case{"# c\n1 2\n3 4\n", 2}}) {
        ParsedMatrix m;
        ParseError e;
        EXPECT_FALSE(read_with(c.text, calls.checks(), m, e)) << c.text;
        // A refusal by the callback has its own flag, so a caller can tell it from malformed text,
        // where neither flag is set, and from a failed read.
        EXPECT_TRUE(e.out_of_memory);
        EXPECT_FALSE(e.read_error);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.message, "too large");
        EXPECT_TRUE(m.re.empty());
    }
}

// Before, a size line of 3 4 over a 3x3 matrix's nine entries was
// reported as "the input ends after 9 of 12 entries".
TEST(ReadChecks, SquareOnlyRefusesTheSizeLineOfAnotherShape) {
    // The entries of a full 3x3 matrix, under a size line that says 3 4. The declared shape has to
    // be refused before the entries are counted, or the message would speak of missing entries
    // instead.
    const std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
    // The second text is wrapped in std::string so that both elements of the braced list have the
    // same type; the first already is one through the + with nine.
    for (const std::string& text :
         {"%%MatrixMarket matrix array real general\n3 4\n" + nine,
          std::string("%%MatrixMarket matrix coordinate real general\n% c\n3 4 1\n1 1 1\n")}) {
        StorageCalls calls;
        ParsedMatrix m;
        ParseError e;
        EXPECT_FALSE(read_with(text, calls.checks(true), m, e));
        EXPECT_EQ(e.line, text.find("% c") == std::string::npos ? 2 : 3);
        EXPECT_EQ(e.message, "the size line declares a 3x4 matrix, but A must be square");
        EXPECT_FALSE(e.out_of_memory);
        // The squareness check comes before the storage question, so the callback is never asked
        // about a shape that is refused anyway.
        EXPECT_TRUE(calls.seen.empty());
    }
    // A table's shape is known only at its end: left to the caller.
    ParsedMatrix m;
    ParseError e;
    // No before_storage is set here or in the next call, so this also shows that reading works
    // without a callback.
    EXPECT_TRUE(read_with("1 2 3\n4 5 6\n", velmar_cli::ReadChecks{}, m, e));
    velmar_cli::ReadChecks square;
    square.square = true;
    // Even with square set, a 2x3 table reads successfully. A caller that needs a square matrix
    // must compare rows and cols itself for tables.
    EXPECT_TRUE(read_with("1 2 3\n4 5 6\n", square, m, e));
    EXPECT_EQ(m.rows, 2);
}

TEST(ParseNumber, AcceptsDecimalSyntaxOnly) {
    double x = 0.0;
    EXPECT_TRUE(velmar_cli::parse_number("+1.5e-3", x));
    EXPECT_EQ(x, 1.5e-3);
    EXPECT_TRUE(velmar_cli::parse_number("-2.5D+02", x));
    EXPECT_EQ(x, -250.0);
    EXPECT_TRUE(velmar_cli::parse_number("1e-400", x));  // underflow reads as zero
    EXPECT_EQ(x, 0.0);
    // Stricter than strtod, which would skip the leading blank of " 1" and accept the hexadecimal
    // "0x1p3". The whole string must be one number, so trailing text such as "1.5x" fails, and an
    // exponent needs digits before it, so "d5" does too.
    for (const char* bad : {"", "+", ".", "1.5x", " 1", "0x1p3", "1e999", "1,5", "1q5", "d5"}) {
        EXPECT_FALSE(velmar_cli::parse_number(bad, x)) << bad;
    }
    std::string why;
    // Overflow is an error although underflow is not: 1e-400 quietly becomes 0, while 1e400 is
    // refused with a reason that quotes the text.
    EXPECT_FALSE(velmar_cli::parse_number("1e400", x, why));
    EXPECT_EQ(why, "number out of the range of doubles: \"1e400\"");
}

// ---- Reading a descriptor ------------------------------------------------------

// A text in a file, read through a descriptor, line by line.
class Descriptor : public ::testing::Test {
protected:
    // mkstemp replaces the XXXXXX in place, so it needs a writable buffer, and the path is stored
    // after the call. If an assertion fails here the test body is skipped but TearDown still runs.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "velmar-text-XXXXXX";
        fd_ = mkstemp(pattern.data());
        ASSERT_GE(fd_, 0);
        path_ = pattern;
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        std::remove(path_.c_str());
    }
    // Reading and writing share the descriptor's offset. Without the seek back to the start, a
    // TextInput on fd_ would begin at the end of the file and find no lines. A short write fails
    // the first assertion.
    void write_text(const std::string& text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    }
    // Copies the lines, so the result does not depend on the views next_line hands out. The loop
    // ends in the same way at the end of the input and on a failure, so callers must check
    // failed() to tell the two apart.
    std::vector<std::string> lines(velmar_cli::TextInput& input) {
        std::vector<std::string> all;
        std::string_view line;
        while (input.next_line(line)) all.emplace_back(line);
        return all;
    }
    // Negative until mkstemp succeeds, which keeps TearDown from closing a descriptor that was
    // never opened.
    int fd_ = -1;
    std::string path_;
};

// The first read ends between the carriage return and the line feed of one
// line end: still one line end, not two.
TEST_F(Descriptor, LineEndSplitBetweenReadsIsOneLineEnd) {
    // One byte short of a chunk, so the carriage return is the last byte of the first full read
    // and the line feed the first byte of the next.
    const std::string first(velmar_cli::kReadChunkBytes - 1, 'x');
    write_text(first + "\r\n" + "y\rz");
    velmar_cli::TextInput input(fd_);
    // The lone carriage return after y ends a line as well, and z counts as a line although
    // nothing ends it.
    EXPECT_EQ(lines(input), (std::vector<std::string>{first, "y", "z"}));
    EXPECT_FALSE(input.failed());
    EXPECT_EQ(input.line_number(), 3);
}

// A line without end is refused once it exceeds the bound, after reading
// little more than the bound, and the line is named.
TEST_F(Descriptor, OverlongLineIsRefusedAfterABoundedRead) {
    // The second line is three times the bound, long enough that reading it whole would show
    // clearly in the file offset checked below.
    write_text("1 2\n" + std::string(3 * velmar_cli::kMaxLineBytes, '7'));
    velmar_cli::TextInput input(fd_);
    EXPECT_EQ(lines(input), (std::vector<std::string>{"1 2"}));
    ASSERT_TRUE(input.failed());
    EXPECT_FALSE(input.read_error());
    EXPECT_EQ(input.line_number(), 2);
    EXPECT_NE(input.failure().find("longer than 4194304 bytes"), std::string::npos);
    // Seeking by zero from the current position returns the offset, which tells how many bytes
    // were consumed. The two extra chunks leave room for the short first line and for reads that
    // overshoot the bound by part of a chunk.
    EXPECT_LE(lseek(fd_, 0, SEEK_CUR),
              static_cast<off_t>(velmar_cli::kMaxLineBytes + 2 * velmar_cli::kReadChunkBytes));
}

// A line of exactly the bound is still read.
TEST_F(Descriptor, LineOfTheBoundIsRead) {
    // The line feed is not counted towards the bound.
    write_text(std::string(velmar_cli::kMaxLineBytes, '1') + "\n");
    velmar_cli::TextInput input(fd_);
    const std::vector<std::string> all = lines(input);
    EXPECT_FALSE(input.failed()) << input.failure();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].size(), velmar_cli::kMaxLineBytes);
}

TEST_F(Descriptor, ReadErrorGivesTheSystemsReason) {
    // Opening a directory for reading succeeds on Linux, but read on it fails with EISDIR. The
    // error therefore arises inside the reader, and the expected message is the system's text for
    // that code.
    velmar_cli::TextInput input(open("/", O_RDONLY | O_DIRECTORY));
    ParsedMatrix m;
    ParseError e;
    EXPECT_FALSE(velmar_cli::read_matrix(input, m, e));
    EXPECT_TRUE(e.read_error);
    EXPECT_EQ(e.message, "Is a directory");
}

// ---- Writing -----------------------------------------------------------------

// What the writer prints reads back as exactly the same doubles, signed
// zeros and subnormals included.
TEST(WriteMatrixMarket, RoundTripsExactly) {
    ParsedMatrix m;
    m.rows = 2;
    m.cols = 3;
    m.is_complex = true;
    // Values that lose something under careless printing: 0.1 and 1/3 have no finite binary form,
    // and the smallest subnormal and the largest double sit at the ends of the range, where too
    // few digits could round to zero or overflow.
    m.re = {0.1, -0.0, 1.0 / 3.0, std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::max(), -2.5e-300};
    m.im = {1e308, 7.0, -0.0, 123456789.123456789, std::numeric_limits<double>::min(), 0.0};
    velmar_cli::StringSink sink;
    velmar_cli::write_matrix_market(sink, velmar_cli::view_of(m));
    // The sink's text is complete only after flush, so it has to come before the parse.
    ASSERT_TRUE(sink.flush());
    ParsedMatrix back;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(sink.text, back, e)) << e.message;
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.cols, 3);
    ASSERT_TRUE(back.is_complex);
    EXPECT_EQ(back.re, m.re);
    EXPECT_EQ(back.im, m.im);
    // The vector comparison above treats -0.0 and 0.0 as equal, so the signs are checked
    // separately at the two places that hold a negative zero.
    EXPECT_TRUE(std::signbit(back.re[1]));
    EXPECT_TRUE(std::signbit(back.im[2]));
}

// An empty complex matrix stays complex: its imaginary part holds no
// entries, which must not make it look real (a fuzzer finding: 1x0).
TEST(WriteMatrixMarket, EmptyComplexMatricesStayComplex) {
    // With no rows or no columns there are no entries to show the field, so the flag has to
    // survive through the view and the written banner alone.
    for (const auto& [rows, cols] : {std::pair<int, int>{0, 0}, {1, 0}, {0, 3}}) {
        ParsedMatrix m;
        m.rows = rows;
        m.cols = cols;
        m.is_complex = true;
        velmar_cli::StringSink sink;
        velmar_cli::write_matrix_market(sink, velmar_cli::view_of(m));
        ASSERT_TRUE(sink.flush());
        ParsedMatrix back;
        ParseError e;
        ASSERT_TRUE(velmar_cli::parse_matrix(sink.text, back, e)) << e.message;
        EXPECT_EQ(back.rows, rows);
        EXPECT_EQ(back.cols, cols);
        EXPECT_TRUE(back.is_complex) << sink.text;
    }
}

// Text larger than the sink's buffer arrives whole and in order.
TEST(WriteMatrixMarket, LongOutputArrivesWhole) {
    ParsedMatrix m;
    m.rows = 100;
    m.cols = 100;
    // The 10000 values are all different and, being multiples of 1/8, exact in binary, so a lost,
    // repeated or swapped piece of the output changes the comparison. The imaginary part stays
    // empty because the matrix is real.
    for (int k = 0; k < 10000; ++k) m.re.push_back(k + 0.125);
    velmar_cli::StringSink sink;
    velmar_cli::write_matrix_market(sink, velmar_cli::view_of(m));
    ASSERT_TRUE(sink.flush());
    ParsedMatrix back;
    ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(sink.text, back, e)) << e.message;
    EXPECT_EQ(back.re, m.re);
}

// 0.1 must not gain the digits of its binary approximation, and 2^26 prints as a plain integer.
// The non-finite names use the spelling that ReadsAsNonFinite shows the reader accepts.
TEST(FormatExact, ShortestDigitsAndNonFiniteNames) {
    EXPECT_EQ(velmar_cli::format_exact(0.1), "0.1");
    EXPECT_EQ(velmar_cli::format_exact(67108864.0), "67108864");
    EXPECT_EQ(velmar_cli::format_exact(-kInf), "-Inf");
    EXPECT_EQ(velmar_cli::format_exact(std::nan("")), "NaN");
}

}  // namespace
