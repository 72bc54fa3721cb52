// The parallel real Schur reduction (blockdiag/schur/): LAPACK's
// nonsymmetric test-matrix families (the types of its DCHKHS/DDRVES tests:
// zero, identity, Jordan, diagonal with evenly spaced, geometric and
// clustered eigenvalues, orthogonal and ill-conditioned similarities of
// such triangular matrices and of ones with complex pairs, random, each
// also near the overflow and underflow thresholds) checked with LAPACK's
// thresholds; the exact structure of the result; the same bits whatever
// the number of threads; DHSEQR continuing when the iteration stops short;
// the reports of progress; and the dispatch by order.
//
//  - ||A - Q*S*Q^T||_1 / (n*||A||_1*eps) and ||I - Q^T*Q||_1 / (n*eps) below
//    the threshold;
//  - S exactly zero below its blocks, every 2x2 block a fixed point of
//    DLANV2 and the eigenvalues exactly DLANV2's;
//  - the eigenvalues within their condition numbers of DGEES's:
//    |lambda - mu| <= 2*threshold*n*eps*||A||_1 / s with s the reciprocal
//    condition number DTRSNA gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/hessenberg_form.h"
#include "blockdiag/schur/hessenberg_qr.h"
#include "blockdiag/schur/real_schur.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;

const double kEps = DBL_EPSILON;

int all_threads() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

// ---- LAPACK's nonsymmetric test matrices -------------------------------------

enum class Kind { zero, identity, jordan, diagonal, orthogonal_similarity, ill_similarity, random };
enum class Spectrum { none, evenly, geometric, clustered, pairs };

struct Family {
    const char* name;
    Kind kind;
    Spectrum spectrum;
    int magnitude;  // 0: O(1); 1: large; 2: small (DCHKHS's ANORM)
};

const Family kFamilies[] = {
    {"Zero", Kind::zero, Spectrum::none, 0},
    {"Identity", Kind::identity, Spectrum::none, 0},
    {"Jordan", Kind::jordan, Spectrum::none, 0},
    {"DiagonalEvenly", Kind::diagonal, Spectrum::evenly, 0},
    {"DiagonalGeometric", Kind::diagonal, Spectrum::geometric, 0},
    {"DiagonalClustered", Kind::diagonal, Spectrum::clustered, 0},
    {"DiagonalEvenlyLarge", Kind::diagonal, Spectrum::evenly, 1},
    {"DiagonalEvenlySmall", Kind::diagonal, Spectrum::evenly, 2},
    {"OrthogonalEvenly", Kind::orthogonal_similarity, Spectrum::evenly, 0},
    {"OrthogonalGeometric", Kind::orthogonal_similarity, Spectrum::geometric, 0},
    {"OrthogonalClustered", Kind::orthogonal_similarity, Spectrum::clustered, 0},
    {"OrthogonalPairs", Kind::orthogonal_similarity, Spectrum::pairs, 0},
    {"IllEvenly", Kind::ill_similarity, Spectrum::evenly, 0},
    {"IllGeometric", Kind::ill_similarity, Spectrum::geometric, 0},
    {"IllClustered", Kind::ill_similarity, Spectrum::clustered, 0},
    {"IllPairs", Kind::ill_similarity, Spectrum::pairs, 0},
    {"IllPairsLarge", Kind::ill_similarity, Spectrum::pairs, 1},
    {"IllPairsSmall", Kind::ill_similarity, Spectrum::pairs, 2},
    {"Random", Kind::random, Spectrum::none, 0},
    {"RandomLarge", Kind::random, Spectrum::none, 1},
    {"RandomSmall", Kind::random, Spectrum::none, 2},
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// A quasi upper triangular T with the spectrum on its diagonal (random
// signs; 2x2 blocks [a b; -c a] with b, c > 0 for complex pairs) and random
// O(1) entries above it.
RMat triangular_with(Spectrum spectrum, int n, std::mt19937& rng) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_real_distribution<double> unit(kEps, 1.0);
    const double cond = 1 / kEps;
    RMat t(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) t(i, j) = uniform(rng);
    auto sign = [&] { return uniform(rng) < 0 ? -1.0 : 1.0; };
    for (int i = 0; i < n; ++i) {
        const double x = n == 1 ? 0.0 : static_cast<double>(i) / (n - 1);
        double d = 1.0;
        if (spectrum == Spectrum::evenly) d = 1 - x * (1 - 1 / cond);
        if (spectrum == Spectrum::geometric) d = std::pow(cond, -x);
        if (spectrum == Spectrum::clustered) d = i == 0 ? 1.0 : 1 / cond;
        if (spectrum == Spectrum::pairs) {
            if (i + 1 < n && uniform(rng) < 0) {
                const double a = unit(rng) * sign();
                const double b = unit(rng);
                const double c = unit(rng);
                t(i, i) = a;
                t(i + 1, i + 1) = a;
                t(i, i + 1) = b;
                t(i + 1, i) = -c;
                ++i;
                continue;
            }
            d = unit(rng);
        }
        t(i, i) = d * sign();
    }
    return t;
}

