/*
 * Builds the benchmark inputs on first request and keeps them in static maps keyed by the
 * arguments, so a repeated request returns the same object and does no new work. Random entries
 * come from one shared generator, which makes the values of a case depend on the cases built
 * before it. The graded and Schur cases start from a copy of the dense case of their order and
 * build that first if needed. Nothing locks the maps or the generator, so cases have to be
 * requested from one thread at a time.
 */
#include "bench/bench_cases.h"

#include "gateway/numeric_libraries.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <tuple>

namespace bench {
namespace {

// The fixed seed repeats the same sequence in every run; two programs get equal matrices only if
// they request their cases in the same order.
std::mt19937& generator() {
    static std::mt19937 rng(20261222u);
    return rng;
}

// Draws from the half-open range [-1, 1) and advances the shared sequence by one value.
double uniform() {
    static std::uniform_real_distribution<double> u(-1.0, 1.0);
    return u(generator());
}

}  // namespace

// Indexing the map inserts a null pointer for a new order, and that null marks a case still to be
// built. The returned reference stays valid for the rest of the run, since entries are never
// erased.
const RealCase& dense_case(int n) {
    static std::map<int, std::unique_ptr<RealCase>> made;
    std::unique_ptr<RealCase>& slot = made[n];
    if (!slot) {
        slot = std::make_unique<RealCase>();
        slot->n = n;
        slot->a.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        for (double& v : slot->a) v = uniform();
        slot->host = refhost::make_real(n, n, slot->a);
    }
    return *slot;
}

// Computes D*A*D with the diagonal d[i] = 2^(-0.1*tenths*i). For tenths = 10 and n = 4, d is 1,
// 1/2, 1/4, 1/8, so entry (3, 3) shrinks by a factor of 64.
const RealCase& graded_case(int n, int tenths) {
    static std::map<std::pair<int, int>, std::unique_ptr<RealCase>> made;
    std::unique_ptr<RealCase>& slot = made[{n, tenths}];
    if (!slot) {
        slot = std::make_unique<RealCase>();
        slot->n = n;
        // A copy, because the scaling below works in place and the dense case must stay as it is
        // for its other users.
        slot->a = dense_case(n).a;
        std::vector<double> d(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) d[i] = std::exp2(-0.1 * tenths * i);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) slot->a[i + static_cast<std::size_t>(j) * n] *= d[i] * d[j];
        }
        slot->host = refhost::make_real(n, n, slot->a);
    }
    return *slot;
}

const ComplexCase& complex_dense_case(int n) {
    static std::map<int, std::unique_ptr<ComplexCase>> made;
    std::unique_ptr<ComplexCase>& slot = made[n];
    if (!slot) {
        slot = std::make_unique<ComplexCase>();
        slot->n = n;
        const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        std::vector<double> re(nn), im(nn);
        slot->a.resize(nn);
        // Each element takes two draws, real part first. The same pair goes to the interleaved
        // copy for LAPACK and to the split arrays for the host.
        for (std::size_t k = 0; k < nn; ++k) {
            re[k] = uniform();
            im[k] = uniform();
            slot->a[k] = cplx(re[k], im[k]);
        }
        slot->host = refhost::make_complex(n, n, re, im);
    }
    return *slot;
}

