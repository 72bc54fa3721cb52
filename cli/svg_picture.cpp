/*
 * Turns a matrix, its block orders and the blocks' eigenvalues into one SVG string, built by
 * appending from top to bottom. Both panels work in two passes: the data is first scanned for its
 * range, then that range fixes the mapping by which ticks, markers, cells and labels are placed.
 * The range therefore has to be final, padded and of nonzero width before anything in the panel is
 * written. The block index ties the panels together, since markers, legend and outlines take their
 * colour from it through the same function. Numbers reach the text rounded to six significant
 * digits.
 */
#include "cli/svg_picture.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace velmar_cli {
namespace {

using cplx = std::complex<double>;

constexpr double kWidth = 1000, kHeight = 440;
// The two panels: x, y, width, height.
constexpr double kSpectrum[4] = {80, 60, 380, 320};
// Width and height must stay equal: one cell side, taken from the width, serves both directions.
// The panel ends at x = 880, which leaves room for the colour bar and its labels.
constexpr double kMagnitude[4] = {560, 60, 320, 320};

// Six significant digits keep the document short. The longest result, such as -1.23457e-308, fits
// the buffer easily.
std::string number(double x) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", x);
    return buffer;
}

// Works in a single pass over the input, so the ampersand of an inserted entity is not escaped
// again. The result fits element text and double-quoted attributes.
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
    static const int anchors[9][3] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                      {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                      {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
    // A NaN or infinite t takes the first colour, because converting such a value to int below
    // would be undefined.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 8.0;
    // The cap at 7 keeps k + 1 inside the table. For t = 1 the scaled value is 8, so k = 7 and f =
    // 1 give exactly the last anchor; t = 0.5 gives k = 4, f = 0 and #21908D.
    const int k = std::min(7, static_cast<int>(t));
    const double f = t - k;
    // Exactly a hash sign, six digits and the terminator; this fits because a mix of anchors stays
    // within 0 to 255.
    char buffer[8];
    int rgb[3];
    for (int c = 0; c < 3; ++c) {
        rgb[c] = static_cast<int>(std::lround(anchors[k][c] * (1 - f) + anchors[k + 1][c] * f));
    }
    std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return buffer;
}

// About five round ticks over [lo, hi].
std::vector<double> ticks(double lo, double hi) {
    std::vector<double> t;
    const double span = hi - lo;
    // The negated test also catches NaN. An empty or non-finite range gets no ticks, so the loop
    // below always has a usable step.
    if (!(span > 0) || !std::isfinite(span)) return t;
    const double raw = span / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    // Takes the first of 1, 2, 5 or 10 times the power of ten that reaches a fifth of the span.
    // For [0, 7], raw is 1.4 and the power 1, so the step is 2 and the ticks are 0, 2, 4, 6.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    }
    // The small slack keeps a tick that belongs on hi but lands just above it through accumulated
    // rounding.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
        // Rounding can leave a tiny remainder where zero is meant; it is replaced so that the
        // label reads 0.
        t.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
    }
    return t;
}

}  // namespace

// Colours repeat after seven blocks, so k = 7 looks like k = 0. k must not be negative, as the
// remainder would then index before the table.
std::string block_colour(int k) {
    static const char* palette[] = {"#4477AA", "#EE6677", "#228833", "#CCBB44",
                                    "#66CCEE", "#AA3377", "#BBBBBB"};
    return palette[k % 7];
}

