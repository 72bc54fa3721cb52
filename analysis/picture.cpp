// The data of a picture: what every host draws, by one set of rules, with
// every coordinate finite whatever the scale of B.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {
namespace {

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// The exponent of the axes' unit for the largest |part| of the drawn
// eigenvalues.
int axis_exponent(double largest) {
    if (largest > 0 && (largest >= 1e4 || largest < 1e-2)) {
        return static_cast<int>(std::floor(std::log10(largest)));
    }
    return 0;
}

// x * 10^-e in two factors, each representable for any exponent of a
// double's magnitude (10^-e itself can overflow or underflow).
double in_units(double x, int e) {
    const int a = -e / 2;
    return x * std::pow(10.0, a) * std::pow(10.0, -e - a);
}

// The members of each group of points within (dx, dy) of one another by
// chains of such neighbours, for the points `drawn` of (x, y): a sweep in
// the order of x, equal points merged first so that a multiple eigenvalue
// costs one point.
std::vector<std::vector<int>> chains(const std::vector<double>& x, const std::vector<double>& y,
                                     const std::vector<int>& drawn, double dx, double dy) {
    std::vector<int> order = drawn;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return x[a] < x[b] || (x[a] == x[b] && (y[a] < y[b] || (y[a] == y[b] && a < b)));
    });
    std::vector<int> parent(x.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto root = [&](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    auto join = [&](int a, int b) { parent[root(a)] = root(b); };
    std::vector<int> distinct;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int i = order[k];
        if (!distinct.empty() && x[distinct.back()] == x[i] && y[distinct.back()] == y[i]) {
            join(i, distinct.back());
        } else {
            distinct.push_back(i);
        }
    }
    for (std::size_t a = 0; a < distinct.size(); ++a) {
        const int i = distinct[a];
        for (std::size_t b = a + 1; b < distinct.size() && x[distinct[b]] - x[i] <= dx; ++b) {
            if (std::abs(y[distinct[b]] - y[i]) <= dy) join(i, distinct[b]);
        }
    }
    std::vector<std::vector<int>> members(x.size());
    for (int i : drawn) members[root(i)].push_back(i);  // drawn is ascending
    std::vector<std::vector<int>> groups;
    for (auto& m : members) {
        if (m.size() > 1) groups.push_back(std::move(m));
    }
    std::sort(groups.begin(), groups.end(),
              [](const std::vector<int>& a, const std::vector<int>& b) { return a[0] < b[0]; });
    return groups;
}

// log10 |z| without forming |z| where it would overflow or underflow.
double log10_magnitude(cplx z) {
    const double a = std::abs(z.real()), b = std::abs(z.imag());
    const double big = std::max(a, b), small = std::min(a, b);
    if (big == 0) return -INFINITY;
    const double ratio = small / big;
    return std::log10(big) + 0.5 * std::log10(1 + ratio * ratio);
}

void spectrum(PictureData& p) {
    const std::size_t values = p.values.size();
    std::vector<int> drawn;
    double largest = 0;
    for (std::size_t k = 0; k < values; ++k) {
        const cplx z = p.values[k];
        if (!finite(z)) continue;
        drawn.push_back(static_cast<int>(k));
        largest = std::max({largest, std::abs(z.real()), std::abs(z.imag())});
    }
    p.not_finite = static_cast<int>(values - drawn.size());
    p.unit_exponent = axis_exponent(largest);
    p.x.assign(values, NAN);
    p.y.assign(values, NAN);
    double re_lo = INFINITY, re_hi = -INFINITY, im_lo = INFINITY, im_hi = -INFINITY;
    for (int k : drawn) {
        p.x[k] = in_units(p.values[k].real(), p.unit_exponent);
        p.y[k] = in_units(p.values[k].imag(), p.unit_exponent);
        re_lo = std::min(re_lo, p.x[k]);
        re_hi = std::max(re_hi, p.x[k]);
        im_lo = std::min(im_lo, p.y[k]);
        im_hi = std::max(im_hi, p.y[k]);
    }
    if (drawn.empty()) re_lo = re_hi = im_lo = im_hi = 0.0;
    const double extent = std::max({re_hi - re_lo, im_hi - im_lo, std::abs(re_lo), std::abs(re_hi),
                                    std::abs(im_lo), std::abs(im_hi)});
    double pad = 0.08 * extent;
    if (!(pad > 0) || !std::isfinite(pad)) pad = 1.0;
    p.real_range[0] = re_lo - pad;
    p.real_range[1] = re_hi + pad;
    p.imag_range[0] = im_lo - pad;
    p.imag_range[1] = im_hi + pad;
    const double dx = (p.real_range[1] - p.real_range[0]) / 200;
    const double dy = (p.imag_range[1] - p.imag_range[0]) / 200;
    for (std::vector<int>& members : chains(p.x, p.y, drawn, dx, dy)) {
        CoincidentGroup g;
        for (int i : members) {
            g.x += p.x[i];
            g.y += p.y[i];
        }
        g.x /= static_cast<double>(members.size());
        g.y /= static_cast<double>(members.size());
        g.members = std::move(members);
        p.coincident.push_back(std::move(g));
    }
    if (p.not_finite > 0) {
        p.note = std::to_string(p.not_finite) + (p.not_finite == 1 ? " eigenvalue" : " eigenvalues") +
                 " not finite: not drawn";
    } else if (values == 0) {
        p.note = "no eigenvalues";
    }
}