RMat family_matrix(const Family& f, int n, std::mt19937& rng) {
    const double unfl = DBL_MIN;
    const double ovfl = 1 / unfl;
    const double anorm = f.magnitude == 0   ? 1.0
                         : f.magnitude == 1 ? std::sqrt(ovfl) * kEps / n
                                            : std::sqrt(unfl) * n / kEps;
    RMat a(n, n);
    switch (f.kind) {
        case Kind::zero:
            return a;
        case Kind::identity:
            for (int i = 0; i < n; ++i) a(i, i) = anorm;
            return a;
        case Kind::jordan:
            for (int i = 0; i < n; ++i) {
                a(i, i) = anorm;
                if (i > 0) a(i, i - 1) = 1.0;
            }
            return a;
        case Kind::diagonal: {
            const RMat t = triangular_with(f.spectrum, n, rng);
            for (int i = 0; i < n; ++i) a(i, i) = t(i, i);
            break;
        }
        case Kind::orthogonal_similarity:
            a = orthogonal_similarity(triangular_with(f.spectrum, n, rng), rng);
            break;
        case Kind::ill_similarity:
            a = conditioned_similarity(triangular_with(f.spectrum, n, rng), 1 / std::sqrt(kEps), rng);
            break;
        case Kind::random:
            a = random_real(n, n, rng);
            break;
    }
    double largest = 0.0;
    for (double v : a.a) largest = std::max(largest, std::fabs(v));
    if (largest > 0.0)
        for (double& v : a.a) v *= anorm / largest;
    return a;
}

// ---- Checks -------------------------------------------------------------------------

struct Schur {
    int info = 0;
    RMat S, Q;
    std::vector<double> wr, wi;
};

// A power of two near the largest entry, so that products of scaled data
// neither overflow nor underflow.
int exponent_of(const RMat& a) {
    double largest = 0.0;
    for (double v : a.a) largest = std::max(largest, std::fabs(v));
    if (largest == 0.0) return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e;
}

RMat scaled(const RMat& a, int e) {
    RMat r = a;
    for (double& v : r.a) v = std::ldexp(v, -e);
    return r;
}

RMat product(const RMat& x, const RMat& y, const char* tx = "N", const char* ty = "N") {
    int m = tx[0] == 'N' ? x.rows : x.cols;
    int n = ty[0] == 'N' ? y.cols : y.rows;
    int k = tx[0] == 'N' ? x.cols : x.rows;
    RMat r(m, n);
    if (m == 0 || n == 0) return r;
    const double one = 1.0, zero = 0.0;
    int ldx = std::max(1, x.rows), ldy = std::max(1, y.rows), ldr = std::max(1, m);
    dgemm_(tx, ty, &m, &n, &k, &one, x.a.data(), &ldx, y.a.data(), &ldy, &zero, r.a.data(), &ldr, 1, 1);
    return r;
}

// ||A - Q*S*Q^T||_1 / (n * ||A||_1 * eps), on A and S scaled by the same
// power of two, the norm floored at DBL_MIN as LAPACK's tests floor it.
double schur_residual(const RMat& A, const Schur& r) {
    const int n = A.rows;
    if (n == 0) return 0.0;
    const int e = exponent_of(A);
    const RMat a = scaled(A, e);
    const RMat s = scaled(r.S, e);
    const RMat qsqt = product(product(r.Q, s), r.Q, "N", "T");
    return norm1(subtract(a, qsqt)) / (n * std::max(norm1(a), DBL_MIN) * kEps);
}

