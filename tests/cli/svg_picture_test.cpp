// The command's picture: the SVG document by its content (markers where the
// eigenvalues are, in the unit of the axes, every one of them visible, the
// cells and outlines of |B|, the row ticks, the title), extreme and empty
// inputs, and the command's --plot run as a process and rendered by a real
// renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli/matrix_io.h"
#include "cli/svg_picture.h"
#include "tests/cli/command_fixture.h"

namespace {

using cli_testing::Command;
using cli_testing::Outcome;
using cplx = std::complex<double>;
using Values = std::vector<std::vector<cplx>>;

// A real n-by-n B, column-major.
struct Square {
    int n = 0;
    std::vector<double> re;
    velmar_cli::MatrixView view() const { return {n, n, re.data(), nullptr}; }
};

Square real_matrix(int n, std::vector<double> column_major) { return {n, std::move(column_major)}; }

// A diagonal B with the given diagonal.
Square diagonal(const std::vector<double>& d) {
    const int n = static_cast<int>(d.size());
    Square B{n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0)};
    for (int i = 0; i < n; ++i) B.re[static_cast<std::size_t>(i) * (n + 1)] = d[i];
    return B;
}

std::vector<double> numbers_in(const std::string& text) {
    std::vector<double> v;
    const char* p = text.c_str();
    char* end = nullptr;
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

std::string attribute(const std::string& element, const std::string& name) {
    const std::regex pattern(" " + name + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(element, m, pattern) ? m[1].str() : std::string();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every number in every attribute but the colours ("#F8E626" is no number)
// is finite; strtod reads "inf" and "nan".
bool finite_attributes(const std::string& svg) {
    const std::regex value("=\"([^\"#]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), value); it != std::sregex_iterator(); ++it) {
        for (double x : numbers_in((*it)[1].str())) {
            if (!std::isfinite(x)) return false;
        }
    }
    return true;
}

// The spectrum panel's mapping, read from its attributes.
struct Spectrum {
    std::vector<double> area, re, im;
    double unit = 0;
    std::pair<double, double> at(cplx z) const {
        const double w = z.real() / unit, v = z.imag() / unit;
        return {area[0] + area[2] * (w - re[0]) / (re[1] - re[0]),
                area[1] + area[3] * (im[1] - v) / (im[1] - im[0])};
    }
};

Spectrum spectrum_of(const std::string& svg) {
    std::smatch m;
    Spectrum s;
    if (!std::regex_search(svg, m, std::regex("<g id=\"spectrum\"[^>]*>"))) return s;
    s.area = numbers_in(attribute(m[0], "data-area"));
    s.re = numbers_in(attribute(m[0], "data-real"));
    s.im = numbers_in(attribute(m[0], "data-imag"));
    s.unit = std::strtod(attribute(m[0], "data-unit").c_str(), nullptr);
    return s;
}

// The group of block k (from 1): its opening tag and its markers' (x, y).
struct Group {
    std::string tag;
    std::vector<std::pair<double, double>> markers;
};

Group group_of(const std::string& svg, std::size_t k) {
    Group g;
    std::smatch m;
    const std::regex group("(<g class=\"block\" id=\"block-" + std::to_string(k) + "\"[^>]*>)(.*?)</g>");
    if (!std::regex_search(svg, m, group)) return g;
    g.tag = m[1].str();
    const std::string body = m[2].str();
    const std::regex use("<use class=\"eigenvalue\"[^>]* x=\"([^\"]*)\" y=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), use); it != std::sregex_iterator(); ++it) {
        g.markers.emplace_back(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
    }
    return g;
}

// The rings around coincident eigenvalues: (count, x, y).
std::vector<std::vector<double>> rings_of(const std::string& svg) {
    std::vector<std::vector<double>> rings;
    const std::regex ring("<circle class=\"coincident\" data-count=\"([^\"]*)\" cx=\"([^\"]*)\" cy=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), ring); it != std::sregex_iterator(); ++it) {
        rings.push_back({std::stod((*it)[1].str()), std::stod((*it)[2].str()), std::stod((*it)[3].str())});
    }
    return rings;
}

TEST(SvgPicture, OneGroupPerBlockAtItsEigenvalues) {
    // Blocks 3 | [1 2; -2 1] | -5: eigenvalues 3, 1 +- 2i, -5.
    const Square B = real_matrix(4, {3, 0, 0, 0, 0, 1, -2, 0, 0, 2, 1, 0, 0, 0, 0, -5});
    const std::vector<int> partition{1, 2, 1};
    const Values values{{3.0}, {cplx(1, 2), cplx(1, -2)}, {-5.0}};
    const std::string svg = velmar_cli::svg_picture(B.view(), partition, values, "a <title> & more");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("a &lt;title&gt; &amp; more"), std::string::npos);

    const Spectrum s = spectrum_of(svg);
    ASSERT_EQ(s.area.size(), 4u);
    ASSERT_EQ(s.re.size(), 2u);
    ASSERT_EQ(s.im.size(), 2u);
    EXPECT_EQ(s.unit, 1.0);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const Group g = group_of(svg, k + 1);
        ASSERT_FALSE(g.tag.empty()) << "block " << k + 1;
        // Hollow markers in the block's colour and shape.
        EXPECT_EQ(attribute(g.tag, "stroke"), velmar_cli::block_colour(static_cast<int>(k)));
        EXPECT_EQ(attribute(g.tag, "fill"), "none");
        EXPECT_EQ(attribute(g.tag, "data-shape"), velmar_cli::block_shape(static_cast<int>(k)));
        ASSERT_EQ(g.markers.size(), values[k].size());
        for (std::size_t i = 0; i < g.markers.size(); ++i) {
            const auto want = s.at(values[k][i]);
            EXPECT_NEAR(g.markers[i].first, want.first, 1e-3);
            EXPECT_NEAR(g.markers[i].second, want.second, 1e-3);
        }
    }
    // Every eigenvalue inside the panel, clear of its frame.
    for (double re : {3.0, 1.0, -5.0}) {
        EXPECT_GT(re, s.re[0]);
        EXPECT_LT(re, s.re[1]);
    }
    EXPECT_TRUE(rings_of(svg).empty());
    // One cell per nonzero entry (n = 4 <= 128 cells), one outline per block.
    EXPECT_EQ(count(svg, "class=\"cell\""), 6u);
    EXPECT_EQ(count(svg, "class=\"outline\""), 3u);
}

// Markers of different blocks differ in shape, and eigenvalues at one point
// of the picture are ringed with their count: the workflow's close actuator
// poles -5 and -5.001 in blocks of their own, and a double eigenvalue 2 in
// one block, whose two markers coincide exactly.
TEST(SvgPicture, EveryEigenvalueStaysVisible) {
    Square B = diagonal({-1, -1, 2, 2, -5, -5.001});
    B.re[0 + 1 * 6] = 1;   // [-1 1; -4 -1]: -1 +- 2i
    B.re[1 + 0 * 6] = -4;
    B.re[2 + 3 * 6] = 1;   // [2 1; 0 2]: 2, 2
    const Values values{{cplx(-1, 2), cplx(-1, -2)}, {2.0, 2.0}, {-5.0}, {-5.001}};
    const std::string svg = velmar_cli::svg_picture(B.view(), {2, 2, 1, 1}, values, "close");
    for (int k = 0; k < 6; ++k) {
        for (int l = k + 1; l < 6; ++l) EXPECT_NE(velmar_cli::block_shape(k), velmar_cli::block_shape(l));
    }
    EXPECT_NE(velmar_cli::block_shape(6), velmar_cli::block_shape(6 + 7)) << "shape and colour repeat together";
    const Spectrum s = spectrum_of(svg);
    std::vector<std::vector<double>> rings = rings_of(svg);
    ASSERT_EQ(rings.size(), 2u);
    std::sort(rings.begin(), rings.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
    const auto actuator = s.at(-5.0005), doubled = s.at(2.0);
    EXPECT_EQ(rings[0][0], 2.0);
    EXPECT_NEAR(rings[0][1], actuator.first, 1e-3);
    EXPECT_NEAR(rings[0][2], actuator.second, 1e-3);
    EXPECT_EQ(rings[1][0], 2.0);
    EXPECT_NEAR(rings[1][1], doubled.first, 1e-3);
    EXPECT_NE(svg.find(">coincident</text>"), std::string::npos);
    for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_EQ(group_of(svg, k + 1).markers.size(), values[k].size());
    }
    // Apart by more than 1/200 of the axis range: no ring.
    const Values apart{{-5.0}, {-4.9}};
    EXPECT_TRUE(rings_of(velmar_cli::svg_picture(diagonal({-5, -4.9}).view(), {1, 1}, apart, "")).empty());
}

// Eigenvalues near the overflow threshold or the underflow threshold, and
// ones that are not finite: every coordinate stays finite, the axes take a
// unit, every finite eigenvalue has its marker where the unit puts it.
TEST(SvgPicture, ExtremeEigenvaluesGiveFiniteCoordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Values values;
        double unit;
        std::size_t not_drawn;
    } cases[] = {
        {{{1.2e308}, {-1.3e308}}, 1e308, 0},
        {{{cplx(1.5e308, 1e308), cplx(1.5e308, -1e308)}, {-1.7e308}}, 1e308, 0},
        {{{5e-324}, {-3e-310}}, 1e-310, 0},
        {{{2e-3}, {0.0}}, 1e-3, 0},
        {{{9999.0}, {0.01}}, 1.0, 0},
        {{{cplx(nan, nan), cplx(nan, nan)}, {3.0}}, 1.0, 2},
        {{{inf}, {-3e300}}, 1e300, 1},
    };
    for (const auto& c : cases) {
        std::vector<int> partition;
        std::vector<double> d;
        for (const auto& v : c.values) {
            partition.push_back(static_cast<int>(v.size()));
            for (const cplx& z : v) d.push_back(std::isfinite(z.real()) ? z.real() : 1e308);
        }
        const std::string svg = velmar_cli::svg_picture(diagonal(d).view(), partition, c.values, "extreme");
        const std::string label = std::to_string(c.values[0][0].real());
        EXPECT_TRUE(finite_attributes(svg)) << label;
        const Spectrum s = spectrum_of(svg);
        ASSERT_EQ(s.area.size(), 4u) << label;
        EXPECT_NEAR(s.unit / c.unit, 1.0, 1e-12) << label;
        for (std::size_t k = 0; k < c.values.size(); ++k) {
            const Group g = group_of(svg, k + 1);
            std::size_t drawn = 0;
            for (const cplx& z : c.values[k]) {
                if (!(std::isfinite(z.real()) && std::isfinite(z.imag()))) continue;
                ASSERT_LT(drawn, g.markers.size()) << label;
                const auto want = s.at(z);
                EXPECT_NEAR(g.markers[drawn].first, want.first, 1e-3) << label;
                EXPECT_NEAR(g.markers[drawn].second, want.second, 1e-3) << label;
                ++drawn;
            }
            EXPECT_EQ(g.markers.size(), drawn) << label;
        }
        if (c.not_drawn > 0) {
            EXPECT_NE(svg.find(std::to_string(c.not_drawn) + " eigenvalue"), std::string::npos) << label;
        } else {
            EXPECT_EQ(svg.find("not finite"), std::string::npos) << label;
        }
        if (c.unit != 1.0) {
            EXPECT_NE(svg.find("(\xC3\x97" "10<tspan"), std::string::npos) << label;
        }
    }
}

TEST(SvgPicture, EmptyMatrixGivesEmptyPanels) {
    const Square B;
    const std::string svg = velmar_cli::svg_picture(B.view(), {}, {}, velmar_cli::picture_title(0, 0));
    EXPECT_NE(svg.find("velmar: 0 blocks of a 0-by-0 matrix"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_TRUE(finite_attributes(svg));
    EXPECT_NE(svg.find("no eigenvalues"), std::string::npos);
    for (const char* absent : {"class=\"eigenvalue\"", "class=\"cell\"", "class=\"outline\"",
                               "class=\"row-tick\"", "class=\"block\""}) {
        EXPECT_EQ(svg.find(absent), std::string::npos) << absent;
    }
}

TEST(SvgPicture, IntegerRowAndColumnTicks) {
    const struct {
        long long n;
        std::vector<long long> ticks;
    } cases[] = {
        {0, {}}, {1, {1}}, {5, {1, 2, 3, 4, 5}}, {8, {1, 2, 3, 4, 5, 6, 7, 8}}, {9, {2, 4, 6, 8}},
        {17, {2, 4, 6, 8, 10, 12, 14, 16}}, {40, {5, 10, 15, 20, 25, 30, 35, 40}},
        {200, {50, 100, 150, 200}}, {1000, {200, 400, 600, 800, 1000}},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar_cli::index_ticks(c.n), c.ticks) << c.n;

    // In the document: at the middle of their row or column, for an n drawn
    // entry by entry and one drawn in cells.
    for (int n : {5, 300}) {
        const Square B = diagonal(std::vector<double>(static_cast<std::size_t>(n), 1.0));
        const std::string svg =
            velmar_cli::svg_picture(B.view(), {n}, {std::vector<cplx>(static_cast<std::size_t>(n), 1.0)}, "");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, std::regex("<g id=\"magnitude\"[^>]*>")));
        const std::vector<double> area = numbers_in(attribute(m[0], "data-area"));
        ASSERT_EQ(area.size(), 4u);
        for (const char* which : {"row", "column"}) {
            const std::regex tick(std::string("<text class=\"") + which +
                                  "-tick\" x=\"([^\"]*)\" y=\"([^\"]*)\"[^>]*>([^<]*)<");
            std::vector<long long> labels;
            for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
                const long long t = std::stoll((*it)[3].str());
                labels.push_back(t);
                const bool row = which[0] == 'r';
                const double at = std::stod((*it)[row ? 2 : 1].str()) - (row ? 4.0 : 0.0);
                const double want = area[row ? 1 : 0] + (static_cast<double>(t) - 0.5) * area[row ? 3 : 2] / n;
                EXPECT_NEAR(at, want, 1e-3) << which << " " << t;
            }
            EXPECT_EQ(labels, velmar_cli::index_ticks(n)) << which;
        }
    }
}