void magnitude(const MatrixIn& B, int max_cells, PictureData& p) {
    const int n = B.rows;
    p.cells = std::min(n, max_cells);
    const std::size_t cells = static_cast<std::size_t>(p.cells);
    p.cell_log10.assign(cells * cells, NAN);
    if (n == 0) return;
    // Row (and column) r falls in cell floor(r * cells / n): the cell drawn
    // over the row's start when each cell spans n / cells rows.
    std::vector<std::size_t> cell_of(static_cast<std::size_t>(n));
    for (std::size_t r = 0; r < cell_of.size(); ++r) {
        cell_of[r] = static_cast<std::size_t>(static_cast<unsigned long long>(r) * cells /
                                              static_cast<unsigned long long>(n));
    }
    std::vector<double>& c = p.cell_log10;
    for (std::size_t j = 0; j < cell_of.size(); ++j) {
        for (std::size_t i = 0; i < cell_of.size(); ++i) {
            const double v = log10_magnitude(at(B, i, j));
            if (v == -INFINITY) continue;
            double& cell = c[cell_of[i] + cell_of[j] * cells];
            if (!(cell >= v)) cell = v;  // NaN until the cell's first nonzero entry
        }
    }
    double lo = INFINITY, hi = -INFINITY;
    for (double v : c) {
        if (v == v) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (lo <= hi) {
        p.log10_range[0] = lo;
        p.log10_range[1] = hi - lo < 1e-12 ? lo + 1 : hi;
    }
}

PictureData picture(const MatrixIn& B, BlockList blocks, int max_cells) {
    if (max_cells < 1) fail("velmar:InputArguments", "The picture needs at least one cell.");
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
    p.title = picture_title(static_cast<long long>(p.sizes.size()), n);
    p.ticks = index_ticks(n);
    spectrum(p);
    magnitude(B, max_cells, p);
    return p;
}

}  // namespace
}  // namespace core

const char* article(long long n) {
    // Read aloud, a number starts with its leading group of three digits:
    // "eight", "eleven", "eighteen", "eighty-...", "eight hundred ..." take "an".
    if (n < 0) n = -n;
    while (n >= 1000) n /= 1000;
    const bool vowel = n == 8 || n == 11 || n == 18 || (n >= 80 && n <= 89) || n / 100 == 8;
    return vowel ? "an" : "a";
}

std::string picture_title(long long blocks, long long n) {
    return "velmar: " + std::to_string(blocks) + (blocks == 1 ? " block of " : " blocks of ") +
           article(n) + " " + std::to_string(n) + "-by-" + std::to_string(n) + " matrix";
}

std::vector<int> index_ticks(int n) {
    long long step = 1;
    for (long long power = 1; n / step > 8; power *= 10) {
        for (long long m : {1, 2, 5}) {
            step = m * power;
            if (n / step <= 8) break;
        }
    }
    std::vector<int> t;
    for (long long v = step; v <= n; v += step) t.push_back(static_cast<int>(v));
    return t;
}

Status picture_data(const MatrixIn& B, BlockList blocks, int max_cells, PictureData* result) {
    return core::guarded([&] { *result = core::picture(B, blocks, max_cells); });
}

}  // namespace velmar_analysis