// S in LAPACK's real Schur form, with its eigenvalues exactly as DLANV2
// gives them: exact zeros below the 1x1 and 2x2 blocks, no two adjacent
// nonzero subdiagonal entries, every 2x2 block left unchanged by DLANV2.
::testing::AssertionResult in_real_schur_form(const Schur& r) {
    const RMat& s = r.S;
    const int n = s.rows;
    for (int j = 0; j < n; ++j)
        for (int i = j + 2; i < n; ++i)
            if (s(i, j) != 0.0) return ::testing::AssertionFailure() << "S(" << i << ", " << j << ") != 0";
    for (int i = 0; i < n;) {
        if (i + 1 == n || s(i + 1, i) == 0.0) {
            if (r.wr[i] != s(i, i) || r.wi[i] != 0.0)
                return ::testing::AssertionFailure() << "eigenvalue " << i << " is not S(i, i)";
            ++i;
            continue;
        }
        if (i + 2 < n && s(i + 2, i + 1) != 0.0)
            return ::testing::AssertionFailure() << "adjacent subdiagonal entries at " << i;
        double a = s(i, i), b = s(i, i + 1), c = s(i + 1, i), d = s(i + 1, i + 1);
        double rt1r, rt1i, rt2r, rt2i, cs, sn;
        dlanv2_(&a, &b, &c, &d, &rt1r, &rt1i, &rt2r, &rt2i, &cs, &sn);
        if (cs != 1.0 || sn != 0.0 || a != s(i, i) || b != s(i, i + 1) || c != s(i + 1, i) ||
            d != s(i + 1, i + 1))
            return ::testing::AssertionFailure() << "the 2x2 block at " << i << " is not standard";
        if (r.wr[i] != rt1r || r.wi[i] != rt1i || r.wr[i + 1] != rt2r || r.wi[i + 1] != rt2i)
            return ::testing::AssertionFailure() << "the eigenvalues of the block at " << i
                                                 << " are not DLANV2's";
        i += 2;
    }
    return ::testing::AssertionSuccess();
}

// Every eigenvalue within its condition number of one of DGEES's (each
// used once), on one BLAS thread.
::testing::AssertionResult eigenvalues_agree(const RMat& A, const Schur& r) {
    int n = A.rows;
    if (n == 0) return ::testing::AssertionSuccess();
    const velmar::single_threaded_blas one_blas_thread;
    const int e = exponent_of(A);
    RMat a = scaled(A, e);
    std::vector<double> mr(n), mi(n), work(static_cast<std::size_t>(34 * n + 64));
    int sdim = 0, info = 0, lwork = static_cast<int>(work.size()), ld = n;
    double vs = 0.0;
    int one = 1;
    LAPACK_dgees("N", "N", nullptr, &n, a.a.data(), &ld, &sdim, mr.data(), mi.data(), &vs, &one,
                 work.data(), &lwork, nullptr, &info);
    if (info != 0) return ::testing::AssertionFailure() << "dgees failed: " << info;
    // Reciprocal condition numbers of our eigenvalues (DTREVC, DTRSNA).
    RMat s = scaled(r.S, e), vl(n, n), vr(n, n);
    int m = 0;
    std::vector<double> tw(static_cast<std::size_t>(3 * n)), cond(n), sep(n);
    LAPACK_dtrevc("B", "A", nullptr, &n, s.a.data(), &ld, vl.a.data(), &ld, vr.a.data(), &ld, &n, &m,
                  tw.data(), &info);
    std::vector<double> sw(static_cast<std::size_t>(n) * (n + 6));
    std::vector<int> iw(static_cast<std::size_t>(2 * n));
    LAPACK_dtrsna("E", "A", nullptr, &n, s.a.data(), &ld, vl.a.data(), &ld, vr.a.data(), &ld,
                  cond.data(), sep.data(), &n, &m, sw.data(), &n, iw.data(), &info);
    const double anorm = std::max(norm1(a), DBL_MIN);
    std::vector<bool> used(static_cast<std::size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        const double lr = std::ldexp(r.wr[i], -e), li = std::ldexp(r.wi[i], -e);
        int best = -1;
        double distance = std::numeric_limits<double>::infinity();
        for (int k = 0; k < n; ++k) {
            if (used[k]) continue;
            const double d = std::hypot(lr - mr[k], li - mi[k]);
            if (d < distance) distance = d, best = k;
        }
        used[best] = true;
        const double bound = 2 * kResidualThreshold * n * kEps * anorm / cond[i];
        if (!(distance <= bound))
            return ::testing::AssertionFailure() << "eigenvalue " << i << " off by " << distance
                                                 << ", bound " << bound;
    }
    return ::testing::AssertionSuccess();
}

