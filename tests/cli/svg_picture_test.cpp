// The command's picture: the SVG document draws the analysis core's
// picture data (markers at the data's positions, a ring per coincident
// group, the cells, outlines and ticks of |B|, the title and the note),
// in the block's colour and shape, and the command's --plot run as a
// process and rendered by a real renderer. The rules of the data are the
// core's, tested in tests/analysis.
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

#include "analysis/analysis.h"
#include "cli/svg_picture.h"
#include "tests/cli/command_fixture.h"

namespace {

namespace va = velmar_analysis;
using cli_testing::Command;
using cli_testing::Outcome;

// A real n-by-n B, column-major.
struct Square {
    int n = 0;
    std::vector<double> re;
    double& operator()(int i, int j) { return re[static_cast<std::size_t>(i + j * n)]; }
};

// A diagonal B with the given diagonal.
Square diagonal(const std::vector<double>& d) {
    const int n = static_cast<int>(d.size());
    Square B{n, std::vector<double>(static_cast<std::size_t>(n) * n, 0.0)};
    for (int i = 0; i < n; ++i) B(i, i) = d[i];
    return B;
}

// The core's picture data of B with its blocks, as the command draws it.
va::PictureData data_of(const Square& B, const std::vector<double>& blocks) {
    va::PictureData d;
    const va::Status s = va::picture_data(va::real_matrix(B.n, B.n, B.re.data()),
                                          va::BlockList{blocks.data(), blocks.size()},
                                          va::kPictureCells, &d);
    EXPECT_TRUE(s.ok()) << s.message;
    return d;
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

// The spectrum panel's mapping of a position in the axes' units, read
// from its attributes.
struct Spectrum {
    std::vector<double> area, re, im;
    double unit = 0;
    std::pair<double, double> at(double x, double y) const {
        return {area[0] + area[2] * (x - re[0]) / (re[1] - re[0]),
                area[1] + area[3] * (im[1] - y) / (im[1] - im[0])};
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

// The workflow's spectrum: -1 +- 2i, a double eigenvalue 2 in one block,
// and the close poles -5 and -5.001 in blocks of their own.
Square workflow() {
    Square B = diagonal({-1, -1, 2, 2, -5, -5.001});
    B(0, 1) = 1;
    B(1, 0) = -4;
    B(2, 3) = 1;
    return B;
}

TEST(SvgPicture, DrawsTheCoresData) {
    const Square B = workflow();
    va::PictureData d = data_of(B, {2, 2, 1, 1});
    ASSERT_EQ(d.coincident.size(), 2u);
    d.title = "a <title> & more";
    const std::string svg = velmar_cli::svg_picture(d);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find(">a &lt;title&gt; &amp; more</text>"), std::string::npos);

    const Spectrum s = spectrum_of(svg);
    ASSERT_EQ(s.area.size(), 4u);
    ASSERT_EQ(s.re.size(), 2u);
    ASSERT_EQ(s.im.size(), 2u);
    EXPECT_EQ(s.unit, 1.0);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(s.re[k], d.real_range[k], 1e-5);
        EXPECT_NEAR(s.im[k], d.imag_range[k], 1e-5);
    }
    std::size_t at = 0;
    for (std::size_t k = 0; k < d.sizes.size(); ++k) {
        const Group g = group_of(svg, k + 1);
        ASSERT_FALSE(g.tag.empty()) << "block " << k + 1;
        // Hollow markers in the block's colour and shape.
        EXPECT_EQ(attribute(g.tag, "stroke"), velmar_cli::block_colour(static_cast<int>(k)));
        EXPECT_EQ(attribute(g.tag, "fill"), "none");
        EXPECT_EQ(attribute(g.tag, "data-shape"), velmar_cli::block_shape(static_cast<int>(k)));
        ASSERT_EQ(g.markers.size(), static_cast<std::size_t>(d.sizes[k]));
        for (const auto& marker : g.markers) {
            const auto want = s.at(d.x[at], d.y[at]);
            EXPECT_NEAR(marker.first, want.first, 1e-3) << at;
            EXPECT_NEAR(marker.second, want.second, 1e-3) << at;
            ++at;
        }
    }
    // A ring per group at its centre, with its count; and in the legend.
    const std::vector<std::vector<double>> rings = rings_of(svg);
    ASSERT_EQ(rings.size(), d.coincident.size());
    for (std::size_t g = 0; g < rings.size(); ++g) {
        const auto want = s.at(d.coincident[g].x, d.coincident[g].y);
        EXPECT_EQ(rings[g][0], static_cast<double>(d.coincident[g].members.size()));
        EXPECT_NEAR(rings[g][1], want.first, 1e-3);
        EXPECT_NEAR(rings[g][2], want.second, 1e-3);
    }
    EXPECT_EQ(count(svg, ">\xC3\x97" "2</text>"), 2u);
    EXPECT_NE(svg.find(">coincident</text>"), std::string::npos);
    EXPECT_EQ(svg.find("class=\"not-drawn\""), std::string::npos);

    // One cell per nonzero entry (n = 6 <= 128 cells), one outline per
    // block, the ticks at the middle of their row or column.
    EXPECT_EQ(count(svg, "class=\"cell\""), 9u);
    EXPECT_EQ(count(svg, "class=\"outline\""), d.sizes.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("<g id=\"magnitude\"[^>]*>")));
    const std::vector<double> area = numbers_in(attribute(m[0], "data-area"));
    ASSERT_EQ(area.size(), 4u);
    for (const char* which : {"row", "column"}) {
        const std::regex tick(std::string("<text class=\"") + which +
                              "-tick\" x=\"([^\"]*)\" y=\"([^\"]*)\"[^>]*>([^<]*)<");
        std::vector<int> labels;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
            const int t = std::stoi((*it)[3].str());
            labels.push_back(t);
            const bool row = which[0] == 'r';
            const double got = std::stod((*it)[row ? 2 : 1].str()) - (row ? 4.0 : 0.0);
            const double want = area[row ? 1 : 0] + (t - 0.5) * area[row ? 3 : 2] / B.n;
            EXPECT_NEAR(got, want, 1e-3) << which << " " << t;
        }
        EXPECT_EQ(labels, d.ticks) << which;
    }
}