// B is taken as square, with its entries stored column by column; only its row count is read.
std::string svg_picture(const MatrixView& B, const std::vector<int>& partition,
                        const std::vector<std::vector<cplx>>& eigenvalues,
                        const std::string& title) {
    const int n = B.rows;
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(kWidth) +
         "\" height=\"" + number(kHeight) + "\" viewBox=\"0 0 " + number(kWidth) + " " +
         number(kHeight) + "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + number(kWidth / 2) + "\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">" +
         escaped(title) + "</text>\n";

    // ---- The spectrum ----
    double re_lo = INFINITY, re_hi = -INFINITY, im_lo = INFINITY, im_hi = -INFINITY;
    // std::min and std::max keep the running bound when the new value is NaN, so a NaN part does
    // not spoil the range.
    for (const auto& values : eigenvalues) {
        for (const cplx& z : values) {
            re_lo = std::min(re_lo, z.real());
            re_hi = std::max(re_hi, z.real());
            im_lo = std::min(im_lo, z.imag());
            im_hi = std::max(im_hi, z.imag());
        }
    }
    // Without eigenvalues the bounds are still inverted infinities; they become a point at the
    // origin, which the padding widens to [-1, 1].
    if (!(re_lo <= re_hi)) re_lo = re_hi = im_lo = im_hi = 0.0;
    const double largest = std::max({std::abs(re_lo), std::abs(re_hi), std::abs(im_lo),
                                     std::abs(im_hi)});
    // Including the largest coordinate gives a lone eigenvalue some room: for 3 the pad is 0.24,
    // so the real axis runs from 2.76 to 3.24.
    double pad = 0.08 * std::max({re_hi - re_lo, im_hi - im_lo, largest});
    // When every value is zero the pad would be zero too, and px and py would divide by zero.
    if (!(pad > 0) || !std::isfinite(pad)) pad = 1.0;
    re_lo -= pad;
    re_hi += pad;
    im_lo -= pad;
    im_hi += pad;
    const double* a = kSpectrum;
    auto px = [&](double re) { return a[0] + a[2] * (re - re_lo) / (re_hi - re_lo); };
    // SVG's y grows downwards, so the distance is measured from im_hi to put larger imaginary
    // parts higher.
    auto py = [&](double im) { return a[1] + a[3] * (im_hi - im) / (im_hi - im_lo); };
    s += "<g id=\"spectrum\" data-area=\"" + number(a[0]) + " " + number(a[1]) + " " +
         number(a[2]) + " " + number(a[3]) + "\" data-real=\"" + number(re_lo) + " " +
         number(re_hi) + "\" data-imag=\"" + number(im_lo) + " " + number(im_hi) + "\">\n";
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
    // The zero axis is drawn only when zero lies strictly inside the range, and before the markers
    // so that they cover it.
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
         "\" font-size=\"12\" text-anchor=\"middle\">real part</text>\n";
    s += "<text transform=\"translate(" + number(a[0] - 52) + " " + number(a[1] + a[3] / 2) +
         ") rotate(-90)\" font-size=\"12\" text-anchor=\"middle\">imaginary part</text>\n";
    // A block without eigenvalues still gets its group, so the ids keep counting in step with the
    // blocks.
    for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
        const std::string colour = block_colour(static_cast<int>(k));
        s += "<g class=\"block\" id=\"block-" + std::to_string(k + 1) + "\" fill=\"" + colour +
             "\" stroke=\"black\" stroke-width=\"0.5\">";
        for (const cplx& z : eigenvalues[k]) {
            // The sign is written apart from the absolute value, so the tooltip reads 2 - 3i and
            // not 2 + -3i.
            s += "<circle cx=\"" + number(px(z.real())) + "\" cy=\"" + number(py(z.imag())) +
                 "\" r=\"4.5\"><title>block " + std::to_string(k + 1) + ": " + number(z.real()) +
                 (z.imag() < 0 ? " - " : " + ") + number(std::abs(z.imag())) +
                 "i</title></circle>";
        }
        s += "</g>\n";
    }
    // Twelve entries, 16 units apart, end at y = 244, well within the panel's height; with more
    // blocks the legend is left out.
    if (!eigenvalues.empty() && eigenvalues.size() <= 12) {
        for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
            // The legend, right of the panel, clear of the markers.
            const double y = a[1] + 8 + 16 * static_cast<double>(k);
            s += "<circle cx=\"" + number(a[0] + a[2] + 14) + "\" cy=\"" + number(y) +
                 "\" r=\"4\" fill=\"" + block_colour(static_cast<int>(k)) +
                 "\" stroke=\"black\" stroke-width=\"0.5\"/><text x=\"" +
                 number(a[0] + a[2] + 24) + "\" y=\"" + number(y + 4) +
                 "\" font-size=\"11\">block " + std::to_string(k + 1) + "</text>\n";
        }
    }
    s += "</g>\n";

    // ---- log10 |B| ----
    const double* m = kMagnitude;
    // At least one cell even for n = 0, since the cell count is a divisor below.
    const int cells = std::max(1, std::min(n, kPictureCells));
    // Need not be whole: n = 300 gives 128 cells of 2.34375 entries, so a cell spans two or three
    // rows. Up to 128 each entry has its own cell.
    const double per = n > 0 ? static_cast<double>(n) / cells : 1.0;  // entries per cell
    std::vector<double> largest_in(static_cast<std::size_t>(cells) * cells, 0.0);
    const std::size_t rows = static_cast<std::size_t>(n);
    for (int j = 0; j < n; ++j) {
        // The cap keeps the last indices in the last cell should the division round up.
        const int cj = std::min(cells - 1, static_cast<int>(j / per));
        for (int i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows;
            const double v = B.im ? std::hypot(B.re[at], B.im[at]) : std::abs(B.re[at]);
            double& cell = largest_in[static_cast<std::size_t>(std::min(cells - 1, static_cast<int>(i / per))) +
                                      static_cast<std::size_t>(cj) * cells];
            cell = std::max(cell, v);
        }
    }
    double lo = INFINITY, hi = -INFINITY;
    for (double v : largest_in) {
        // Zeros are skipped because their logarithm is minus infinity, which would wreck the
        // colour scale.
        if (v > 0) {
            lo = std::min(lo, std::log10(v));
            hi = std::max(hi, std::log10(v));
        }
    }
    if (!(lo <= hi)) lo = hi = 0.0;
    // Entries of equal magnitude would give a zero range; widening it keeps the divisions by hi -
    // lo valid and gives them all the lowest colour.
    if (hi - lo < 1e-12) hi = lo + 1;
    const double side = m[2] / cells;
    s += "<g id=\"magnitude\" data-area=\"" + number(m[0]) + " " + number(m[1]) + " " +
         number(m[2]) + " " + number(m[3]) + "\" data-cells=\"" + std::to_string(cells) +
         "\" data-log10=\"" + number(lo) + " " + number(hi) + "\">\n";
    s += "<text x=\"" + number(m[0] + m[2] / 2) + "\" y=\"" + number(m[1] - 10) +
         "\" font-size=\"14\" text-anchor=\"middle\">log10 |B|, blocks outlined" +
         (cells < n ? std::string(" (largest per cell)") : std::string()) + "</text>\n";
    s += "<rect x=\"" + number(m[0]) + "\" y=\"" + number(m[1]) + "\" width=\"" + number(m[2]) +
         "\" height=\"" + number(m[3]) + "\" fill=\"white\" stroke=\"black\"/>\n";
    for (int cj = 0; cj < cells; ++cj) {
        for (int ci = 0; ci < cells; ++ci) {
            const double v = largest_in[static_cast<std::size_t>(ci) + static_cast<std::size_t>(cj) * cells];
            if (!(v > 0)) continue;
            // Columns run along x and rows down y, so the first row is on top, as a matrix is
            // written.
            s += "<rect class=\"cell\" x=\"" + number(m[0] + cj * side) + "\" y=\"" +
                 number(m[1] + ci * side) + "\" width=\"" + number(side) + "\" height=\"" +
                 number(side) + "\" fill=\"" + map_colour((std::log10(v) - lo) / (hi - lo)) +
                 "\"/>";
        }
        s += "\n";
    }
    int start = 0;
    for (std::size_t k = 0; k < partition.size(); ++k) {
        // Scaled by n and not by the cell count, so outlines follow the true block borders even
        // when cells hold several entries. With n = 300 and blocks of 100 and 200, the second
        // starts 106.667 units in.
        const double scale = m[2] / std::max(1, n);
        s += "<rect class=\"outline\" x=\"" + number(m[0] + start * scale) + "\" y=\"" +
             number(m[1] + start * scale) + "\" width=\"" + number(partition[k] * scale) +
             "\" height=\"" + number(partition[k] * scale) + "\" fill=\"none\" stroke=\"" +
             block_colour(static_cast<int>(k)) + "\" stroke-width=\"1.5\"/>\n";
        start += partition[k];
    }
    // The colour bar.
    const double bx = m[0] + m[2] + 24, bw = 16;
    // The gradient runs from bottom to top, so the low end of the scale lies at the bottom,
    // matching the tick labels.
    s += "<defs><linearGradient id=\"map\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">";
    // Nine stops at eighths fall exactly on the anchors of map_colour, so the viewer's linear
    // blending between them follows the cell colours.
    for (int k = 0; k <= 8; ++k) {
        s += "<stop offset=\"" + number(k / 8.0) + "\" stop-color=\"" + map_colour(k / 8.0) +
             "\"/>";
    }
    s += "</linearGradient></defs>\n";
    s += "<rect x=\"" + number(bx) + "\" y=\"" + number(m[1]) + "\" width=\"" + number(bw) +
         "\" height=\"" + number(m[3]) + "\" fill=\"url(#map)\" stroke=\"black\"/>\n";
    for (double t : ticks(lo, hi)) {
        // Places hi at the top edge and lo at the bottom: for a range of -2 to 0, the tick -1
        // lands at y = 220.
        const double y = m[1] + m[3] * (hi - t) / (hi - lo);
        s += "<text x=\"" + number(bx + bw + 5) + "\" y=\"" + number(y + 4) +
             "\" font-size=\"11\">" + number(t) + "</text>\n";
    }
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace velmar_cli
