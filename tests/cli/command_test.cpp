// The velmar command run as a process: each input format, the built-in
// example, malformed files, every error of the module that a command line
// can reach, the warning, the figures it prints, and the options with the
// decisions on unusual ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/matrix_io.h"
#include "tests/cli/command_fixture.h"
#include "tests/support/numeric_checks.h"

namespace {

using cli_testing::Command;
using cli_testing::Outcome;
using cli_testing::slurp;
using testing_support::CMat;
using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::RMat;
using velmar_cli::ParsedMatrix;

RMat real_of(const ParsedMatrix& p) {
    RMat m(p.rows, p.cols);
    m.a = p.re;
    return m;
}

CMat complex_of(const ParsedMatrix& p) {
    CMat m(p.rows, p.cols);
    for (std::size_t k = 0; k < p.re.size(); ++k) m.a[k] = cplx(p.re[k], p.is_complex ? p.im[k] : 0.0);
    return m;
}

std::vector<int> sizes_of(const ParsedMatrix& p) {
    std::vector<int> s;
    for (double x : p.re) s.push_back(static_cast<int>(x));
    return s;
}

// Block k's line of the eigenvalue listing: the norm of its spectral
// projector and the text of its eigenvalues.
struct Listed {
    double projector = -1.0;
    std::string values;
};

Listed listed(const std::string& out, int k) {
    Listed l;
    const std::string head = "  block " + std::to_string(k) + " (";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return l;
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    const std::size_t p = line.find("projector ");
    if (p == std::string::npos) return l;
    l.projector = std::strtod(line.c_str() + p + 10, nullptr);
    std::size_t v = line.find(':', p) + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    l.values = line.substr(v);
    return l;
}

// The figure the command prints after "Scaled residual ...:".
double printed_residual(const std::string& out) {
    const std::size_t at = out.find("Scaled residual");
    if (at == std::string::npos) return 1e300;
    return std::strtod(out.c_str() + out.find(':', at) + 1, nullptr);
}

// ---- The built-in example -------------------------------------------------------

// The example as the help describes it: eigenvalues 4, 1 +- 2i, a defective
// double eigenvalue 2 and -3.
const double kExampleRows[6][6] = {
    {-5, -1, 9, 5, -5, -6}, {-9, 3, 9, 5, -5, -6}, {-4, -3, 8, 7, -5, -6},
    {-5, 0, 5, 8, -5, -6},  {-2, -2, 2, 7, -3, -5}, {-5, 0, 5, 6, -5, -4},
};

TEST_F(Command, BuiltInExampleShowsOneByOneAndTwoByTwoBlocksAndACluster) {
    const Outcome r = run({"--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("the built-in example"), std::string::npos);
    EXPECT_LT(printed_residual(r.out), kResidualThreshold);
    EXPECT_NE(r.out.find("Condition number of T"), std::string::npos);
    EXPECT_NE(r.out.find("Eigenvalues of each block, with the norm of its spectral projector:"),
              std::string::npos);

    RMat A(6, 6);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) A(i, j) = kExampleRows[i][j];
    }
    const RMat T = real_of(read_result("T.mtx"));
    const RMat B = real_of(read_result("B.mtx"));
    const std::vector<int> sizes = sizes_of(read_result("blocks.mtx"));
    EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_TRUE(testing_support::zero_outside_blocks(B, sizes));

    // Two 1x1 blocks (4 and -3) and two 2x2 blocks: the complex pair
    // (trace 2, determinant 5) and the cluster at 2 (trace 4, determinant 4).
    int ones = 0;
    bool pair = false;
    bool cluster = false;
    int start = 0;
    for (int s : sizes) {
        if (s == 1) ++ones;
        if (s == 2) {
            const double tr = B(start, start) + B(start + 1, start + 1);
            const double det = B(start, start) * B(start + 1, start + 1) -
                               B(start, start + 1) * B(start + 1, start);
            pair = pair || (std::abs(tr - 2) < 1e-6 && std::abs(det - 5) < 1e-6);
            cluster = cluster || (std::abs(tr - 4) < 1e-6 && std::abs(det - 4) < 1e-6);
        }
        start += s;
    }
    EXPECT_EQ(ones, 2);
    EXPECT_TRUE(pair);
    EXPECT_TRUE(cluster);
}

// ---- Input formats ----------------------------------------------------------------

// One real 4x4 matrix with a complex pair, written in every format: each
// reading gives the same doubles, so the results agree exactly.
const char kTable[] = "4 1 -2 0.5\n0 1 2 3\n0 -2 1 1\n1 0 0.25 -3\n";
const char kSaveAscii[] =
    "   4.00000000e+00   1.00000000e+00  -2.00000000e+00   5.00000000e-01\n"
    "   0.00000000e+00   1.00000000e+00   2.00000000e+00   3.00000000e+00\n"
    "   0.00000000e+00  -2.00000000e+00   1.00000000e+00   1.00000000e+00\n"
    "   1.00000000e+00   0.00000000e+00   2.50000000e-01  -3.00000000e+00\n";
const char kMatrixMarket[] =
    "%%MatrixMarket matrix array real general\n% the same matrix, column by column\n4 4\n"
    "4\n0\n0\n1\n1\n1\n-2\n0\n-2\n2\n1\n0.25\n0.5\n3\n1\n-3\n";

// Matrix Market banners are case-insensitive (before, this was read as a
// table and refused for its row lengths).
const char kMatrixMarketLowerCase[] =
    "%%matrixmarket matrix array real general\n4 4\n"
    "4\n0\n0\n1\n1\n1\n-2\n0\n-2\n2\n1\n0.25\n0.5\n3\n1\n-3\n";

// The same matrix as Matrix Market coordinate entries in another order,
// the zeros left out and one entry split in two that are summed.
const char kCoordinate[] =
    "%%MatrixMarket matrix coordinate real general\n4 4 14\n"
    "4 4 -3\n1 1 4\n4 1 1\n1 2 1\n2 2 1\n3 2 -2\n1 3 -2\n2 3 2\n3 3 1\n4 3 0.25\n"
    "1 4 0.5\n2 4 1.5\n3 4 1\n2 4 1.5\n";
// The table with Fortran exponents, a byte-order mark and CR line ends.
const char kFortranCrBom[] =
    "\xEF\xBB\xBF" "4.0D+00 1.0D+00 -2.0D+00 5.0D-01\r0 1 2 3\r0 -2 1 1\r1 0 2.5d-1 -3\r";

struct FormatCase {
    const char* name;
    const char* text;
    bool from_stdin;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Formats : public Command, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, GiveTheSameBlockDiagonalization) {
    const FormatCase& c = GetParam();
    const Outcome reference = run({file("reference.txt", kTable), "--format", "exact"});
    ASSERT_EQ(reference.status, 0) << reference.err;

    const Outcome r = c.from_stdin ? run({"-", "--output", results(), "--format", "exact"}, c.text)
                               : run({file("a.in", c.text), "--output", results(), "--format",
                                      "exact"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Everything after the line naming the input is the same.
    EXPECT_EQ(r.out.substr(r.out.find('\n')), reference.out.substr(reference.out.find('\n')));

    ParsedMatrix a;
    velmar_cli::ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(kTable, a, e));
    const RMat A = real_of(a);
    const RMat T = real_of(read_result("T.mtx"));
    const RMat B = real_of(read_result("B.mtx"));
    const std::vector<int> sizes = sizes_of(read_result("blocks.mtx"));
    EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_TRUE(testing_support::zero_outside_blocks(B, sizes));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Formats,
    ::testing::Values(FormatCase{"plain_table", kTable, false},
                      FormatCase{"save_ascii", kSaveAscii, false},
                      FormatCase{"matrix_market", kMatrixMarket, false},
                      FormatCase{"matrix_market_on_stdin", kMatrixMarket, true},
                      FormatCase{"matrix_market_banner_in_lower_case", kMatrixMarketLowerCase,
                                 false},
                      FormatCase{"coordinate", kCoordinate, false},
                      FormatCase{"coordinate_on_stdin", kCoordinate, true},
                      FormatCase{"fortran_exponents_cr_line_ends_bom", kFortranCrBom, false},
                      FormatCase{"table_on_stdin", kTable, true}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Complex upper triangular data in both notations, prescribed sizes: the
// results are complex, B keeps A's diagonal blocks and T has identity
// diagonal blocks, exactly.
TEST_F(Command, ComplexPrescribedInBothNotations) {
    const std::string table = file("c.txt", "1+1i 2-1i 0.5i\n0 -1+2i 3\n0 0 2-0.5i\n");
    const std::string market = file("c.mtx",
                                    "%%MatrixMarket matrix array complex general\n3 3\n"
                                    "1 1\n0 0\n0 0\n2 -1\n-1 2\n0 0\n0 0.5\n3 0\n2 -0.5\n");
    const Outcome from_market = run({market, "--blocks", "1,1,1", "--format", "exact"});
    ASSERT_EQ(from_market.status, 0) << from_market.err;

    const Outcome r = run({table, "--blocks", "1,1,1", "--output", results(), "--format", "exact"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n')), from_market.out.substr(from_market.out.find('\n')));

    const ParsedMatrix t = read_result("T.mtx");
    const ParsedMatrix b = read_result("B.mtx");
    ASSERT_TRUE(t.is_complex);
    ASSERT_TRUE(b.is_complex);
    ParsedMatrix a;
    velmar_cli::ParseError e;
    ASSERT_TRUE(velmar_cli::parse_matrix(slurp(table), a, e));
    const CMat A = complex_of(a);
    const CMat T = complex_of(t);
    const CMat B = complex_of(b);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(B(i, i), A(i, i));
        EXPECT_EQ(T(i, i), cplx(1, 0));
    }
    EXPECT_TRUE(testing_support::zero_outside_blocks(B, {1, 1, 1}));
    EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_EQ(listed(r.out, 2).values, "-1 + 2i") << r.out;
}

// Complex data in the automatic mode: a complex general array file and a
// hermitian coordinate file (its lower triangle stored) give complex T and
// B, zero outside their blocks, with a small residual and T of unit
// columns, and the summary lists each block's eigenvalue.
TEST_F(Command, ComplexAndHermitianFilesInTheAutomaticMode) {
    const std::string general = file("g.mtx",
                                     "%%MatrixMarket matrix array complex general\n3 3\n"
                                     "1 1\n0.5 0\n0 0\n2 -1\n-1 2\n0 1\n0 0.5\n3 0\n2 -0.5\n");
    const std::string hermitian = file("h.mtx",
                                       "%%MatrixMarket matrix coordinate complex hermitian\n3 3 4\n"
                                       "1 1 2 0\n2 1 1 1\n2 2 3 0\n3 3 -1 0\n");
    for (const std::string& input : {general, hermitian}) {
        SCOPED_TRACE(input);
        const Outcome r = run({input, "--output", results()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("A: 3x3 complex"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Block sizes: 1 1 1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("block 3 (row 3)  projector "), std::string::npos) << r.out;
        EXPECT_LT(printed_residual(r.out), kResidualThreshold);

        ParsedMatrix a;
        velmar_cli::ParseError e;
        ASSERT_TRUE(velmar_cli::parse_matrix(slurp(input), a, e));
        const ParsedMatrix t = read_result("T.mtx");
        const ParsedMatrix b = read_result("B.mtx");
        ASSERT_TRUE(t.is_complex && b.is_complex);
        const CMat A = complex_of(a);
        const CMat T = complex_of(t);
        const CMat B = complex_of(b);
        EXPECT_TRUE(testing_support::zero_outside_blocks(B, {1, 1, 1}));
        EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int i = 0; i < 3; ++i) sum += std::norm(T(i, j));
            EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-15) << "column " << j;
        }
    }
    // The hermitian matrix [2 1-1i 0; 1+1i 3 0; 0 0 -1] has the eigenvalues
    // 4, 1 and -1.
    std::vector<double> eigenvalues;
    const CMat B = complex_of(read_result("B.mtx"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(std::fabs(B(i, i).imag()), 1e-14);
        eigenvalues.push_back(B(i, i).real());
    }
    std::sort(eigenvalues.begin(), eigenvalues.end());
    const std::vector<double> expected{-1, 1, 4};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(eigenvalues[i], expected[i], 1e-14);
}

// The first size goes to the module as given and comes back in result 3;
// the first block is what the others leave.
TEST_F(Command, FirstBlockSizeIsPassedAsGiven) {
    const std::string a = file("u.txt", "1 2 3 4\n0 2 5 6\n0 0 3 7\n0 0 0 4\n");
    const Outcome r = run({a, "--blocks", "9,2", "--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Block sizes: 9 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  block 1 (rows 1-2)  projector"), std::string::npos) << r.out;
    EXPECT_EQ(listed(r.out, 1).values, "1, 2") << r.out;
    EXPECT_EQ(listed(r.out, 2).values, "3, 4") << r.out;
    EXPECT_EQ(read_result("blocks.mtx").re, (std::vector<double>{9, 2}));
}

// An empty list (--blocks=) solves no equation: one block, B = A and T = I
// exactly, and the output says so instead of "Block sizes: (none)" above
// a listing of block 1.
TEST_F(Command, EmptyBlockListIsOneBlock) {
    const Outcome r =
        run({file("u.txt", "1 2 3\n0 4 5\n0 0 6\n"), "--blocks=", "--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nBlock sizes: none given (one block: B = A, T = I)\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(none)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("spectral projector:\n  block 1 (rows 1-3)  projector 1: 1, 4, 6\n"),
              std::string::npos) << r.out;
    const ParsedMatrix blocks = read_result("blocks.mtx");
    EXPECT_EQ(blocks.rows, 0);
    EXPECT_EQ(read_result("B.mtx").re, (std::vector<double>{1, 0, 0, 2, 4, 0, 3, 5, 6}));
    EXPECT_EQ(read_result("T.mtx").re, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// For A = [2 1; 0 3] split into 1 + 1, T = [1 1; 0 1] exactly: the residual
// is exactly zero, and the condition number of T is ||T||_1*||inv(T)||_1 = 4,
// which LAPACK's estimator bounds from below (it is within a factor of 3).
TEST_F(Command, PrintsTheFiguresOfTheResult) {
    const Outcome r = run({file("a.txt", "2 1\n0 3\n"), "--blocks", "1,1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps): 0\n"),
              std::string::npos) << r.out;
    const std::size_t at = r.out.find("(1-norm, LAPACK estimate):");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double estimate = std::strtod(r.out.c_str() + r.out.find(':', at) + 1, nullptr);
    EXPECT_GE(estimate, 4.0 / 3.0);
    EXPECT_LE(estimate, 4.0);
    EXPECT_NE(r.out.find("T =\n   1   1\n   0   1\n"), std::string::npos) << r.out;
    EXPECT_EQ(listed(r.out, 1).values, "2");
    EXPECT_EQ(listed(r.out, 2).values, "3");
    // Both projectors are e_k times a row of inv(T) = [1 -1; 0 1]: sqrt(2)
    // each. The estimate from the sign vectors, the same in every velmar
    // host: block 1 gets sqrt(2*64 - 2*8)/8 (the first two rows of signs
    // agree in 36 of 64 columns), block 2 sqrt(2) exactly.
    EXPECT_NEAR(listed(r.out, 1).projector, std::sqrt(112.0) / 8, 5e-4) << r.out;
    EXPECT_NEAR(listed(r.out, 2).projector, std::sqrt(2.0), 5e-4) << r.out;
}

TEST_F(Command, FormatsSetThePrintedDigits) {
    const std::string a = file("d.txt", "0.3333333333333333 1\n0 2\n");
    const Outcome exact = run({a, "--blocks", "1,1", "--format", "exact"});
    const Outcome brief = run({a, "--blocks", "1,1"});
    const Outcome full = run({a, "--blocks", "1,1", "--format", "long"});
    ASSERT_EQ(exact.status, 0);
    EXPECT_NE(exact.out.find("0.3333333333333333 "), std::string::npos);
    EXPECT_NE(brief.out.find("0.33333 "), std::string::npos);
    EXPECT_EQ(brief.out.find("0.333333"), std::string::npos);
    EXPECT_NE(full.out.find("0.3333333333333333 "), std::string::npos);
}

// ---- Errors of the module ---------------------------------------------------------

struct ModuleError {
    const char* name;
    const char* text;
    std::vector<std::string> options;
    const char* line;  // what standard error holds
};

void PrintTo(const ModuleError& c, std::ostream* os) { *os << c.name; }

class ModuleErrors : public Command, public ::testing::WithParamInterface<ModuleError> {};

TEST_P(ModuleErrors, PrintIdentifierAndMessageAndExitOne) {
    const ModuleError& c = GetParam();
    std::vector<std::string> args{file("a.txt", c.text)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.line) + "\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleErrors,
    ::testing::Values(
        ModuleError{"not_square", "1 2 3\n4 5 6\n", {},
                    "velmar:OutputArguments: A must be a square matrix of doubles"},
        ModuleError{"nan_entry", "1 NaN\n0 1\n", {},
                    "velmar:OutputArguments: All matrices must have finite entries"},
        ModuleError{"infinite_imaginary_part", "1 2\n0 Infi\n", {"--blocks", "1,1"},
                    "velmar:OutputArguments: All matrices must have finite entries"},
        ModuleError{"not_quasi_triangular", "1 2 3\n4 5 6\n0 7 8\n", {"--blocks", "1,1,1"},
                    "velmar:OutputArguments: A must be quasi upper triangular when block sizes "
                    "are specified."},
        ModuleError{"block_inside_a_2x2_block", "1 2 3\n0 4 5\n0 -6 7\n", {"--blocks", "2,1"},
                    "velmar:SizeMismatch: Specified block sizes not consistent with shape of A."},
        ModuleError{"negative_block_size", "1 2\n0 3\n", {"--blocks", "1,-1"},
                    "velmar:SizeMismatch: Specified block sizes not consistent with shape of A."},
        ModuleError{"bound_below_one", "1 2\n0 3\n", {"--bound", "0.999"},
                    "velmar:InputArguments: Upper bound on condition number must be greater "
                    "than one."},
        ModuleError{"complex_bound_below_one", "1+1i 2\n0 3\n", {"--bound", "0.5"},
                    "velmar:InputArguments: Upper bound on condition number must be greater "
                    "than one."}),
    [](const ::testing::TestParamInfo<ModuleError>& p) { return std::string(p.param.name); });

TEST_F(Command, WarningGoesToStandardErrorAndResultsStillComeOut) {
    const Outcome r = run({file("j.txt", "1 1\n0 1\n"), "--blocks", "1,1", "--output", results()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "warning: velmar:InaccurateResult: Some blocks have common or very close "
              "eigenvalues. Results may be inaccurate.\n");
    EXPECT_NE(r.out.find("Block sizes: 1 1\n"), std::string::npos);
    EXPECT_EQ(read_result("B.mtx").re, (std::vector<double>{1, 0, 0, 1}));
}

TEST_F(Command, BoundOfExactlyOneIsAccepted) {
    const Outcome r = run({file("a.txt", "1 10\n0 2\n"), "--bound", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- Malformed input ----------------------------------------------------------------

struct Malformed {
    const char* name;
    const char* text;
    int line;
    const char* words;
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedFiles : public Command, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedFiles, NameTheLineAndExitOne) {
    const Malformed& c = GetParam();
    const std::string path = file("bad.txt", c.text);
    const Outcome r = run({path});
    EXPECT_EQ(r.status, 1);
    const std::string head = "velmar:InputFile: '" + path + "', line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedFiles,
    ::testing::Values(
        Malformed{"short_row", "1 2\n3 4\n5\n", 3, "has 1 entry, but line 1 has 2"},
        Malformed{"stray_text", "1 2\n3 4 # note\n", 2, "not a number"},
        Malformed{"word_in_matrix_market", "%%MatrixMarket matrix array real general\n2 2\n1\nxyz\n",
                  4, "not a number"},
        Malformed{"truncated_matrix_market",
                  "%%MatrixMarket matrix array real general\n2 2\n1\n2\n3", 5,
                  "ends after 3 of 4 entries"},
        Malformed{"too_many_entries", "%%MatrixMarket matrix array real general\n1 1\n1\n2\n", 4,
                  "more entries"},
        // Before: "the input ends after 9 of 12 entries".
        Malformed{"size_line_not_square",
                  "%%MatrixMarket matrix array real general\n3 4\n1\n2\n3\n4\n5\n6\n7\n8\n9\n",
                  2, "the size line declares a 3x4 matrix, but A must be square"},
        Malformed{"order_above_limit", "%%MatrixMarket matrix array real general\n99999 99999\n1\n",
                  2, "above the largest order the command handles, 32768"},
        Malformed{"integer_field_with_fraction",
                  "%%MatrixMarket matrix coordinate integer general\n1 1 1\n1 1 1.5\n", 3,
                  "integers written in digits"}),
    [](const ::testing::TestParamInfo<Malformed>& p) { return std::string(p.param.name); });

TEST_F(Command, EmptyOrMissingInputIsAnError) {
    const Outcome empty = run({"-"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "velmar:InputFile: standard input: the input holds no matrix entries\n");

    const Outcome missing = run({(dir_ / "nothing.txt").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("velmar:InputFile: cannot open", 0), 0u) << missing.err;

    const Outcome directory = run({dir_.string()});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err.rfind("velmar:InputFile: cannot read", 0), 0u) << directory.err;
}

// ---- Usage, module path, output directory ---------------------------------------------

// The usage line, the first line of --help; the README shows the same.
const char kUsageLine[] =
    "Usage: velmar [--bound X | --blocks S1,S2,... | --limit-condition X | --split-by-region REGION] "
    "[--order KEY[,descend]] [--modal-coordinates BFILE,CFILE[,DFILE]] [--plot FILE.svg] [--summary] "
    "[--quiet] [--output DIR] "
    "[--format short|long|exact] [--module PATH] [FILE | -]\n";

// A command line, the exit status it gets, and text that must begin its
// standard output and its standard error (empty: nothing is required of it;
// "-" for the error: it must be empty).
struct CommandLine {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_begins;
    const char* err_begins;
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class CommandLines : public Command, public ::testing::WithParamInterface<CommandLine> {};

TEST_P(CommandLines, ExitStatusAndMessages) {
    const CommandLine& c = GetParam();
    file("a.txt", "1 10\n0 2\n");
    file("-dash.txt", "1 10\n0 2\n");
    // Relative names are the scratch directory's files.
    const Outcome r = shell("cd " + cli_testing::quote(dir_.string()) + " && " +
                            cli_testing::velmar(c.args) + " < /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << r.out;
    if (std::string(c.err_begins) == "-") {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    }
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("\nTry 'velmar --help'.\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLines,
    ::testing::Values(
        CommandLine{"unknown_option", {"--frobnicate"}, 2, "", "velmar:Usage: unknown option --frobnicate"},
        CommandLine{"unknown_short_option", {"-x"}, 2, "", "velmar:Usage: unknown option -x"},
        CommandLine{"abbreviated_option", {"--bou", "2"}, 2, "", "velmar:Usage: unknown option --bou"},
        CommandLine{"bound_without_value", {"--bound"}, 2, "", "velmar:Usage: option --bound needs a value"},
        CommandLine{"bound_not_a_number", {"--bound", "abc"}, 2, "", "velmar:Usage: --bound needs a number"},
        CommandLine{"bound_beyond_doubles", {"--bound", "1e400", "a.txt"}, 2, "",
                    "velmar:Usage: --bound 1e400 is beyond the largest double (about 1.8e308); "
                    "write inf for no bound"},
        CommandLine{"bound_nan", {"--bound", "nan", "a.txt"}, 2, "",
                    "velmar:Usage: --bound needs a number, not NaN"},
        CommandLine{"bound_inf", {"--bound", "inf", "a.txt"}, 0,
                    "A: 2x2 real, from a.txt\nMode: automatic, bound Inf ", "-"},
        CommandLine{"bound_fortran_exponent", {"--bound=1D1", "a.txt"}, 0,
                    "A: 2x2 real, from a.txt\nMode: automatic, bound 10 ", "-"},
        CommandLine{"bound_below_one_is_the_modules_error", {"--bound", "0.5", "a.txt"}, 1, "",
                    "velmar:InputArguments: Upper bound on condition number must be greater than one."},
        CommandLine{"blocks_not_numbers", {"--blocks", "1,x"}, 2, "", "velmar:Usage: --blocks needs numbers"},
        CommandLine{"blocks_empty_item", {"--blocks", "1,,2"}, 2, "", "velmar:Usage: --blocks needs numbers"},
        CommandLine{"format_unknown", {"--format", "wide"}, 2, "", "velmar:Usage: --format is short, long or exact"},
        CommandLine{"two_files", {"a.txt", "b.txt"}, 2, "", "velmar:Usage: more than one input file given"},
        CommandLine{"empty_file_name", {""}, 2, "", "velmar:Usage: an empty file name was given"},
        CommandLine{"bound_and_blocks", {"--bound", "2", "--blocks", "1,1"}, 2, "",
                    "velmar:Usage: --bound and --blocks cannot be combined"},
        CommandLine{"output_empty", {"--output="}, 2, "", "velmar:Usage: --output needs a directory"},
        CommandLine{"summary_with_value", {"--summary=yes"}, 2, "", "velmar:Usage: --summary takes no value"},
        CommandLine{"quiet_with_value", {"--quiet=yes"}, 2, "", "velmar:Usage: --quiet takes no value"},
        // An option given twice is refused rather than silently taking one
        // of the values.
        CommandLine{"bound_twice", {"--bound", "2", "--bound=3", "a.txt"}, 2, "",
                    "velmar:Usage: option --bound is given more than once"},
        CommandLine{"format_twice", {"--format", "long", "--format", "long"}, 2, "",
                    "velmar:Usage: option --format is given more than once"},
        CommandLine{"summary_twice", {"--summary", "--summary"}, 2, "",
                    "velmar:Usage: option --summary is given more than once"},
        CommandLine{"quiet_twice", {"--quiet", "--quiet"}, 2, "",
                    "velmar:Usage: option --quiet is given more than once"},
        CommandLine{"help", {"--help"}, 0, kUsageLine, "-"},
        CommandLine{"h", {"-h"}, 0, kUsageLine, "-"},
        // --help and --version act at once; what follows is not looked at,
        // but a usage error before them still counts.
        CommandLine{"help_before_a_bad_option", {"--help", "--frobnicate"}, 0, kUsageLine, "-"},
        CommandLine{"help_after_a_bad_option", {"--frobnicate", "--help"}, 2, "",
                    "velmar:Usage: unknown option --frobnicate"},
        CommandLine{"version", {"--version", "a.txt"}, 0, "velmar " VELMAR_VERSION "\n", "-"},
        // After --, an argument that starts with a dash is the file.
        CommandLine{"double_dash", {"--summary", "--", "-dash.txt"}, 0, "A: 2x2 real, from -dash.txt\n", "-"},
        CommandLine{"double_dash_then_option", {"--", "-dash.txt", "--summary"}, 2, "",
                    "velmar:Usage: more than one input file given"},
        CommandLine{"dash_reads_standard_input", {"-"}, 1, "",
                    "velmar:InputFile: standard input: the input holds no matrix entries"}),
    [](const ::testing::TestParamInfo<CommandLine>& p) { return std::string(p.param.name); });

TEST_F(Command, HelpDescribesOptionsAndDecisions) {
    const Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--bound", "--blocks", "--summary", "--output", "--format",
                             "--module", "--version", "-h, --help", "--  ", "67108864",
                             "coordinate", "pattern", "1.0D+00", "byte-order mark", "32768",
                             "4194304", "given once", "does not bound cond(T)"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // Nothing in the help says that the bound bounds cond(T).
    EXPECT_EQ(r.out.find("bound on the condition number"), std::string::npos);
    EXPECT_EQ(r.out.find("bound on cond"), std::string::npos);
}

// --summary prints exactly the full output without the B and T sections.
TEST_F(Command, SummaryIsTheFullOutputWithoutTheMatrices) {
    const std::string a = file("a.txt", kTable);
    const Outcome full = run({a, "--format", "exact"});
    const Outcome summary = run({"--summary", a, "--format", "exact"});
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(summary.status, 0) << summary.err;
    const std::size_t b = full.out.find("B =\n");
    const std::size_t figures = full.out.find("Scaled residual");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(figures, std::string::npos);
    EXPECT_EQ(summary.out, full.out.substr(0, b) + full.out.substr(figures));
}

// The bound limits each decoupling step, not cond(T): with bound 2 the
// built-in example still splits, with cond(T) far above 2, and the printed
// estimate says so; at the default bound it stays below and is not marked.
TEST_F(Command, ConditionEstimateAboveTheBoundIsMarked) {
    const Outcome tight = run({"--summary", "--bound", "2"});
    ASSERT_EQ(tight.status, 0) << tight.err;
    EXPECT_NE(tight.out.find("Mode: automatic, bound 2 (limits each step, not cond(T))\n"),
              std::string::npos) << tight.out;
    const std::size_t at = tight.out.find("(1-norm, LAPACK estimate):");
    ASSERT_NE(at, std::string::npos);
    const std::string line = tight.out.substr(at, tight.out.find('\n', at) - at);
    const double estimate = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    EXPECT_GT(estimate, 2.0);
    EXPECT_NE(line.find(", above the bound 2"), std::string::npos) << line;

    const Outcome loose = run({"--summary"});
    ASSERT_EQ(loose.status, 0) << loose.err;
    EXPECT_NE(loose.out.find("Mode: automatic, bound 1/sqrt(eps) = 67108864 (limits each step, "
                             "not cond(T))\n"),
              std::string::npos) << loose.out;
    EXPECT_EQ(loose.out.find("above the bound"), std::string::npos) << loose.out;

    // No bound in the prescribed mode, so nothing to mark.
    const Outcome prescribed = run({file("u.txt", "1 1e12\n0 2\n"), "--blocks", "1,1"});
    ASSERT_EQ(prescribed.status, 0) << prescribed.err;
    EXPECT_EQ(prescribed.out.find("above the bound"), std::string::npos) << prescribed.out;
}

// Long lists of block sizes and eigenvalues are wrapped at 80 columns.
TEST_F(Command, LongListsAreWrapped) {
    std::string diagonal;
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) diagonal += i == j ? std::to_string(i + 1) + " " : "0 ";
        diagonal += "\n";
    }
    const Outcome r = run({"--summary", file("d.txt", diagonal)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(r.out.find("Block sizes: 1 1 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    1 1 1"), std::string::npos) << r.out;
}

TEST_F(Command, ModulePathOption) {
    const Outcome good = run({"--module", VELMAR_MODULE_PATH});
    EXPECT_EQ(good.status, 0) << good.err;
    const Outcome bad = run({"--module", (dir_ / "libnone.so").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("velmar:ModuleNotFound: ", 0), 0u) << bad.err;
}

}  // namespace