// The shapes and colours of the blocks: six shapes against seven colours.
TEST(SvgPicture, BlocksDifferInShapeOrColour) {
    for (int k = 0; k < 6; ++k) {
        for (int l = k + 1; l < 6; ++l) EXPECT_NE(velmar_cli::block_shape(k), velmar_cli::block_shape(l));
    }
    for (int k = 0; k < 42; ++k) {
        for (int l = k + 1; l < 42; ++l) {
            EXPECT_TRUE(velmar_cli::block_shape(k) != velmar_cli::block_shape(l) ||
                        velmar_cli::block_colour(k) != velmar_cli::block_colour(l))
                << k << " " << l;
        }
    }
}

// Eigenvalues near the overflow threshold are drawn in the data's unit, with
// finite coordinates; one that is not finite is left out and the note says
// so (the core gives no such eigenvalue for a finite 2-by-2 B, so the data
// is edited here).
TEST(SvgPicture, ExtremeAndMissingEigenvalues) {
    Square huge = diagonal({1e308, -1e308});
    huge(0, 1) = 1e308;
    va::PictureData d = data_of(huge, {1, 1});
    ASSERT_EQ(d.unit_exponent, 308);
    std::string svg = velmar_cli::svg_picture(d);
    EXPECT_TRUE(finite_attributes(svg));
    Spectrum s = spectrum_of(svg);
    EXPECT_EQ(s.unit, 1e308);
    EXPECT_NE(svg.find("(\xC3\x97" "10<tspan dy=\"-5\" font-size=\"9\">308</tspan>"), std::string::npos);
    for (std::size_t k = 0; k < 2; ++k) {
        const Group g = group_of(svg, k + 1);
        ASSERT_EQ(g.markers.size(), 1u);
        const auto want = s.at(d.x[k], d.y[k]);
        EXPECT_NEAR(g.markers[0].first, want.first, 1e-3);
    }

    d.values[0] = std::complex<double>(std::numeric_limits<double>::infinity(), 0.0);
    d.x[0] = d.y[0] = std::numeric_limits<double>::quiet_NaN();
    d.not_finite = 1;
    d.note = "1 eigenvalue not finite: not drawn";
    svg = velmar_cli::svg_picture(d);
    EXPECT_TRUE(finite_attributes(svg));
    EXPECT_TRUE(group_of(svg, 1).markers.empty());
    EXPECT_EQ(group_of(svg, 2).markers.size(), 1u);
    EXPECT_NE(svg.find(">1 eigenvalue not finite: not drawn</text>"), std::string::npos);
}

TEST(SvgPicture, EmptyMatrixGivesEmptyPanels) {
    const std::string svg = velmar_cli::svg_picture(data_of(Square{}, {}));
    EXPECT_NE(svg.find("velmar: 0 blocks of a 0-by-0 matrix"), std::string::npos);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_TRUE(finite_attributes(svg));
    EXPECT_NE(svg.find(">no eigenvalues</text>"), std::string::npos);
    for (const char* absent : {"class=\"eigenvalue\"", "class=\"cell\"", "class=\"outline\"",
                               "class=\"row-tick\"", "class=\"block\""}) {
        EXPECT_EQ(svg.find(absent), std::string::npos) << absent;
    }
}

// A B above 128 rows in the data's cells, each drawn as one square.
TEST(SvgPicture, LargeMatricesAreDrawnInCells) {
    Square B{300, std::vector<double>(300 * 300)};
    for (std::size_t k = 0; k < B.re.size(); ++k) B.re[k] = static_cast<double>(k % 17) - 8.0;
    const va::PictureData d = data_of(B, {});
    const std::string svg = velmar_cli::svg_picture(d);
    EXPECT_NE(svg.find("data-cells=\"128\""), std::string::npos);
    EXPECT_NE(svg.find("(largest per cell)"), std::string::npos);
    const auto drawn = static_cast<std::size_t>(
        std::count_if(d.cell_log10.begin(), d.cell_log10.end(), [](double v) { return !std::isnan(v); }));
    EXPECT_EQ(count(svg, "class=\"cell\""), drawn);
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