void expect_schur_of(const RMat& A, const Schur& r) {
    ASSERT_EQ(r.info, 0);
    EXPECT_LT(schur_residual(A, r), kResidualThreshold);
    EXPECT_LT(orthogonality_residual(r.Q), kResidualThreshold);
    EXPECT_TRUE(in_real_schur_form(r));
    EXPECT_TRUE(eigenvalues_agree(A, r));
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}
bool same_bits(const Schur& x, const Schur& y) {
    return x.info == y.info && same_bits(x.S.a, y.S.a) && same_bits(x.Q.a, y.Q.a) &&
           same_bits(x.wr, y.wr) && same_bits(x.wi, y.wi);
}

// ---- The two ways in ------------------------------------------------------------

// The whole reduction (DGEES's steps) through real_schur_form.
Schur schur_form(velmar::schur_choice choice, const RMat& A, int threads) {
    const velmar::single_threaded_blas one_blas_thread;
    int n = A.rows;
    Schur r{0, A, RMat(n, n), std::vector<double>(n), std::vector<double>(n)};
    std::vector<double> work(velmar::real_schur_workspace_size(choice, n));
    r.info = velmar::real_schur_form(choice, n, r.S.a.data(), std::max(1, n), r.wr.data(),
                                     r.wi.data(), r.Q.a.data(), std::max(1, n), work.data(),
                                     work.size(), threads, nullptr);
    return r;
}

// The QR iteration alone on the Hessenberg form of A (DGEHRD, DORGHR).
Schur qr_iteration(const RMat& A, int threads, const velmar::qr_parameters& p,
                   velmar::progress_clock* progress = nullptr,
                   velmar::qr_statistics* statistics = nullptr) {
    const velmar::single_threaded_blas one_blas_thread;
    int n = A.rows, ilo = 1, info = 0;
    Schur r{0, A, RMat(n, n), std::vector<double>(n), std::vector<double>(n)};
    std::vector<double> tau(static_cast<std::size_t>(std::max(1, n))), work(static_cast<std::size_t>(64 * n + 64));
    int lwork = static_cast<int>(work.size());
    LAPACK_dgehrd(&n, &ilo, &n, r.S.a.data(), &n, tau.data(), work.data(), &lwork, &info);
    r.Q = r.S;
    LAPACK_dorghr(&n, &ilo, &n, r.Q.a.data(), &n, tau.data(), work.data(), &lwork, &info);
    for (int j = 0; j < n; ++j)
        for (int i = j + 2; i < n; ++i) r.S(i, j) = 0.0;
    std::vector<double> qr_work(velmar::hessenberg_qr_workspace(n, p));
    r.info = velmar::hessenberg_qr(n, 0, n - 1, r.S.a.data(), n, r.wr.data(), r.wi.data(), r.Q.a.data(),
                                   n, qr_work.data(), qr_work.size(), threads, p, progress,
                                   statistics);
    return r;
}

// Parameters that make even a matrix of order 150 use several chains of
// two bulges each, small windows and chunked updates over several rounds.
velmar::qr_parameters many_chains() {
    velmar::qr_parameters p = velmar::hessenberg_qr_parameters(150);
    p.shifts = 16;
    p.window = 24;
    p.chain_bulges = 2;
    p.chain_steps = 4;
    p.update_chunk = 16;
    return p;
}

// ---- LAPACK's families --------------------------------------------------------

class SchurFamilies : public ::testing::TestWithParam<Family> {};

// Each family prints its worst ratios (docs/reliability.md lists them).
TEST_P(SchurFamilies, MeetLapackThresholds) {
    const Family& f = GetParam();
    std::mt19937 rng(2024);
    const int n = 150;
    const RMat A = family_matrix(f, n, rng);
    double residual = 0.0, orthogonality = 0.0;
    {
        SCOPED_TRACE("the whole reduction");
        const Schur r = schur_form(velmar::schur_parallel, A, 2);
        expect_schur_of(A, r);
        residual = std::max(residual, schur_residual(A, r));
        orthogonality = std::max(orthogonality, orthogonality_residual(r.Q));
    }
    {
        SCOPED_TRACE("the QR iteration with many chains");
        const Schur r = qr_iteration(A, 3, many_chains());
        expect_schur_of(A, r);
        residual = std::max(residual, schur_residual(A, r));
        orthogonality = std::max(orthogonality, orthogonality_residual(r.Q));
    }
    std::printf("[ schur    ] %-22s ||A - QSQ^T||: %.3g  ||I - Q^TQ||: %.3g\n", f.name, residual,
                orthogonality);
}