TEST(SvgPicture, TitleTakesTheArticleOfTheNumber) {
    const struct {
        long long n;
        const char* article;
    } cases[] = {
        {0, "a"},   {1, "a"},     {7, "a"},      {8, "an"},     {11, "an"},   {18, "an"},
        {19, "a"},  {80, "an"},   {89, "an"},    {100, "a"},    {108, "a"},   {180, "a"},
        {800, "an"}, {899, "an"}, {1100, "a"},   {8000, "an"},  {11000, "an"}, {18500, "an"},
        {81000, "an"}, {110000, "a"}, {8000000, "an"}, {1000000, "a"},
    };
    for (const auto& c : cases) EXPECT_STREQ(velmar_cli::article(c.n), c.article) << c.n;
    EXPECT_EQ(velmar_cli::picture_title(5, 8), "velmar: 5 blocks of an 8-by-8 matrix");
    EXPECT_EQ(velmar_cli::picture_title(1, 3), "velmar: 1 block of a 3-by-3 matrix");
}

TEST(SvgPicture, LargeMatricesAreDrawnInCells) {
    Square B{300, std::vector<double>(300 * 300)};
    for (std::size_t k = 0; k < B.re.size(); ++k) B.re[k] = static_cast<double>(k % 17) - 8.0;
    const std::string svg = velmar_cli::svg_picture(B.view(), {300}, {{}}, "large");
    EXPECT_NE(svg.find("data-cells=\"128\""), std::string::npos);
    EXPECT_LT(svg.size(), 2000000u);
}

