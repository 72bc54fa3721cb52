/*
 * Builds a complete SVG document as one string, appending elements in paint order so that later
 * ones cover earlier ones. The left panel maps data coordinates to canvas coordinates through two
 * linear functions and draws axes, markers, rings and a legend. The right panel draws coloured
 * cells, block outlines, row and column ticks and a colour bar. Eigenvalues are stored block after
 * block, so a running index over the block sizes ties each one to its block's colour and shape.
 * Ranges, cell values, tick positions and texts are taken as given; the spectrum mapping divides
 * by the range widths, so these must not be zero.
 */
#include "cli/svg_picture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numeric>

namespace velmar_cli {
namespace {

using cplx = std::complex<double>;

// The canvas has to hold what hangs outside the panels: the colour bar ends at 610 + 310 + 20 + 16
// = 956, and its labels start at 961.
constexpr double kWidth = 1000, kHeight = 440;
// The two panels: x, y, width, height. Between them the legend of the
// spectrum, left of the |B| panel's row ticks.
constexpr double kSpectrum[4] = {80, 60, 380, 320};
// Kept square, since cells and outlines take both their width and their height from the panel's
// width.
constexpr double kMagnitude[4] = {610, 60, 310, 310};

// Six significant digits fit the buffer easily, exponent and sign included. It relies on a numeric
// locale with a decimal point, because a decimal comma would split the coordinates.
std::string number(double x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", x);
    return buffer;
}

// Works byte by byte. UTF-8 sequences pass unchanged, since none of their bytes equals one of the
// four characters replaced.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Viridis at nine points; the colour of t in [0, 1] between them.
std::string map_colour(double t) {
    // Nine anchors bound eight equal intervals, each 0.125 wide in t.
    static const int anchors[9][3] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                      {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                      {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    // Non-finite input must go before the clamp, which would let NaN through to the integer
    // conversion below. NaN arises as 0/0 when all cells share one value and the range has no
    // width; it gets the lowest colour, and so does infinity.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 8.0;
    // At t = 1 the scaled value is 8, and k + 1 would run past the table. Held at 7, k leaves f =
    // 1, which gives the last anchor exactly.
    const int k = std::min(7, static_cast<int>(t));
    const double f = t - k;
    // Exactly room for the hash sign, six hex digits and the terminator; interpolating between
    // anchors keeps each channel within 0 to 255, so two digits suffice.
    char buffer[8];
    int rgb[3];
    for (int c = 0; c < 3; ++c) {
        // For t = 0.0625 the scaled value is 0.5, so k = 0 and f = 0.5: 69.5, 22.5 and 103 round
        // to 70, 23 and 103, giving #461767.
        rgb[c] = static_cast<int>(std::lround(anchors[k][c] * (1 - f) + anchors[k + 1][c] * f));
    }
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return buffer;
}

// About five round ticks over [lo, hi].
std::vector<double> ticks(double lo, double hi) {
    std::vector<double> t;
    const double span = hi - lo;
    // Written as a negated comparison so that a NaN span is refused together with an empty or
    // reversed one; the logarithm below needs a positive number.
    if (!(span > 0) || !std::isfinite(span)) return t;
    const double raw = span / 5;
    // Rounds the raw step up to 1, 2, 5 or 10 times a power of ten. For [-1.2, 1.2] raw is 0.48
    // and power 0.1, so 5 is the first factor that reaches it; the step is 0.5 and the ticks are
    // -1, -0.5, 0, 0.5 and 1.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    }
    // Repeated addition gathers rounding error, so the end is loosened by a billionth of a step to
    // keep a tick that falls on hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
        // A sum that should be zero can end as something like 5e-17, or as negative zero, and
        // would be labelled so.
        t.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    }
    return t;
}

// The shapes of the markers, centred on the origin, for <use>.
const char kShapes[] =
    "<defs>"
    "<circle id=\"shape-circle\" r=\"4.5\"/>"
    "<rect id=\"shape-square\" x=\"-4\" y=\"-4\" width=\"8\" height=\"8\"/>"
    "<path id=\"shape-diamond\" d=\"M0,-5.5L5.5,0L0,5.5L-5.5,0Z\"/>"
    "<path id=\"shape-triangle-up\" d=\"M0,-5.8L5,2.9L-5,2.9Z\"/>"
    "<path id=\"shape-triangle-down\" d=\"M0,5.8L5,-2.9L-5,-2.9Z\"/>"
    "<path id=\"shape-cross\" d=\"M-4.5,-4.5L4.5,4.5M-4.5,4.5L4.5,-4.5\"/>"
    "</defs>\n";

// A marker of block k's shape at (x, y): an eigenvalue's, with its value
// as a tooltip, or (without one) the legend's.
std::string marker(int k, double x, double y, const std::string& tip) {
    // The class keeps legend markers apart from real eigenvalues for anyone counting elements. The
    // tip is inserted as it stands, so it must hold no markup characters. Colour, stroke width and
    // the hollow fill are inherited from the group the caller opens around the marker.
    return std::string("<use class=\"") + (tip.empty() ? "key" : "eigenvalue") + "\" xlink:href=\"#shape-" + block_shape(k) + "\" x=\"" +
           number(x) + "\" y=\"" + number(y) + "\">" +
           (tip.empty() ? std::string() : "<title>" + tip + "</title>") + "</use>";
}

// "real part" with the unit of the axis, as text with a raised exponent.
std::string axis_label(const std::string& what, int e) {
    if (e == 0) return what;
    // The literal is split before the 10 because its digits would otherwise be read as part of the
    // hex escape. A dy shift carries on to the text after it, so the second tspan moves back down
    // by the same 5. The result is markup and must not be escaped.
    return what + " (\xC3\x97" "10<tspan dy=\"-5\" font-size=\"9\">" + std::to_string(e) +
           "</tspan><tspan dy=\"5\">)</tspan>";
}

}  // namespace

std::string block_colour(int k) {
    static const char* palette[] = {"#4477AA", "#EE6677", "#228833", "#CCBB44",
                                    "#66CCEE", "#AA3377", "#BBBBBB"};
    // k must not be negative. Colours repeat after seven blocks and shapes after six, so k = 7 has
    // the first colour again but the second shape.
    return palette[k % 7];
}

std::string block_shape(int k) {
    static const char* shapes[] = {"circle",      "square",        "diamond",
                                   "triangle-up", "triangle-down", "cross"};
    // These names must match the ids in kShapes, as marker() builds its reference from them.
    return shapes[k % 6];
}

// The title and the note are the only free text in the data, and both go through escaped();
// everything else inserted is a number or a fixed string.
std::string svg_picture(const velmar_analysis::PictureData& d) {
    // The order of the matrix, taken from the block sizes; the grid of cells may be coarser.
    const int n = std::accumulate(d.sizes.begin(), d.sizes.end(), 0);
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
         "version=\"1.1\" width=\"" + number(kWidth) +
         "\" height=\"" + number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " +
         number(kHeight) + "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
    s += kShapes;
    // Painted before everything else, as an SVG has no background of its own.
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + number(kWidth / 2) + "\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">" +
         escaped(d.title) + "</text>\n";

    // ---- The spectrum ----
    const int e = d.unit_exponent;
    const double re_lo = d.real_range[0], re_hi = d.real_range[1];
    const double im_lo = d.imag_range[0], im_hi = d.imag_range[1];
    const double* a = kSpectrum;
    // With a real range of [-2, 2], re = 1 lands at 80 + 380 * 3 / 4 = 365.
    auto px = [&](double re) { return a[0] + a[2] * (re - re_lo) / (re_hi - re_lo); };
    // SVG's y grows downwards, so the distance is measured from the upper end: with [-2, 2], im =
    // 1 lands at 60 + 320 / 4 = 140.
    auto py = [&](double im) { return a[1] + a[3] * (im_hi - im) / (im_hi - im_lo); };
    s += "<g id=\"spectrum\" data-area=\"" + number(a[0]) + " " + number(a[1]) + " " +
         number(a[2]) + " " + number(a[3]) + "\" data-unit=\"1e" + std::to_string(e) +
         "\" data-real=\"" + number(re_lo) + " " + number(re_hi) + "\" data-imag=\"" +
         number(im_lo) + " " + number(im_hi) + "\">\n";
    s += "<text x=\"" + number(a[0] + a[2] / 2) + "\" y=\"" + number(a[1] - 10) +
         "\" font-size=\"14\" text-anchor=\"middle\">Eigenvalues by block</text>\n";
    s += "<rect x=\"" + number(a[0]) + "\" y=\"" + number(a[1]) + "\" width=\"" + number(a[2]) +
         "\" height=\"" + number(a[3]) + "\" fill=\"none\" stroke=\"black\"/>\n";
    for (double t : ticks(re_lo, re_hi)) {
        s += "<line x1=\"" + number(px(t)) + "\" y1=\"" + number(a[1] + a[3]) + "\" x2=\"" +
             number(px(t)) + "\" y2=\"" + number(a[1] + a[3] + 5) + "\" stroke=\"black\"/>";
        s += "<text x=\"" + number(px(t)) + "\" y=\"" + number(a[1] + a[3] + 19) +
             "\" font-size=\"11\" text-anchor=\"middle\">" + number(t) + "</text>\n";
    }
    for (double t : ticks(im_lo, im_hi)) {
        s += "<line x1=\"" + number(a[0] - 5) + "\" y1=\"" + number(py(t)) + "\" x2=\"" +
             number(a[0]) + "\" y2=\"" + number(py(t)) + "\" stroke=\"black\"/>";
        s += "<text x=\"" + number(a[0] - 8) + "\" y=\"" + number(py(t) + 4) +
             "\" font-size=\"11\" text-anchor=\"end\">" + number(t) + "</text>\n";
    }
    // Drawn only when zero lies strictly inside the range; at an end the line would fall on the
    // frame.
    if (re_lo < 0 && re_hi > 0) {
        s += "<line x1=\"" + number(px(0)) + "\" y1=\"" + number(a[1]) + "\" x2=\"" +
             number(px(0)) + "\" y2=\"" + number(a[1] + a[3]) +
             "\" stroke=\"#999999\" stroke-width=\"0.6\"/>\n";
    }
    if (im_lo < 0 && im_hi > 0) {
        s += "<line x1=\"" + number(a[0]) + "\" y1=\"" + number(py(0)) + "\" x2=\"" +
             number(a[0] + a[2]) + "\" y2=\"" + number(py(0)) +
             "\" stroke=\"#999999\" stroke-width=\"0.6\"/>\n";
    }
    s += "<text x=\"" + number(a[0] + a[2] / 2) + "\" y=\"" + number(a[1] + a[3] + 38) +
         "\" font-size=\"12\" text-anchor=\"middle\">" + axis_label("real part", e) + "</text>\n";
    s += "<text transform=\"translate(" + number(a[0] - 52) + " " + number(a[1] + a[3] / 2) +
         ") rotate(-90)\" font-size=\"12\" text-anchor=\"middle\">" +
         axis_label("imaginary part", e) + "</text>\n";
    // Hollow markers, a shape per block: markers of different blocks at one
    // point stay visible one inside the other.
    std::size_t next = 0;
    // next is not reset between blocks: with sizes 2 and 1, the first block takes entries 0 and 1
    // and the second takes entry 2. The arrays x, y and values must hold at least n entries.
    for (std::size_t k = 0; k < d.sizes.size(); ++k) {
        const int block = static_cast<int>(k);
        s += "<g class=\"block\" id=\"block-" + std::to_string(k + 1) + "\" data-shape=\"" +
             block_shape(block) + "\" fill=\"none\" stroke=\"" + block_colour(block) +
             "\" stroke-width=\"1.6\">";
        // Skipping an entry still advances next through the loop header, so the following blocks
        // keep their own eigenvalues.
        for (const std::size_t end = next + static_cast<std::size_t>(d.sizes[k]); next < end; ++next) {
            if (std::isnan(d.x[next])) continue;  // not finite: not drawn
            // The tooltip quotes values, while the position comes from x and y, which share the
            // panel's ranges.
            const cplx z = d.values[next];
            s += marker(block, px(d.x[next]), py(d.y[next]),
                        "block " + std::to_string(k + 1) + ": " + number(z.real()) +
                            (z.imag() < 0 ? " - " : " + ") + number(std::abs(z.imag())) + "i");
        }
        s += "</g>\n";
    }
    // The groups of eigenvalues at one point of the picture, which would
    // still hide one another within a block, or between blocks of one
    // shape: a ring around each, with its count.
    if (!d.coincident.empty()) {
        // Comes after all the blocks, so that no marker covers a ring or its count.
        s += "<g id=\"coincident\" fill=\"none\" stroke=\"black\" stroke-width=\"0.8\">";
        for (const velmar_analysis::CoincidentGroup& g : d.coincident) {
            const double x = px(g.x), y = py(g.y);
            const std::string count = std::to_string(g.members.size());
            // The count needs its own fill and no stroke, since it would inherit the hollow style
            // of the rings.
            s += "<circle class=\"coincident\" data-count=\"" + count + "\" cx=\"" + number(x) +
                 "\" cy=\"" + number(y) + "\" r=\"10\"/><text x=\"" + number(x + 9) + "\" y=\"" +
                 number(y - 9) + "\" font-size=\"11\" fill=\"black\" stroke=\"none\">\xC3\x97" +
                 count + "</text>";
        }
        s += "</g>\n";
    }
    // With eigenvalues left out, the note sits in the lower left corner, where it leaves the
    // middle to the other markers; any other note is centred.
    if (d.not_finite > 0) {
        s += "<text class=\"not-drawn\" x=\"" + number(a[0] + 6) + "\" y=\"" +
             number(a[1] + a[3] - 8) + "\" font-size=\"11\">" + escaped(d.note) + "</text>\n";
    } else if (!d.note.empty()) {
        s += "<text class=\"not-drawn\" x=\"" + number(a[0] + a[2] / 2) + "\" y=\"" +
             number(a[1] + a[3] / 2) + "\" font-size=\"12\" text-anchor=\"middle\" "
             "fill=\"#666666\">" + escaped(d.note) + "</text>\n";
    }
    // Twelve rows 16 apart run from y = 68 to 244, and the row for coincident points follows at
    // 260, still above the panel's lower edge at 380.
    if (!d.sizes.empty() && d.sizes.size() <= 12) {
        // The legend, right of the panel, clear of the markers.
        const double x = a[0] + a[2] + 14;
        double y = a[1] + 8;
        // y advances in the loop header, so after the loop it already stands at the free row used
        // for the ring's entry.
        for (std::size_t k = 0; k < d.sizes.size(); ++k, y += 16) {
            const int block = static_cast<int>(k);
            s += "<g fill=\"none\" stroke=\"" + block_colour(block) + "\" stroke-width=\"1.6\">" +
                 marker(block, x, y, "") + "</g><text x=\"" + number(x + 11) + "\" y=\"" +
                 number(y + 4) + "\" font-size=\"11\">block " + std::to_string(k + 1) +
                 "</text>\n";
        }
        if (!d.coincident.empty()) {
            s += "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) +
                 "\" r=\"6\" fill=\"none\" stroke=\"black\" stroke-width=\"0.8\"/><text x=\"" +
                 number(x + 11) + "\" y=\"" + number(y + 4) +
                 "\" font-size=\"11\">coincident</text>\n";
        }
    }
    s += "</g>\n";

    // ---- log10 |B| ----
    const double* m = kMagnitude;
    const int cells = d.cells;
    const double lo = d.log10_range[0], hi = d.log10_range[1];
    // The lower bound of 1 avoids a division by zero for an empty matrix, whose loops then draw
    // nothing.
    const double side = m[2] / std::max(1, cells);
    s += "<g id=\"magnitude\" data-area=\"" + number(m[0]) + " " + number(m[1]) + " " +
         number(m[2]) + " " + number(m[3]) + "\" data-cells=\"" + std::to_string(cells) +
         "\" data-log10=\"" + number(lo) + " " + number(hi) + "\">\n";
    s += "<text x=\"" + number(m[0] + m[2] / 2) + "\" y=\"" + number(m[1] - 10) +
         "\" font-size=\"14\" text-anchor=\"middle\">log10 |B|, blocks outlined" +
         (cells < n ? std::string(" (largest per cell)") : std::string()) + "</text>\n";
    s += "<rect x=\"" + number(m[0]) + "\" y=\"" + number(m[1]) + "\" width=\"" + number(m[2]) +
         "\" height=\"" + number(m[3]) + "\" fill=\"white\" stroke=\"black\"/>\n";
    // Cells are stored column by column: cj is the column and sets x, ci is the row and sets y.
    for (int cj = 0; cj < cells; ++cj) {
        for (int ci = 0; ci < cells; ++ci) {
            const double v = d.cell_log10[static_cast<std::size_t>(ci) + static_cast<std::size_t>(cj) * cells];
            if (std::isnan(v)) continue;  // exact zeros: blank
            s += "<rect class=\"cell\" x=\"" + number(m[0] + cj * side) + "\" y=\"" +
                 number(m[1] + ci * side) + "\" width=\"" + number(side) + "\" height=\"" +
                 number(side) + "\" fill=\"" + map_colour((v - lo) / (hi - lo)) + "\"/>";
        }
        s += "\n";
    }
    // Outlines and ticks count matrix rows, not cells, so they stay in place when one cell covers
    // several rows. For n = 620 scale is 0.5, and a block of 100 starting after 200 rows begins
    // 100 units into the panel and is 50 wide.
    const double scale = m[2] / std::max(1, n);  // one row or column
    int start = 0;
    // Follows the cells so that the outlines stay visible on top; start is the number of rows in
    // the blocks before this one.
    for (std::size_t k = 0; k < d.sizes.size(); ++k) {
        s += "<rect class=\"outline\" x=\"" + number(m[0] + start * scale) + "\" y=\"" +
             number(m[1] + start * scale) + "\" width=\"" + number(d.sizes[k] * scale) +
             "\" height=\"" + number(d.sizes[k] * scale) + "\" fill=\"none\" stroke=\"" +
             block_colour(static_cast<int>(k)) + "\" stroke-width=\"1.5\"/>\n";
        start += d.sizes[k];
    }
    // Row and column numbers, at the middle of their row or column.
    for (int t : d.ticks) {
        // Ticks count from 1, so row t spans t - 1 to t and its middle is t - 0.5. For n = 10
        // scale is 31, and tick 1 sits at 15.5.
        const double at = (static_cast<double>(t) - 0.5) * scale;
        s += "<line x1=\"" + number(m[0] + at) + "\" y1=\"" + number(m[1] + m[3]) + "\" x2=\"" +
             number(m[0] + at) + "\" y2=\"" + number(m[1] + m[3] + 4) +
             "\" stroke=\"black\"/><text class=\"column-tick\" x=\"" + number(m[0] + at) +
             "\" y=\"" + number(m[1] + m[3] + 16) + "\" font-size=\"11\" text-anchor=\"middle\">" +
             std::to_string(t) + "</text>";
        s += "<line x1=\"" + number(m[0] - 4) + "\" y1=\"" + number(m[1] + at) + "\" x2=\"" +
             number(m[0]) + "\" y2=\"" + number(m[1] + at) +
             "\" stroke=\"black\"/><text class=\"row-tick\" x=\"" + number(m[0] - 6) + "\" y=\"" +
             number(m[1] + at + 4) + "\" font-size=\"11\" text-anchor=\"end\">" +
             std::to_string(t) + "</text>\n";
    }
    // The colour bar.
    const double bx = m[0] + m[2] + 20, bw = 16;
    // The gradient runs from the bottom (y1 = 1) to the top, which puts the low end of the range
    // at the foot of the bar.
    s += "<defs><linearGradient id=\"map\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    // Nine stops fall exactly on the anchors of map_colour(), and the viewer's linear blend
    // between them matches the cells' colours up to rounding.
    for (int k = 0; k <= 8; ++k) {
        s += "<stop offset=\"" + number(k / 8.0) + "\" stop-color=\"" + map_colour(k / 8.0) +
             "\"/>";
    }
    s += "</linearGradient></defs>\n";
    s += "<rect x=\"" + number(bx) + "\" y=\"" + number(m[1]) + "\" width=\"" + number(bw) +
         "\" height=\"" + number(m[3]) + "\" fill=\"url(#map)\" stroke=\"black\"/>\n";
    // ticks() returns nothing when hi equals lo, so the division below is never reached with a
    // zero width.
    for (double t : ticks(lo, hi)) {
        const double y = m[1] + m[3] * (hi - t) / (hi - lo);
        s += "<text x=\"" + number(bx + bw + 5) + "\" y=\"" + number(y + 4) +
             "\" font-size=\"11\">" + number(t) + "</text>\n";
    }
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace velmar_cli