INSTANTIATE_TEST_SUITE_P(Lapack, SchurFamilies, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& param) {
                             return std::string(param.param.name);
                         });

// Orders around the reduction's own limits: the small order at which DLAHQR
// takes over, one bulge chain, tiny matrices, and isolated eigenvalues
// (DGEBAL's permutation leaves ilo > 1 and ihi < n).
TEST(SchurReduction, EdgeOrdersAndIsolatedEigenvalues) {
    std::mt19937 rng(5);
    for (int n : {0, 1, 2, 3, 74, 75, 76, 97}) {
        SCOPED_TRACE(n);
        const RMat A = random_real(n, n, rng);
        const Schur r = schur_form(velmar::schur_parallel, A, 2);
        if (n == 0) {
            EXPECT_EQ(r.info, 0);
            continue;
        }
        expect_schur_of(A, r);
    }
    RMat A = random_real(120, 120, rng);
    for (int i = 1; i < 120; ++i) A(i, 0) = 0.0;    // A(0, 0) is an eigenvalue
    for (int j = 0; j < 119; ++j) A(119, j) = 0.0;  // and A(119, 119)
    expect_schur_of(A, schur_form(velmar::schur_parallel, A, 2));
}

// A beyond DGEES's scaling thresholds is scaled as DGEES scales it, and S
// scaled back.
TEST(SchurReduction, NormsBeyondDgeesThresholds) {
    std::mt19937 rng(6);
    for (int e : {-600, 600}) {
        SCOPED_TRACE(e);
        RMat B = random_real(110, 110, rng);
        for (double& v : B.a) v = std::ldexp(v, e);
        expect_schur_of(B, schur_form(velmar::schur_parallel, B, 2));
    }
}

// ---- The Hessenberg form ----------------------------------------------------------

// The reduction and its orthogonal factor on whole matrices and on ones
// already triangular outside ilo .. ihi (as DGEBAL leaves them): A = Q*H*Q^T
// with LAPACK's thresholds, H exactly Hessenberg once the reflectors are
// cleared, Q the identity outside ilo+1 .. ihi, the same bits at any
// number of threads (at 700 the panels' products are split between the
// threads, at 3 of them in shares that cut chunks of columns by rows).
TEST(HessenbergForm, OrthogonalSimilarityToHessenbergAtAnyThreads) {
    std::mt19937 rng(31);
    struct Case {
        int n, ilo, ihi;
    };
    for (const Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{33, 0, 32}, Case{100, 7, 90}, Case{300, 0, 299},
                         Case{700, 5, 690}}) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.ilo << " " << c.ihi);
        RMat A = random_real(c.n, c.n, rng);
        for (int j = 0; j < c.n; ++j)
            for (int i = j + 1; i < c.n; ++i)
                if (i < c.ilo || i > c.ihi || j < c.ilo || j > c.ihi) A(i, j) = 0.0;
        const velmar::single_threaded_blas one_blas_thread;
        std::vector<double> work(velmar::hessenberg_form_workspace(c.n));
        Schur first;
        for (int threads : {1, 3, 4}) {
            SCOPED_TRACE(threads);
            Schur r{0, A, RMat(c.n, c.n), std::vector<double>(std::max(1, c.n - 1)), {}};
            ASSERT_EQ(velmar::reduce_to_hessenberg(c.n, c.ilo, c.ihi, r.S.a.data(), c.n, r.wr.data(),
                                                   work.data(), work.size(), threads, nullptr), 0);
            ASSERT_EQ(velmar::form_hessenberg_vectors(c.n, c.ilo, c.ihi, r.S.a.data(), c.n, r.wr.data(),
                                                      r.Q.a.data(), c.n, work.data(), work.size(),
                                                      threads, nullptr), 0);
            for (int j = 0; j < c.n; ++j)
                for (int i = j + 2; i < c.n; ++i) r.S(i, j) = 0.0;
            if (threads == 1) {
                EXPECT_LT(schur_residual(A, r), kResidualThreshold);
                EXPECT_LT(orthogonality_residual(r.Q), kResidualThreshold);
                for (int j = 0; j < c.n; ++j) {
                    for (int i = 0; i < c.n; ++i) {
                        if (i <= c.ilo || i > c.ihi || j <= c.ilo || j > c.ihi) {
                            EXPECT_EQ(r.Q(i, j), i == j ? 1.0 : 0.0) << i << ", " << j;
                        }
                    }
                }
                first = r;
            } else {
                EXPECT_TRUE(same_bits(r.S.a, first.S.a) && same_bits(r.Q.a, first.Q.a) &&
                            same_bits(r.wr, first.wr));
            }
        }
    }
}

