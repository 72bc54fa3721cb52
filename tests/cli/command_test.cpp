// The velmar command run as a process: each input format, the built-in
// example, malformed files, every error of the module that a command line
// can reach, the warning, usage errors and the files --output writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/matrix_io.h"
#include "tests/support/numeric_checks.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CMat;
using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::RMat;
using velmar_cli::ParsedMatrix;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Command : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velmar-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string file(const std::string& name, const std::string& text) const {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Runs the command with the arguments and the given standard input.
    Outcome run(const std::vector<std::string>& args, const std::string& input = "") const {
        const std::string in = file("stdin.txt", input);
        std::string command = quote(VELMAR_CLI_PATH);
        for (const std::string& a : args) command += " " + quote(a);
        command += " < " + quote(in) + " > " + quote((dir_ / "out.txt").string()) + " 2> " +
                   quote((dir_ / "err.txt").string());
        const int raw = std::system(command.c_str());
        Outcome r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(dir_ / "out.txt");
        r.err = slurp(dir_ / "err.txt");
        return r;
    }

    ParsedMatrix read_result(const std::string& name) const {
        ParsedMatrix m;
        velmar_cli::ParseError e;
        EXPECT_TRUE(velmar_cli::parse_matrix(slurp(dir_ / "results" / name), m, e))
            << name << ": " << e.message;
        return m;
    }

    std::string results() const { return (dir_ / "results").string(); }

    fs::path dir_;
};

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
    EXPECT_NE(r.out.find("Eigenvalues of each block:"), std::string::npos);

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

struct FormatCase {
    const char* name;
    const char* text;
    bool from_stdin;
};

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
    EXPECT_NE(r.out.find("block 2 (row 2): -1 + 2i"), std::string::npos) << r.out;
}

// The first size goes to the module as given and comes back in result 3;
// the first block is what the others leave.
TEST_F(Command, FirstBlockSizeIsPassedAsGiven) {
    const std::string a = file("u.txt", "1 2 3 4\n0 2 5 6\n0 0 3 7\n0 0 0 4\n");
    const Outcome r = run({a, "--blocks", "9,2", "--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Block sizes: 9 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("block 1 (rows 1-2): 1, 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("block 2 (rows 3-4): 3, 4"), std::string::npos) << r.out;
    EXPECT_EQ(read_result("blocks.mtx").re, (std::vector<double>{9, 2}));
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
    EXPECT_NE(r.out.find("  block 1 (row 1): 2\n  block 2 (row 2): 3\n"), std::string::npos);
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
        ModuleError{"complex_automatic", "1+1i 2\n0 3\n", {},
                    "velmar:InputArguments: Not supported for complex data yet"}),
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
        Malformed{"word_in_matrix_market", "%%MatrixMarket matrix array real general\n2 1\n1\nxyz\n",
                  4, "not a number"},
        Malformed{"truncated_matrix_market",
                  "%%MatrixMarket matrix array real general\n2 2\n1\n2\n3", 5,
                  "ends after 3 of 4 entries"},
        Malformed{"too_many_entries", "%%MatrixMarket matrix array real general\n1 1\n1\n2\n", 4,
                  "more entries"},
        Malformed{"absurd_size", "%%MatrixMarket matrix array real general\n99999 99999\n1\n", 2,
                  "needs more entries"}),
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

TEST_F(Command, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},
        {"--bound"},
        {"--bound", "abc"},
        {"--blocks", "1,x"},
        {"--blocks", "1,,2"},
        {"--format", "wide"},
        {"a.txt", "b.txt"},
        {"--bound", "2", "--blocks", "1,1"},
        {"--output="},
    };
    for (const auto& args : cases) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err.rfind("velmar:Usage: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Command, HelpDescribesOptionsAndExitsZero) {
    const Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"Usage: velmar", "--bound", "--blocks", "--output", "--format",
                             "--module", "67108864", "Matrix Market"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST_F(Command, ModulePathOption) {
    const Outcome good = run({"--module", VELMAR_MODULE_PATH});
    EXPECT_EQ(good.status, 0) << good.err;
    const Outcome bad = run({"--module", (dir_ / "libnone.so").string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("velmar:ModuleNotFound: ", 0), 0u) << bad.err;
}

TEST_F(Command, UnwritableOutputDirectoryIsAnError) {
    const Outcome r = run({"--output", "/proc/velmar-cannot-be-here"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("velmar:OutputFile: ", 0), 0u) << r.err;
}

}  // namespace
