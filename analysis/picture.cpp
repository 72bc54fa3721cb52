// The data of a picture: every coordinate finite, whatever the scale of B.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {
namespace {

// Axis limits [lo, hi] around values in [least, most] (finite): a tenth of
// the width as margin on each side, or, for a single point c, half a unit
// or 1/256 of |c|, whichever is larger; clamped to the doubles, where the
// margin would leave them.
void axis(double least, double most, double* range) {
    const double half = most / 2 - least / 2;
    double lo, hi;
    if (half > 0) {
        const double margin = half / 5;
        lo = least - margin;
        hi = most + margin;
    } else {
        const double margin = std::max(0.5, std::abs(least) / 256);
        lo = least - margin;
        hi = least + margin;
    }
    range[0] = std::max(lo, -DBL_MAX);
    range[1] = std::min(hi, DBL_MAX);
}

// (v - lo) / (hi - lo) on halves, so that no difference overflows; in [0, 1].
double position(double v, const double* range) {
    const double p = (v / 2 - range[0] / 2) / (range[1] / 2 - range[0] / 2);
    return std::clamp(p, 0.0, 1.0);
}

// log10 |z| without forming |z| where it would overflow or underflow.
double log10_magnitude(cplx z) {
    const double a = std::abs(z.real()), b = std::abs(z.imag());
    const double big = std::max(a, b), small = std::min(a, b);
    if (big == 0) return -INFINITY;
    const double ratio = small / big;
    return std::log10(big) + 0.5 * std::log10(1 + ratio * ratio);
}

PictureData picture(const MatrixIn& B, BlockList blocks, int max_cells, double radius) {
    if (max_cells < 1) fail("velmar:InputArguments", "The picture needs at least one cell.");
    if (!(radius >= 0) || !std::isfinite(radius)) {
        fail("velmar:InputArguments", "The marker radius must be finite and not negative.");
    }
    require_square_finite(B, "B");
    const int n = B.rows;
    PictureData p;
    p.sizes = sizes_of(n, blocks);
    require_whole_pieces(B, p.sizes);
    int start = 0;
    for (int size : p.sizes) {
        const std::vector<cplx> w = eigenvalues_of_block(B, start, size);
        p.values.insert(p.values.end(), w.begin(), w.end());
        start += size;
    }
    if (n == 0) return p;
    // Eigenvalues that the QR algorithm could not give (NaN) take no place.
    double re_lo = INFINITY, re_hi = -INFINITY, im_lo = INFINITY, im_hi = -INFINITY;
    for (const cplx& z : p.values) {
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) continue;
        re_lo = std::min(re_lo, z.real());
        re_hi = std::max(re_hi, z.real());
        im_lo = std::min(im_lo, z.imag());
        im_hi = std::max(im_hi, z.imag());
    }
    if (re_lo > re_hi) re_lo = re_hi = im_lo = im_hi = 0.0;
    axis(re_lo, re_hi, p.real_range);
    axis(im_lo, im_hi, p.imag_range);
    const std::size_t values = p.values.size();
    p.x.resize(values);
    p.y.resize(values);
    for (std::size_t k = 0; k < values; ++k) {
        const cplx z = p.values[k];
        const bool ok = std::isfinite(z.real()) && std::isfinite(z.imag());
        p.x[k] = ok ? position(z.real(), p.real_range) : 0.5;
        p.y[k] = ok ? position(z.imag(), p.imag_range) : 0.5;
    }
    // Markers under earlier ones: a sweep over the values in the order of x.
    p.coincident.assign(values, 0);
    std::vector<std::size_t> by_x(values);
    std::iota(by_x.begin(), by_x.end(), 0);
    std::stable_sort(by_x.begin(), by_x.end(),
                     [&](std::size_t a, std::size_t b) { return p.x[a] < p.x[b]; });
    for (std::size_t a = 0; a < values; ++a) {
        for (std::size_t b = a + 1; b < values && p.x[by_x[b]] - p.x[by_x[a]] <= radius; ++b) {
            const std::size_t i = by_x[a], j = by_x[b];
            if (std::hypot(p.x[i] - p.x[j], p.y[i] - p.y[j]) <= radius) {
                ++p.coincident[std::max(i, j)];
            }
        }
    }
    // The cells of log10 |B|.
    p.cells = std::min(n, max_cells);
    const std::size_t cells = static_cast<std::size_t>(p.cells);
    p.cell_log10.assign(cells * cells, NAN);
    auto edge = [&](std::size_t k) {
        return static_cast<std::size_t>(static_cast<unsigned long long>(k) * n / cells);
    };
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t cj = 0; cj < cells; ++cj) {
        for (std::size_t ci = 0; ci < cells; ++ci) {
            double best = -INFINITY;
            for (std::size_t j = edge(cj); j < edge(cj + 1); ++j) {
                for (std::size_t i = edge(ci); i < edge(ci + 1); ++i) {
                    best = std::max(best, log10_magnitude(at(B, i, j)));
                }
            }
            if (best > -INFINITY) {
                p.cell_log10[ci + cj * cells] = best;
                lo = std::min(lo, best);
                hi = std::max(hi, best);
            }
        }
    }
    if (lo <= hi) {
        p.log10_range[0] = lo;
        p.log10_range[1] = hi;
    }
    return p;
}

}  // namespace
}  // namespace core

Status picture_data(const MatrixIn& B, BlockList blocks, int max_cells, double radius,
                    PictureData* result) {
    return core::guarded([&] { *result = core::picture(B, blocks, max_cells, radius); });
}

}  // namespace velmar_analysis