// From six threads on the panels' products run on a team also where the
// trailing matrix is larger than the cache (8*m^2 above 32 MiB: the first
// two panels at n = 2100), a path the orders above never reach. The same
// bits as on one thread.
TEST(HessenbergForm, PanelsBeyondTheCacheOnSixThreadsGiveTheOneThreadBits) {
    std::mt19937 rng(32);
    const int n = 2100;
    const RMat A = random_real(n, n, rng);
    const velmar::single_threaded_blas one_blas_thread;
    std::vector<double> work(velmar::hessenberg_form_workspace(n));
    std::vector<RMat> H(2, A);
    std::vector<std::vector<double>> tau(2, std::vector<double>(n - 1));
    const int threads[] = {1, 6};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(velmar::reduce_to_hessenberg(n, 0, n - 1, H[k].a.data(), n, tau[k].data(), work.data(),
                                               work.size(), threads[k], nullptr),
                  0);
    }
    EXPECT_NE(H[0](1, 0), 0.0);
    EXPECT_TRUE(same_bits(H[0].a, H[1].a) && same_bits(tau[0], tau[1]));
}

// The reduction splits each chunk of a panel column's product between
// threads by rows, at multiples of kHessenbergRowGranule, only when the
// linked BLAS's DGEMV gives each row the bits of one DGEMV over the whole
// column. The reduction's own quick trial must never claim that where a
// wider one (lengths of the whole and of the pieces, widths, wherever the
// matrix starts) finds a row that differs.
TEST(HessenbergForm, RowPiecesOnlyWhereDgemvKeepsEachRowsBits) {
    std::mt19937 rng(5);
    const velmar::single_threaded_blas one_blas_thread;
    const int one = 1;
    const double plus = 1.0, zero = 0.0;
    bool keeps = true;
    for (int m : {1001, 2047}) {
        for (int cols : {1, 7, 256}) {
            const int lda = m + 3;
            const RMat A = random_real(lda, cols, rng);
            const RMat x = random_real(cols, 1, rng);
            for (int start : {0, 1}) {
                const double* a = A.a.data() + start;
                std::vector<double> whole(m), pieces(m);
                dgemv_("N", &m, &cols, &plus, a, &lda, x.a.data(), &one, &zero, whole.data(), &one, 1);
                ASSERT_NE(whole[m / 2], 0.0);
                for (int piece : {velmar::kHessenbergRowGranule, 3 * velmar::kHessenbergRowGranule, 512}) {
                    std::fill(pieces.begin(), pieces.end(), 0.0);
                    for (int r0 = 0; r0 < m; r0 += piece) {
                        const int rows = std::min(piece, m - r0);
                        dgemv_("N", &rows, &cols, &plus, a + r0, &lda, x.a.data(), &one, &zero,
                               pieces.data() + r0, &one, 1);
                    }
                    keeps = keeps && same_bits(pieces, whole);
                }
            }
        }
    }
    for (int n : {256, 1000, 2048}) {
        std::vector<double> scratch(velmar::hessenberg_form_workspace(n));
        const bool claimed = velmar::dgemv_keeps_row_bits_on_pieces(n, scratch.data());
        if (!keeps) {
            EXPECT_FALSE(claimed) << n;
        }
        RecordProperty("row_pieces_shared_at_" + std::to_string(n), claimed ? "yes" : "no");
    }
}

// ---- The same bits whatever the number of threads --------------------------------

TEST(SchurDeterminism, SameBitsAtOneTwoAndAllThreads) {
    std::mt19937 rng(8);
    const RMat A = random_real(300, 300, rng);
    const Schur one = qr_iteration(A, 1, many_chains());
    expect_schur_of(A, one);
    for (int threads : {2, all_threads()}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(same_bits(qr_iteration(A, threads, many_chains()), one));
    }
    const int n = 400;
    const RMat B = random_real(n, n, rng);
    const Schur whole = schur_form(velmar::schur_parallel, B, 1);
    expect_schur_of(B, whole);
    for (int threads : {2, all_threads()}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(same_bits(schur_form(velmar::schur_parallel, B, threads), whole));
    }
}

