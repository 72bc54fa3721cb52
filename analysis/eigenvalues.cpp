// The eigenvalues of each diagonal block of B.
#include <algorithm>
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {
namespace {

cplx scaled(cplx z, int exponent) {
    return cplx(std::ldexp(z.real(), exponent), std::ldexp(z.imag(), exponent));
}

// The eigenvalues of [a b; c d] on entries scaled by the power of two that
// brings the largest into [0.5, 1): a real pair (real_data) computed without
// cancellation, the one on the side of (a - d) first; a complex conjugate
// pair with the positive imaginary part first; for complex data both roots
// of the characteristic polynomial without cancellation. The scaling is
// applied with ldexp in both directions, so that entries up to the largest
// double need no 2^1024 and give the eigenvalues that are representable.
std::pair<cplx, cplx> pair_eigenvalues(cplx a, cplx b, cplx c, cplx d, bool real_data) {
    const double big = std::max({std::abs(a.real()), std::abs(a.imag()), std::abs(b.real()),
                                 std::abs(b.imag()), std::abs(c.real()), std::abs(c.imag()),
                                 std::abs(d.real()), std::abs(d.imag())});
    int e = 0;
    if (big > 0) std::frexp(big, &e);
    a = scaled(a, -e);
    b = scaled(b, -e);
    c = scaled(c, -e);
    d = scaled(d, -e);
    const cplx p = 0.5 * (a - d);
    if (real_data) {
        const double rp = p.real(), rb = b.real(), rc = c.real(), rd = d.real();
        const double disc = rp * rp + rb * rc;
        if (disc >= 0) {
            const double root = std::sqrt(disc);
            const double z = rp >= 0 ? rp + root : rp - root;
            const double first = rd + z;
            const double second = z != 0 ? rd - (rb / z) * rc : rd;
            return {scaled(cplx(first), e), scaled(cplx(second), e)};
        }
        const double mean = 0.5 * (a.real() + rd);
        // A standardized Schur block has a = d: the root of -bc without forming bc.
        const double im = rp == 0 ? std::sqrt(std::abs(rb)) * std::sqrt(std::abs(rc))
                                  : std::sqrt(-disc);
        return {scaled(cplx(mean, im), e), scaled(cplx(mean, -im), e)};
    }
    const cplx root = std::sqrt(p * p + b * c);
    const cplx z = std::abs(p + root) >= std::abs(p - root) ? p + root : p - root;
    const cplx first = d + z;
    const cplx second = z != 0.0 ? d - (b / z) * c : d;
    return {scaled(first, e), scaled(second, e)};
}

}  // namespace

std::vector<cplx> eigenvalues_of_block(const MatrixIn& B, int start, int size) {
    const std::size_t k = static_cast<std::size_t>(size);
    const std::size_t origin = static_cast<std::size_t>(start);
    auto entry = [&](std::size_t i, std::size_t j) { return at(B, origin + i, origin + j); };
    std::vector<cplx> w(k);
    // A quasi upper triangular block gives its eigenvalues from its diagonal.
    bool quasi = true;
    for (std::size_t j = 0; j < k && quasi; ++j) {
        for (std::size_t i = j + 2; i < k && quasi; ++i) quasi = entry(i, j) == 0.0;
    }
    for (std::size_t i = 1; i + 1 < k && quasi; ++i) {
        quasi = entry(i, i - 1) == 0.0 || entry(i + 1, i) == 0.0;
    }
    if (quasi) {
        for (std::size_t i = 0; i < k;) {
            if (i + 1 < k && entry(i + 1, i) != 0.0) {
                const auto pair = pair_eigenvalues(entry(i, i), entry(i, i + 1), entry(i + 1, i),
                                                   entry(i + 1, i + 1), !B.is_complex);
                w[i] = pair.first;
                w[i + 1] = pair.second;
                i += 2;
            } else {
                w[i] = entry(i, i);
                i += 1;
            }
        }
        return w;
    }
    // Any other block: the QR algorithm, on the block scaled to entries of
    // unit size so that it neither overflows nor underflows.
    int n = size;
    int info = 0, one = 1, lwork = -1;
    const std::size_t ld = static_cast<std::size_t>(B.rows);
    if (!B.is_complex) {
        std::vector<double> block(k * k);
        for (std::size_t j = 0; j < k; ++j) {
            std::copy(B.real + origin + (origin + j) * ld, B.real + origin + (origin + j) * ld + k,
                      block.data() + j * k);
        }
        const int e = unit_exponent(real_matrix(size, size, block.data()));
        for (double& x : block) x = std::ldexp(x, e);
        std::vector<double> wr(k), wi(k);
        double query = 0.0, dummy = 0.0;
        LAPACK_dgeev("N", "N", &n, block.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy,
                     &one, &query, &lwork, &info);
        lwork = std::max(1, static_cast<int>(query));
        std::vector<double> work(static_cast<std::size_t>(lwork));
        LAPACK_dgeev("N", "N", &n, block.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy,
                     &one, work.data(), &lwork, &info);
        for (std::size_t m = 0; m < k; ++m) w[m] = scaled(cplx(wr[m], wi[m]), -e);
    } else {
        std::vector<cplx> block(k * k);
        for (std::size_t j = 0; j < k; ++j) {
            for (std::size_t i = 0; i < k; ++i) block[i + j * k] = entry(i, j);
        }
        const int e = unit_exponent(complex_matrix(size, size, block.data()));
        for (cplx& x : block) x = scaled(x, e);
        std::vector<double> rwork(2 * k);
        cplx query, dummy;
        LAPACK_zgeev("N", "N", &n, block.data(), &n, w.data(), &dummy, &one, &dummy, &one, &query,
                     &lwork, rwork.data(), &info);
        lwork = std::max(1, static_cast<int>(query.real()));
        std::vector<cplx> work(static_cast<std::size_t>(lwork));
        LAPACK_zgeev("N", "N", &n, block.data(), &n, w.data(), &dummy, &one, &dummy, &one,
                     work.data(), &lwork, rwork.data(), &info);
        for (cplx& z : w) z = scaled(z, -e);
    }
    if (info != 0) std::fill(w.begin(), w.end(), cplx(NAN, NAN));
    return w;
}

}  // namespace core

Status block_eigenvalues(const MatrixIn& B, BlockList blocks, BlockValues* result) {
    return core::guarded([&] {
        core::require_square_finite(B, "B");
        BlockValues r;
        r.sizes = core::sizes_of(B.rows, blocks);
        core::require_whole_pieces(B, r.sizes);
        r.values.reserve(static_cast<std::size_t>(B.rows));
        int start = 0;
        for (int size : r.sizes) {
            const std::vector<cplx> w = core::eigenvalues_of_block(B, start, size);
            r.values.insert(r.values.end(), w.begin(), w.end());
            start += size;
        }
        *result = std::move(r);
    });
}

}  // namespace velmar_analysis
