// The command's picture of a block diagonalization by its content and by a
// real renderer, and the command's analysis options run as a process (the
// analysis itself is the core's, tested in tests/analysis).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/analysis_host.h"
#include "cli/svg_picture.h"
#include "tests/cli/command_fixture.h"
#include "tests/support/numeric_checks.h"

namespace {

using cli_testing::Command;
using cli_testing::Outcome;
using testing_support::kResidualThreshold;
using testing_support::RMat;
using cplx = std::complex<double>;
using velmar_cli::Dense;

// A random-looking but fixed n-by-n matrix.
Dense fixed_matrix(int n, unsigned seed) {
    // The constructor gives d.re its n*n entries, which the loop relies on; re holds them column
    // by column.
    Dense d(n, n, false);
    unsigned x = seed;
    for (double& v : d.re) {
        // Unsigned arithmetic wraps, so a seed yields the same entries on any platform with a
        // 32-bit unsigned. The shift drops the low bits, which repeat with short periods in such a
        // generator. The remainder 0 to 2000 becomes -1 to 1 in steps of 0.001: 1500 gives 0.5.
        x = x * 1103515245u + 12345u;
        v = static_cast<double>((x >> 8) % 2001) / 1000.0 - 1.0;
    }
    return d;
}

// ---- The SVG picture -----------------------------------------------------------------------

std::vector<double> numbers_in(const std::string& text) {
    std::vector<double> v;
    const char* p = text.c_str();
    char* end = nullptr;
    // strtod leaves end at p when no number starts there. The step by one character then passes
    // over separators, and without it the loop would never finish. "0,10 20" gives 0, 10 and 20.
    while (*p) {
        const double x = std::strtod(p, &end);
        if (end == p) {
            ++p;
            continue;
        }
        v.push_back(x);
        p = end;
    }
    return v;
}

// Returns the value of the first match, or an empty string when the attribute is absent, which
// numbers_in turns into an empty list. The name goes into the pattern as it is and may match the
// end of a longer one ("area" is found in data-area), so callers pass it in full.
std::string attribute(const std::string& element, const std::string& name) {
    const std::regex pattern(name + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(element, m, pattern) ? m[1].str() : std::string();
}

TEST(SvgPicture, OneGroupPerBlockAtItsEigenvalues) {
    Dense B(4, 4, false);
    // Stored by columns: 3, then the block [1 2; -2 1] with the eigenvalues 1+2i and 1-2i, then
    // -5.
    B.re = {3, 0, 0, 0, 0, 1, -2, 0, 0, 2, 1, 0, 0, 0, 0, -5};
    const std::vector<int> partition{1, 2, 1};
    std::vector<std::vector<cplx>> values;
    {
        velmar_analysis::BlockValues v;
        // BlockList points to doubles and does not take the int partition, so this copy has to
        // live until the call returns.
        const std::vector<double> list(partition.begin(), partition.end());
        ASSERT_TRUE(velmar_analysis::block_eigenvalues(
                        velmar_analysis::real_matrix(4, 4, B.re.data()),
                        velmar_analysis::BlockList{list.data(), list.size()}, &v)
                        .ok());
        std::size_t start = 0;
        // The eigenvalues come in one list, block after block. The sizes 1, 2, 1 cut it into
        // [0,1), [1,3) and [3,4), which gives svg_picture one list per block.
        for (int r : partition) {
            values.emplace_back(v.values.begin() + static_cast<std::ptrdiff_t>(start),
                                v.values.begin() + static_cast<std::ptrdiff_t>(start + r));
            start += static_cast<std::size_t>(r);
        }
    }
    const std::string svg = velmar_cli::svg_picture(B.view(), partition, values, "a <title> & more");
    // rfind from position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);

    // The matches hold iterators into svg, which therefore stays a named string. m is used again
    // for each block below, after the three lists have been copied out of it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("<g id=\"spectrum\"[^>]*>")));
    const std::vector<double> area = numbers_in(attribute(m[0], "data-area"));
    const std::vector<double> re = numbers_in(attribute(m[0], "data-real"));
    const std::vector<double> im = numbers_in(attribute(m[0], "data-imag"));
    // Stops here when the attribute is missing, before area[0] to area[3] are read.
    ASSERT_EQ(area.size(), 4u);
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The lazy (.*?) ends at the first </g>, so a block cannot swallow the next one. The dot
        // matches no line break, so the group has to be written on one line, with class, id and
        // fill in this order. Ids count from 1 and colours from 0: block-1 has block_colour(0).
        const std::regex group("<g class=\"block\" id=\"block-" + std::to_string(k + 1) +
                               "\" fill=\"([^\"]*)\"[^>]*>(.*?)</g>");
        ASSERT_TRUE(std::regex_search(svg, m, group)) << "block " << k + 1;
        EXPECT_EQ(m[1].str(), velmar_cli::block_colour(static_cast<int>(k)));
        // A named copy, because the regex iterator keeps pointing into it throughout the loop.
        const std::string circles = m[2].str();
        std::vector<std::pair<double, double>> drawn;
        const std::regex circle("<circle cx=\"([^\"]*)\" cy=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(circles.begin(), circles.end(), circle);
             it != std::sregex_iterator(); ++it) {
            drawn.emplace_back(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
        }
        // Circles and eigenvalues are compared index by index, so the count must agree first and
        // the circles must be drawn in the order of the values.
        ASSERT_EQ(drawn.size(), values[k].size());
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const cplx z = values[k][i];
            // data-area is read as left, top, width and height, and the two ranges as lowest and
            // highest value. The vertical axis is turned over since y grows downwards in SVG: with
            // top 10, height 80 and a range from -4 to 4, the imaginary part 2 lands at 10 +
            // 80*(4-2)/8 = 30. The tolerance allows for coordinates printed with few decimals.
            EXPECT_NEAR(drawn[i].first, area[0] + area[2] * (z.real() - re[0]) / (re[1] - re[0]), 1e-3);
            EXPECT_NEAR(drawn[i].second, area[1] + area[3] * (im[1] - z.imag()) / (im[1] - im[0]), 1e-3);
        }
    }
    // One cell per nonzero entry (n = 4 <= 128 cells), one outline per block.
    std::size_t cells = 0, outlines = 0;
    for (std::size_t at = svg.find("class=\"cell\""); at != std::string::npos;
         at = svg.find("class=\"cell\"", at + 1)) ++cells;
    for (std::size_t at = svg.find("class=\"outline\""); at != std::string::npos;
         at = svg.find("class=\"outline\"", at + 1)) ++outlines;
    // The nonzero entries are 3, 1, -2, 2, 1 and -5; the zeros inside and outside the blocks get
    // no cell.
    EXPECT_EQ(cells, 6u);
    EXPECT_EQ(outlines, 3u);
}

TEST(SvgPicture, LargeMatricesAreDrawnInCells) {
    const Dense B = fixed_matrix(300, 5);
    // One block of order 300 with an empty list of eigenvalues, so the spectrum has no points to
    // draw.
    const std::string svg = velmar_cli::svg_picture(B.view(), {300}, {{}}, "large");
    EXPECT_NE(svg.find("data-cells=\"128\""), std::string::npos);
    // 300x300 is 90000 entries but 128x128 only 16384 cells, so the bound leaves about 120 bytes a
    // cell. Drawing entry by entry would have just 22 bytes for each.
    EXPECT_LT(svg.size(), 2000000u);
}

// ---- The command's new options ----------------------------------------------------------

const char kModel[] = "0 1 0\n-5 -2 1\n0 0 -3\n";

// Copies the values in their stored order and drops any imaginary parts, so it suits real results
// only.
RMat real_of(const velmar_cli::ParsedMatrix& p) {
    RMat m(p.rows, p.cols);
    m.a = p.re;
    return m;
}

TEST_F(Command, OrderedBlocksKeepTheResidual) {
    // No input file is named, so the command takes its built-in example. results() is the
    // directory read_result reads from.
    const Outcome r = run({"--order", "real,descend", "--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Order: blocks sorted by the largest real part of their eigenvalues, "
                         "descending"), std::string::npos) << r.out;
    const RMat T = real_of(read_result("T.mtx"));
    const RMat B = real_of(read_result("B.mtx"));
    std::vector<int> sizes;
    // The file is parsed into doubles; block sizes are small whole numbers, so the cast loses
    // nothing.
    for (double s : read_result("blocks.mtx").re) sizes.push_back(static_cast<int>(s));
    EXPECT_EQ(sizes, (std::vector<int>{1, 2, 2, 1}));
    // The built-in example, as the help describes it.
    const double rows[6][6] = {{-5, -1, 9, 5, -5, -6}, {-9, 3, 9, 5, -5, -6}, {-4, -3, 8, 7, -5, -6},
                               {-5, 0, 5, 8, -5, -6},  {-2, -2, 2, 7, -3, -5}, {-5, 0, 5, 6, -5, -4}};
    RMat A(6, 6);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) A(i, j) = rows[i][j];
    }
    // A comes from the table above and not from the command, so a command that worked on another
    // matrix would fail here.
    EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_TRUE(testing_support::zero_outside_blocks(B, sizes));
    // Descending order puts the 1x1 block with the eigenvalue 4 first and the one with -3 last.
    EXPECT_NEAR(B(0, 0), 4.0, 1e-13);
    EXPECT_NEAR(B(5, 5), -3.0, 1e-13);
}

