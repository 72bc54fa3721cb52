// The separation of the spectrum by a region: the analysis's Schur form
// reordered with the region's eigenvalues first, the two blocks decoupled
// by the module's prescribed mode.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {
namespace {

const char kInaccurate[] = "velmar:InaccurateResult";

// The distance of z from the boundary of one of the four regions.
double distance(RegionKind kind, cplx z) {
    if (kind == RegionKind::left || kind == RegionKind::right) return std::abs(z.real());
    return std::abs(std::abs(z) - 1.0);
}

bool inside(RegionKind kind, cplx z) {
    switch (kind) {
        case RegionKind::left: return z.real() < 0;
        case RegionKind::right: return z.real() > 0;
        case RegionKind::inside: return std::abs(z) < 1;
        case RegionKind::outside: return std::abs(z) > 1;
        case RegionKind::function: break;
    }
    return false;
}

// The region's answer for an eigenvalue of A: the four regions leave out
// what lies within the tolerance of their boundary.
bool selected(const Region& region, double tolerance, cplx z) {
    if (region.kind == RegionKind::function) {
        int answer = 0;
        if (region.function(region.context, z, &answer) != 0) throw CallbackStop{};
        return answer != 0;
    }
    return inside(region.kind, z) && distance(region.kind, z) > tolerance;
}

cplx unscaled(cplx z, int exponent) {
    return cplx(std::ldexp(z.real(), -exponent), std::ldexp(z.imag(), -exponent));
}

// The eigenvalues of the reordered form, of A's scale.
std::vector<cplx> diagonal_values(const Matrix& S, int exponent) {
    const MatrixIn s = S.view();
    std::vector<cplx> w = eigenvalues_of_block(s, 0, S.rows);
    for (cplx& z : w) z = unscaled(z, exponent);
    return w;
}

struct Reordered {
    int first = 0;
    bool changed = false;
};

// dtrsen / ztrsen on the Schur form with the region's eigenvalues selected,
// then the count of the region's eigenvalues on the new diagonal as DGEES
// makes it (a conjugate pair counts when either of its two is selected),
// with DGEES's INFO = N+2: an eigenvalue of the region after one that is not.
Reordered reorder(SchurForm& f, const Region& region, double tolerance) {
    int n = f.S.rows;
    const std::size_t size = static_cast<std::size_t>(n);
    Reordered r;
    std::vector<lapack_logical> select(size, 0);
    const std::vector<cplx> before = diagonal_values(f.S, f.exponent);
    const MatrixIn s = f.S.view();
    for (std::size_t i = 0; i < size;) {
        const bool pair = !f.S.is_complex && i + 1 < size && at(s, i + 1, i) != 0.0;
        if (pair) {
            const bool either =
                selected(region, tolerance, before[i]) || selected(region, tolerance, before[i + 1]);
            select[i] = select[i + 1] = either ? 1 : 0;
            i += 2;
        } else {
            select[i] = selected(region, tolerance, before[i]) ? 1 : 0;
            i += 1;
        }
    }
    int m = 0, info = 0;
    double sep = 0.0, conditioning = 0.0;
    if (f.S.is_complex) {
        std::vector<cplx> w(size), work(std::max<std::size_t>(1, size));
        int lwork = static_cast<int>(work.size());
        LAPACK_ztrsen("N", "V", select.data(), &n, f.S.complex.data(), &n, f.U.complex.data(), &n,
                      w.data(), &m, &conditioning, &sep, work.data(), &lwork, &info);
    } else {
        std::vector<double> wr(size), wi(size), work(std::max<std::size_t>(1, size));
        int lwork = static_cast<int>(work.size()), iwork = 0, liwork = 1;
        LAPACK_dtrsen("N", "V", select.data(), &n, f.S.real.data(), &n, f.U.real.data(), &n,
                      wr.data(), wi.data(), &m, &conditioning, &sep, work.data(), &lwork, &iwork,
                      &liwork, &info);
    }
    if (info != 0) {
        fail("velmar:UnexpectedFailure",
             "The eigenvalues could not be reordered: they are too close to separate.");
    }
    // The count and the check of DGEES after its reordering.
    const std::vector<cplx> after = diagonal_values(f.S, f.exponent);
    const MatrixIn t = f.S.view();
    bool last = true;
    for (std::size_t i = 0; i < size;) {
        const bool pair = !f.S.is_complex && i + 1 < size && at(t, i + 1, i) != 0.0;
        if (pair) {
            const bool current =
                selected(region, tolerance, after[i]) || selected(region, tolerance, after[i + 1]);
            if (current) r.first += 2;
            if (current && !last) r.changed = true;
            last = current;
            i += 2;
        } else {
            const bool current = selected(region, tolerance, after[i]);
            if (current) r.first += 1;
            if (current && !last) r.changed = true;
            last = current;
            i += 1;
        }
    }
    return r;
}

// sqrt(1 + ||R||_F^2) for the coupling R = T(0:first-1, first:n-1), summed
// on a scale so that large entries do not overflow.
double separation_projector(const Matrix& T, int first) {
    const MatrixIn t = T.view();
    double scale = 1.0, sum = 1.0;  // (scale^2 * sum) accumulates 1 + ||R||_F^2
    auto add = [&](double x) {
        x = std::abs(x);
        if (x == 0.0) return;
        if (x > scale) {
            sum = 1.0 + sum * (scale / x) * (scale / x);
            scale = x;
        } else {
            sum += (x / scale) * (x / scale);
        }
    };
    for (int j = first; j < T.cols; ++j) {
        for (int i = 0; i < first; ++i) {
            const cplx z = at(t, static_cast<std::size_t>(i), static_cast<std::size_t>(j));
            add(z.real());
            add(z.imag());
        }
    }
    return scale * std::sqrt(sum);
}

Separation separate(const MatrixIn& A, const Region& region, const Host& host) {
    require_module_input(A);
    if (region.kind == RegionKind::function && region.function == nullptr) {
        fail("velmar:InputArguments", "The region function is missing.");
    }
    const int n = A.rows;
    Separation result;
    if (n == 0) {
        result.T = A.is_complex ? matrix_of(0, 0, std::vector<cplx>{})
                                : matrix_of(0, 0, std::vector<double>{});
        result.B = result.T;
        return result;
    }
    const double tolerance =
        n * DBL_EPSILON * (A.is_complex ? norm1(entries<cplx>(A), n, n)
                                        : norm1(entries<double>(A), n, n));
    SchurForm f = compute_schur_form(A, host);
    const Reordered r = reorder(f, region, tolerance);
    result.first = r.first;
    if (r.changed) {
        result.warnings.push_back({kInaccurate,
                                   "Reordering the Schur form changed eigenvalues near the "
                                   "boundary of the region. Results may be inaccurate."});
    }
    if (region.kind != RegionKind::function) {
        const std::vector<cplx> values = diagonal_values(f.S, f.exponent);
        const bool on_boundary = std::any_of(values.begin(), values.end(), [&](cplx z) {
            return distance(region.kind, z) <= tolerance;
        });
        if (on_boundary) {
            result.warnings.push_back({kInaccurate,
                                       "An eigenvalue lies on the boundary of the region: it was "
                                       "not counted in it. Results may be inaccurate."});
        }
    }
    const double sizes[2] = {static_cast<double>(r.first), static_cast<double>(n - r.first)};
    ModuleRequest request;
    request.A = f.S.view();
    request.mode = ModuleMode::prescribed;
    request.sizes = BlockList{sizes, 2};
    ModuleResult m = call_module(host, request, n);
    result.warnings.insert(result.warnings.end(), m.warnings.begin(), m.warnings.end());
    if (separation_projector(m.T, r.first) > 0x1p26) {
        result.warnings.push_back({kInaccurate,
                                   "The two parts of the spectrum are too close to separate well: "
                                   "the spectral projector exceeds 2^26. Results may be "
                                   "inaccurate."});
    }
    fold_back(f, m);
    result.T = std::move(m.T);
    result.B = std::move(m.B);
    result.blocks = std::move(m.blocks);
    return result;
}

}  // namespace
}  // namespace core

Status split_by_region(const MatrixIn& A, const Region& region, const Host& host,
                       Separation* result) {
    return core::guarded([&] { *result = core::separate(A, region, host); });
}

}  // namespace velmar_analysis