// The pictures the command writes, of its built-in example and of
// eigenvalues near the overflow threshold: exit 0, finite coordinates, one
// marker per eigenvalue, valid SVG for a real renderer (librsvg's
// rsvg-convert, when it is installed).
TEST_F(Command, PlotRendersWithARealRenderer) {
    const bool renderer = std::system("command -v rsvg-convert > /dev/null 2>&1") == 0;
    const struct {
        std::vector<std::string> input;
        std::size_t eigenvalues;
        const char* title;
    } cases[] = {
        {{}, 6, "velmar: 4 blocks of a 6-by-6 matrix"},
        {{file("big.txt", "1e308 1e308\n0 -1e308\n")}, 2, "velmar: 2 blocks of a 2-by-2 matrix"},
    };
    for (const auto& c : cases) {
        const std::string svg = (dir_ / "picture.svg").string();
        std::vector<std::string> args = c.input;
        args.insert(args.end(), {"--summary", "--plot", svg});
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = cli_testing::slurp(svg);
        EXPECT_NE(text.find(c.title), std::string::npos) << c.title;
        EXPECT_TRUE(finite_attributes(text)) << c.title;
        EXPECT_EQ(count(text, "<use class=\"eigenvalue\""), c.eigenvalues) << c.title;
        if (!renderer) continue;
        const std::string png = (dir_ / "picture.png").string();
        const Outcome rendered = shell("rsvg-convert -o " + cli_testing::quote(png) + " " +
                                       cli_testing::quote(svg));
        EXPECT_EQ(rendered.status, 0) << rendered.err;
        const std::string image = cli_testing::slurp(png);
        ASSERT_GT(image.size(), 1000u);
        EXPECT_EQ(image.substr(1, 3), "PNG");
        if (const char* keep = std::getenv("VELMAR_PICTURE_DIR"); keep && c.input.empty()) {
            shell("cp " + cli_testing::quote(png) + " " + cli_testing::quote(std::string(keep) + "/cli.png"));
        }
    }
    if (!renderer) GTEST_SKIP() << "rsvg-convert is not installed (Debian: librsvg2-bin)";
}

}  // namespace