const ComplexSchurCase& complex_schur_case(int n) {
    static std::map<int, std::unique_ptr<ComplexSchurCase>> made;
    std::unique_ptr<ComplexSchurCase>& slot = made[n];
    if (!slot) {
        slot = std::make_unique<ComplexSchurCase>();
        slot->n = n;
        // zgees overwrites its input, so s starts as a copy of the dense matrix and ends as the
        // triangular factor.
        slot->s = complex_dense_case(n).a;
        slot->q.assign(slot->s.size(), cplx(0.0));
        int order = n, lwork = automatic_lwork(n), sdim = 0, info = 0;
        std::vector<cplx> w(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
        std::vector<double> rwork(static_cast<std::size_t>(n));
        // "N" asks for no ordering of the eigenvalues, so LAPACK does not reference the selection
        // function or the logical workspace, and both may be null.
        LAPACK_zgees("V", "N", nullptr, &order, slot->s.data(), &order, &sdim, w.data(), slot->q.data(),
                     &order, work.data(), &lwork, rwork.data(), nullptr, &info);
    }
    return *slot;
}

const SchurCase& schur_case(int n) {
    static std::map<int, std::unique_ptr<SchurCase>> made;
    std::unique_ptr<SchurCase>& slot = made[n];
    if (!slot) {
        slot = std::make_unique<SchurCase>();
        slot->n = n;
        slot->s = dense_case(n).a;
        slot->q.assign(slot->s.size(), 0.0);
        int order = n, lwork = automatic_lwork(n), sdim = 0, info = 0;
        // The eigenvalue arrays keep at least one element even when n is 0.
        std::vector<double> wr(slot->s.size() ? static_cast<std::size_t>(n) : 1), wi(wr.size()),
            work(static_cast<std::size_t>(lwork));
        LAPACK_dgees("V", "N", nullptr, &order, slot->s.data(), &order, &sdim, wr.data(), wi.data(),
                     slot->q.data(), &order, work.data(), &lwork, nullptr, &info);
    }
    return *slot;
}

const PrescribedCase& prescribed_case(int n, int blocks, bool is_complex) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<PrescribedCase>> made;
    std::unique_ptr<PrescribedCase>& slot = made[{n, blocks, is_complex}];
    if (slot) return *slot;
    slot = std::make_unique<PrescribedCase>();
    PrescribedCase& c = *slot;
    c.n = n;
    c.is_complex = is_complex;
    c.sizes.assign(static_cast<std::size_t>(blocks), n / blocks);
    // The first block takes the remainder: n = 10 in 3 blocks gives 4, 3, 3. The number of blocks
    // must be at least 1.
    c.sizes[0] += n - blocks * (n / blocks);

    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<double> re(nn, 0.0), im(is_complex ? nn : 0, 0.0);
    auto at = [n](int i, int j) {
        return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
    };
    // Fills the strict upper triangle only; the diagonal, and the couplings inside 2x2 blocks, are
    // set by the loop over the blocks below.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) {
            re[at(i, j)] = uniform();
            if (is_complex) im[at(i, j)] = uniform();
        }
    int start = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
        const int end = start + c.sizes[k];
        for (int i = start; i < end; ++i) {
            // Real parts stay within 0.5 of 3k, so neighbouring blocks are at least 2 apart (block
            // 1 in 2.5 to 3.5, block 2 in 5.5 to 6.5) and share no eigenvalue.
            const double centre = 3.0 * static_cast<double>(k) + 0.5 * uniform();
            // Offsets 1 and 2 of every three form a pair: a block of order 5 becomes 1x1, 2x2,
            // 1x1, 1x1, because its last row has no partner left.
            if (!is_complex && (i - start) % 3 == 1 && i + 1 < end) {
                // A 2x2 diagonal block with complex eigenvalues, never cut
                // by a block boundary.
                re[at(i, i)] = re[at(i + 1, i + 1)] = centre;
                // Equal diagonal entries and off-diagonal entries of opposite sign give the
                // eigenvalues centre ± i*sqrt(|b*c|), with an imaginary part of at least 0.5. This
                // replaces the superdiagonal entry drawn earlier.
                re[at(i, i + 1)] = 0.5 + std::fabs(uniform());
                re[at(i + 1, i)] = -(0.5 + std::fabs(uniform()));
                // Skips the second row of the pair, whose diagonal entry is already set.
                ++i;
                continue;
            }
            re[at(i, i)] = centre;
            if (is_complex) im[at(i, i)] = 0.5 * uniform();
        }
        start = end;
    }

    if (is_complex) {
        c.a.resize(2 * nn);
        for (std::size_t p = 0; p < nn; ++p) {
            c.a[2 * p] = re[p];
            c.a[2 * p + 1] = im[p];
        }
        c.host = refhost::make_complex(n, n, re, im);
    } else {
        c.a = re;
        c.host = refhost::make_real(n, n, re);
    }
    std::vector<double> list(c.sizes.begin(), c.sizes.end());
    c.list = refhost::make_real(static_cast<std::int32_t>(list.size()), 1, list);
    return c;
}

// Not cached: each call draws new entries. Element (i, j) starts at width*(i + j*m), so entry (1,
// 2) of a complex 3x3 matrix sits at positions 14 and 15.
std::vector<double> triangular(int m, double centre, bool is_complex) {
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t ld = static_cast<std::size_t>(m);
    std::vector<double> a(width * ld * ld, 0.0);
    for (std::size_t j = 0; j < ld; ++j) {
        for (std::size_t i = 0; i < j; ++i)
            for (std::size_t p = 0; p < width; ++p) a[width * (i + j * ld) + p] = uniform();
        a[width * (j + j * ld)] = centre + 0.5 * uniform();
        if (is_complex) a[width * (j + j * ld) + 1] = 0.5 * uniform();
    }
    return a;
}

// Either term can win: n = 20 gives max(660, 26*28) = 728, and n = 100 gives max(3300, 50*52) =
// 3300.
int automatic_lwork(int n) {
    const int m = std::min(n + 6, 50);
    return std::max(33 * n, m * (m + 2));
}

}  // namespace bench