TEST_F(Command, SeparationAndLimitAndModalCoordinates) {
    const std::string a = file("a.txt", kModel);
    // The eigenvalues of kModel are -1+2i, -1-2i (from x^2 + 2x + 5) and -3, so all three lie to
    // the left.
    const Outcome s = run({a, "--split-by-region", "left", "--summary"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("the first block holds 3 eigenvalues"), std::string::npos) << s.out;
    const Outcome right = run({a, "--split-by-region", "right", "--output", results()});
    ASSERT_EQ(right.status, 0) << right.err;
    // An empty first block is kept as size 0, so the first entry still counts the eigenvalues
    // inside the region. This is read before the next run writes to the same directory.
    EXPECT_EQ(read_result("blocks.mtx").re, (std::vector<double>{0, 3}));

    const Outcome l = run({a, "--limit-condition", "10", "--modal-coordinates",
                           file("b.txt", "0\n0\n1\n") + "," + file("c.txt", "1 0 0\n") + "," +
                               file("d.txt", "0.5\n"),
                           "--output", results()});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Mode: automatic under the limit cond(T) <= 10: bound"), std::string::npos);
    const RMat T = real_of(read_result("T.mtx"));
    const RMat Bm = real_of(read_result("Bm.mtx"));
    const RMat Cm = real_of(read_result("Cm.mtx"));
    // A change of state coordinates leaves D as it is, so the comparison is exact.
    EXPECT_EQ(read_result("Dm.mtx").re, (std::vector<double>{0.5}));
    // T*Bm = B and Cm = C*T (C = e1', so Cm is T's first row).
    for (int i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (int l2 = 0; l2 < 3; ++l2) sum += T(i, l2) * Bm(l2, 0);
        // Bm comes from solving with T and carries rounding errors, hence a tolerance, while
        // multiplying by e1' only picks out entries of T, hence equality for Cm.
        EXPECT_NEAR(sum, i == 2 ? 1.0 : 0.0, 1e-14);
        EXPECT_EQ(Cm(0, i), T(0, i));
    }
}

TEST_F(Command, NewOptionErrors) {
    const std::string a = file("a.txt", kModel);
    // The files named in the table are all written while it is built, before the first run. Two
    // cases that gave different text to one file name would both see the later text.
    const struct {
        std::vector<std::string> args;
        // 2 goes with velmar:Usage, a command line that cannot be understood; 1 goes with a run
        // that fails on its values, data or files.
        int status;
        const char* err_begins;
    } cases[] = {
        {{a, "--limit-condition", "0.5"}, 1, "velmar:InputArguments: The condition target must be at least 1"},
        {{a, "--limit-condition", "x"}, 2, "velmar:Usage: --limit-condition needs a number"},
        {{a, "--split-by-region", "stable"}, 2, "velmar:Usage: --split-by-region is left, right, inside or outside"},
        {{a, "--order", "size"}, 2, "velmar:Usage: --order is real or modulus"},
        {{a, "--bound", "10", "--split-by-region", "left"}, 2, "velmar:Usage: --bound, --blocks, --limit-condition"},
        {{a, "--modal-coordinates", "x.txt"}, 2, "velmar:Usage: --modal-coordinates needs the files of B and C"},
        {{a, "--modal-coordinates", file("b.txt", "1 2\n") + "," + file("c.txt", "1 0 0\n")}, 1,
         "velmar:SizeMismatch: B ('"},
        {{file("r.txt", "1 2 3\n"), "--split-by-region", "left"}, 1,
         "velmar:OutputArguments: A must be a square matrix of doubles"},
        {{a, "--plot", (dir_ / "missing" / "p.svg").string()}, 1, "velmar:OutputFile: cannot write"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.err_begins << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    }
    // The eigenvalues are 0 and -1, and 0 lies on the imaginary axis, the edge of the left
    // half-plane. This is only a warning: the run still succeeds.
    const Outcome boundary = run({file("z.txt", "0 1\n0 -1\n"), "--split-by-region", "left", "--summary"});
    EXPECT_EQ(boundary.status, 0);
    EXPECT_NE(boundary.err.find("warning: velmar:InaccurateResult: An eigenvalue lies on the boundary"),
              std::string::npos) << boundary.err;
}

const char kComplex[] = "-1+1i 2 0.5i\n0.5 2-1i 1\n0 1i -3+0.5i\n";

TEST_F(Command, ComplexSeparation) {
    const std::string c = file("c.txt", kComplex);
    const Outcome s = run({c, "--split-by-region", "left", "--output", results()});
    ASSERT_EQ(s.status, 0) << s.err;
    const velmar_cli::ParsedMatrix list = read_result("blocks.mtx");
    const velmar_cli::ParsedMatrix t = read_result("T.mtx"), b = read_result("B.mtx");
    // Both files must carry imaginary parts, or the checks below would compare the wrong kind of
    // matrix.
    ASSERT_TRUE(t.is_complex && b.is_complex);
    EXPECT_EQ(list.re, (std::vector<double>{2, 1}));
    // The first block holds the two eigenvalues left of the axis, the second
    // the one right of it, and nothing couples them.
    EXPECT_EQ(b.re[2 + 3 * 0], 0.0);
    EXPECT_EQ(b.re[0 + 3 * 2], 0.0);
    EXPECT_GT(b.re[2 + 3 * 2], 0.0);
    // Reads the input file again for the residual. The lambda returns a value, so it uses
    // EXPECT_TRUE: gtest's ASSERT macros work only in functions returning void.
    const velmar_cli::ParsedMatrix a = [&] {
        velmar_cli::ParsedMatrix m;
        velmar_cli::ParseError e;
        EXPECT_TRUE(velmar_cli::parse_matrix(cli_testing::slurp(c), m, e));
        return m;
    }();
    auto complex_of = [](const velmar_cli::ParsedMatrix& p) {
        testing_support::CMat m(p.rows, p.cols);
        for (std::size_t k = 0; k < p.re.size(); ++k) {
            // A table without imaginary parts counts as having zeros there, and its im is not
            // read.
            m.a[k] = testing_support::cplx(p.re[k], p.is_complex ? p.im[k] : 0.0);
        }
        return m;
    };
    EXPECT_LT(testing_support::similarity_residual(complex_of(a), complex_of(t), complex_of(b)),
              kResidualThreshold);
}

TEST_F(Command, ComplexLimit) {
    const std::string c = file("c.txt", kComplex);
    const Outcome l = run({c, "--limit-condition", "1e3", "--summary"});
    ASSERT_EQ(l.status, 0) << l.err;
    // The limit is given as 1e3 and reported as 1000, so the message shows the parsed number and
    // not the argument's text.
    EXPECT_NE(l.out.find("Mode: automatic under the limit cond(T) <= 1000"), std::string::npos);
}

// The picture the command writes is valid SVG for a real renderer
// (librsvg's rsvg-convert, when it is installed).
TEST_F(Command, PlotRendersWithARealRenderer) {
    const std::string svg = (dir_ / "picture.svg").string();
    const Outcome r = run({"--summary", "--plot", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = cli_testing::slurp(svg);
    EXPECT_NE(text.find("id=\"block-4\""), std::string::npos);
    // The skip comes after the checks that need no renderer, so those still run everywhere.
    if (std::system("command -v rsvg-convert > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "rsvg-convert is not installed (Debian: librsvg2-bin)";
    }
    const std::string png = (dir_ / "picture.png").string();
    const Outcome rendered = shell("rsvg-convert -o " + cli_testing::quote(png) + " " +
                                   cli_testing::quote(svg));
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    const std::string image = cli_testing::slurp(png);
    // Must hold before the next line, since substr throws when the start lies beyond the end, as
    // it would for an empty file.
    ASSERT_GT(image.size(), 1000u);
    // A PNG file starts with a byte that is not text, followed by these three letters.
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // TearDown deletes the scratch directory, so a picture to be looked at later has to be copied
    // out here. The outcome of the copy does not affect the test.
    if (const char* keep = std::getenv("VELMAR_PICTURE_DIR")) {
        shell("cp " + cli_testing::quote(png) + " " + cli_testing::quote(std::string(keep) + "/cli.png"));
    }
}

}  // namespace