// Through the module, with OpenBLAS configured for 1, 2 and all threads (the
// pool's count follows it): the same T, B and blocks, above the crossover
// and below it, where DGEES runs on one BLAS thread whatever the setting.
TEST(SchurDeterminism, WholeCallsGiveTheSameBitsAtOneTwoAndAllThreads) {
    if (openblas_set_num_threads == nullptr) GTEST_SKIP() << "the BLAS's threads cannot be set";
    const int configured = openblas_get_num_threads();
    std::mt19937 rng(9);
    for (int n : {200, velmar::kParallelSchurMinOrder + 20}) {
        SCOPED_TRACE(n);
        auto A = to_host(random_real(n, n, rng));
        std::vector<std::vector<double>> first;
        for (int threads : {1, 2, all_threads()}) {
            SCOPED_TRACE(threads);
            openblas_set_num_threads(threads);
            const refhost::Outcome out = loaded_module().call(3, {A.get()});
            openblas_set_num_threads(configured);
            ASSERT_FALSE(out.failed) << out.error_message;
            EXPECT_FALSE(out.leaked());
            std::vector<std::vector<double>> results;
            for (int k = 0; k < 3; ++k) results.push_back(column_from_host(out.results[k].get()));
            if (first.empty()) {
                first = results;
                continue;
            }
            for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(results[k], first[k])) << "result " << k + 1;
        }
    }
}

// ---- DHSEQR continues where the iteration stops ----------------------------------

TEST(SchurFallback, DhseqrFinishesFromTheIterationsState) {
    std::mt19937 rng(13);
    const RMat A = random_real(200, 200, rng);
    for (int limit : {1, 4}) {
        SCOPED_TRACE(limit);
        velmar::qr_parameters p = many_chains();
        p.iteration_limit = limit;
        expect_schur_of(A, qr_iteration(A, 2, p));
    }
}

// Graded matrices deflate at the top of the active block behind the
// sweep's bulges. Whether the bulges are chased as chains of many or one by
// one must not change how far that reaches: a sweep's bulges test the entry
// they leave behind before the bulge behind them moves on, as DLAQR5 tests
// it. When the whole chain stepped before the tests, this matrix took 11
// sweeps against 5, and its deflation windows grew to their largest.
TEST(SchurDeflation, GradedMatricesSplitAsFastInChainsAsBulgeByBulge) {
    const int n = 400;
    std::mt19937 rng(106);
    RMat A = random_real(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) A(i, j) *= std::exp2(-0.3 * (i + j));
    const velmar::qr_parameters chains = velmar::hessenberg_qr_parameters(n);
    velmar::qr_parameters single = chains;
    single.chain_bulges = 1;
    single.chain_steps = 3;
    ASSERT_GT(chains.chain_bulges, 1);
    velmar::qr_statistics in_chains, one_by_one;
    expect_schur_of(A, qr_iteration(A, 2, chains, nullptr, &in_chains));
    expect_schur_of(A, qr_iteration(A, 2, single, nullptr, &one_by_one));
    EXPECT_LE(in_chains.sweeps, one_by_one.sweeps);
    EXPECT_LE(in_chains.windows, one_by_one.windows + one_by_one.windows / 10);
}

// ---- Progress -----------------------------------------------------------------------

struct Reports {
    std::vector<double> fractions;
    bool stop_inside = false;
};

void record(void* context, double fraction) {
    auto* r = static_cast<Reports*>(context);
    r->fractions.push_back(fraction);
    if (r->stop_inside && fraction > 0.0 && fraction < 1.0) throw std::runtime_error("stopped");
}

// With the interval at 0 every step boundary reports: the fractions never
// fall and reach the part deflated; a report that throws leaves the
// iteration with no task running (the sanitizers would see one outliving
// the buffers freed here).
TEST(SchurProgress, ReportsBetweenStepsAndCanEndTheWork) {
    std::mt19937 rng(21);
    const RMat A = random_real(240, 240, rng);
    Reports seen;
    const velmar::schur_progress progress{record, &seen};
    velmar::progress_clock clock = velmar::start_progress(&progress);
    clock.interval = 0.0;
    const Schur r = qr_iteration(A, 3, many_chains(), &clock);
    expect_schur_of(A, r);
    ASSERT_GE(seen.fractions.size(), 10u);
    EXPECT_TRUE(std::is_sorted(seen.fractions.begin(), seen.fractions.end()));
    EXPECT_GE(seen.fractions.front(), 0.0);
    EXPECT_LE(seen.fractions.back(), 1.0);
    EXPECT_GT(seen.fractions.back(), 0.5);

    Reports stopping;
    stopping.stop_inside = true;
    const velmar::schur_progress stop{record, &stopping};
    clock = velmar::start_progress(&stop);
    clock.interval = 0.0;
    EXPECT_THROW(qr_iteration(A, 3, many_chains(), &clock), std::runtime_error);
    // It ended at the first report of a fraction inside (0, 1).
    ASSERT_FALSE(stopping.fractions.empty());
    EXPECT_GT(stopping.fractions.back(), 0.0);
    EXPECT_EQ(std::count_if(stopping.fractions.begin(), stopping.fractions.end(),
                            [](double f) { return f > 0.0; }),
              1);
}

// A host that ends a call from a report inside the Schur stage: the call
// fails with the host's error, holds nothing, and no task outlives it (the
// sanitizers and memcheck would see a task write into a released buffer).
TEST(SchurProgress, AHostEndsAWholeCallInsideTheSchurStage) {
    std::mt19937 rng(22);
    const int n = std::max(800, velmar::kParallelSchurMinOrder);
    auto A = to_host(random_real(n, n, rng));
    std::vector<double> schur_fractions;
    auto stop = [&](std::int32_t stage, double fraction) {
        if (stage != gwSTAGE_SCHUR) return;
        schur_fractions.push_back(fraction);
        if (fraction > 0.0 && fraction < 1.0) refhost::raise("velmar:Interrupted", "stopped by the host");
    };
    const refhost::Outcome out = loaded_module().call(3, {A.get()}, stop);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, "velmar:Interrupted");
    EXPECT_FALSE(out.leaked());
    EXPECT_TRUE(std::is_sorted(schur_fractions.begin(), schur_fractions.end()));
    // The call goes on normally afterwards.
    const refhost::Outcome again = loaded_module().call(3, {A.get()});
    EXPECT_FALSE(again.failed);
    EXPECT_FALSE(again.leaked());
}

// ---- Dispatch by order ------------------------------------------------------------

// Below the crossover the choice by size is DGEES itself, bit for bit; from
// it on the parallel reduction.
TEST(SchurDispatch, DgeesBelowTheCrossoverTheParallelReductionFromIt) {
    std::mt19937 rng(34);
    const int below = velmar::kParallelSchurMinOrder - 1;
    const RMat A = random_real(below, below, rng);
    EXPECT_EQ(velmar::resolve_schur_choice(velmar::schur_by_size, below), velmar::schur_dgees);
    EXPECT_TRUE(same_bits(schur_form(velmar::schur_by_size, A, all_threads()),
                          schur_form(velmar::schur_dgees, A, 1)));
    const int from = velmar::kParallelSchurMinOrder;
    const RMat B = random_real(from, from, rng);
    EXPECT_EQ(velmar::resolve_schur_choice(velmar::schur_by_size, from), velmar::schur_parallel);
    EXPECT_TRUE(same_bits(schur_form(velmar::schur_by_size, B, 2),
                          schur_form(velmar::schur_parallel, B, 1)));
}

TEST(SchurDispatch, RefusesInvalidArguments) {
    double a[4] = {1, 0, 0, 1}, q[4], wr[2], wi[2];
    const std::size_t lwork = velmar::real_schur_workspace_size(velmar::schur_parallel, 2);
    std::vector<double> space(lwork);
    double* work = space.data();
    EXPECT_EQ(velmar::real_schur_form(velmar::schur_parallel, -1, a, 2, wr, wi, q, 2, work, lwork, 1,
                                      nullptr), -2);
    EXPECT_EQ(velmar::real_schur_form(velmar::schur_parallel, 2, a, 1, wr, wi, q, 2, work, lwork, 1,
                                      nullptr), -4);
    EXPECT_EQ(velmar::real_schur_form(velmar::schur_parallel, 2, a, 2, wr, wi, q, 1, work, lwork, 1,
                                      nullptr), -8);
    EXPECT_EQ(velmar::real_schur_form(velmar::schur_parallel, 2, a, 2, wr, wi, q, 2, work, 1, 1,
                                      nullptr), -10);
    EXPECT_EQ(velmar::real_schur_form(velmar::schur_parallel, 2, a, 2, wr, wi, q, 2, work, lwork, 0,
                                      nullptr), -11);
    EXPECT_EQ(a[0], 1.0);  // nothing touched
}

}  // namespace
