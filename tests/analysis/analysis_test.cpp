// The analysis core against independent oracles: block eigenvalues
// against known spectra, the conditioning against the explicit inverse and
// LAPACK's SVD of each explicit projector, orders as exact permutations,
// the search against the module's own calls, the separation against the
// regions' definitions, the modal form against its defining products, and
// the picture's data for extreme and empty inputs. The module is called
// through the loaded shared library, as a host calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/analysis_host.h"
#include "gateway/numeric_libraries.h"
#include "tests/support/numeric_checks.h"

namespace {

namespace va = velmar_analysis;
using testing_support::cplx;
using testing_support::CMat;
using testing_support::kResidualThreshold;
using testing_support::RMat;

va::MatrixIn in(const RMat& m) { return va::real_matrix(m.rows, m.cols, m.a.data()); }
va::MatrixIn in(const CMat& m) { return va::complex_matrix(m.rows, m.cols, m.a.data()); }
va::BlockList list(const std::vector<double>& v) { return va::BlockList{v.data(), v.size()}; }

RMat real_of(const va::Matrix& m) {
    RMat r(m.rows, m.cols);
    r.a = m.real;
    return r;
}
CMat complex_of(const va::Matrix& m) {
    CMat r(m.rows, m.cols);
    if (m.is_complex) {
        r.a = m.complex;
    } else {
        std::copy(m.real.begin(), m.real.end(), r.a.begin());
    }
    return r;
}
CMat complex_of(const RMat& m) {
    CMat r(m.rows, m.cols);
    std::copy(m.a.begin(), m.a.end(), r.a.begin());
    return r;
}

std::vector<double> as_doubles(const std::vector<int>& v) { return {v.begin(), v.end()}; }

// ---- Oracles ------------------------------------------------------------------------------------

// inv(T) by Gauss-Jordan elimination with partial pivoting.
CMat inverse(CMat a) {
    const int n = a.rows;
    CMat inv = testing_support::identity<cplx>(n);
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i) {
            if (std::abs(a(i, k)) > std::abs(a(p, k))) p = i;
        }
        for (int j = 0; j < n; ++j) {
            std::swap(a(k, j), a(p, j));
            std::swap(inv(k, j), inv(p, j));
        }
        const cplx d = a(k, k);
        for (int j = 0; j < n; ++j) {
            a(k, j) /= d;
            inv(k, j) /= d;
        }
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const cplx f = a(i, k);
            for (int j = 0; j < n; ++j) {
                a(i, j) -= f * a(k, j);
                inv(i, j) -= f * inv(k, j);
            }
        }
    }
    return inv;
}

// The largest singular value of an explicit matrix, by LAPACK's zgesvd.
// OpenBLAS's zgemv reads one stride past a row reflector's end, which for
// the last rows is past the matrix: the spare column holds that read.
double two_norm(CMat m) {
    int rows = m.rows, cols = m.cols, one = 1, info = 0, lwork = -1;
    m.a.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols + 1));
    std::vector<double> s(static_cast<std::size_t>(std::min(rows, cols)));
    std::vector<double> rwork(5 * s.size());
    cplx query, dummy;
    LAPACK_zgesvd("N", "N", &rows, &cols, m.a.data(), &rows, s.data(), &dummy, &one, &dummy, &one,
                  &query, &lwork, rwork.data(), &info);
    lwork = static_cast<int>(query.real());
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgesvd("N", "N", &rows, &cols, m.a.data(), &rows, s.data(), &dummy, &one, &dummy, &one,
                  work.data(), &lwork, rwork.data(), &info);
    EXPECT_EQ(info, 0);
    return s[0];
}

// The probe signs by their documented rule, with the powers taken by
// repeated squaring instead of a running product.
double documented_sign(int i, int j) {
    auto power = [](std::uint64_t base, int e) {
        const std::uint64_t m = 2147483647;
        std::uint64_t r = 1;
        for (base %= m; e > 0; e >>= 1, base = base * base % m) {
            if (e & 1) r = r * base % m;
        }
        return r;
    };
    const std::uint64_t c = power(16807, i + 1), s = power(48271, j + 1);
    return c * s % 2147483647 >= (1u << 30) ? 1.0 : -1.0;
}

// The columns k of the block at `start` of order r, times the rows of a
// matrix Z: the n-by-cols product T(:,k) * Z(k,:).
CMat block_product(const CMat& T, const CMat& Z, int start, int r) {
    CMat p(T.rows, Z.cols);
    for (int j = 0; j < Z.cols; ++j) {
        for (int l = start; l < start + r; ++l) {
            for (int i = 0; i < T.rows; ++i) p(i, j) += T(i, l) * Z(l, j);
        }
    }
    return p;
}

// A random n-by-n matrix with a few entries of larger size, so that T's
// blocks differ in how far they are from orthogonal.
CMat random_transformation(int n, bool complex_data, unsigned seed) {
    std::mt19937 rng(seed);
    CMat t = complex_data ? testing_support::random_complex(n, n, rng)
                          : complex_of(testing_support::random_real(n, n, rng));
    for (int k = 0; k < n; ++k) t(k, k) += 2.0;
    return t;
}

// ---- Blocks and their eigenvalues -----------------------------------------------------------

TEST(Partition, ReadsBlockListsAsTheModuleDoes) {
    const struct {
        int n;
        std::vector<double> blocks;
        std::vector<int> sizes;  // empty with mismatch
        bool mismatch;
    } cases[] = {
        {5, {2, 1, 2}, {2, 1, 2}, false},        // an automatic-mode list
        {5, {0, 1.9, 0, 2}, {2, 1, 2}, false},   // the first element ignored, truncation, zeros
        {5, {99, -0.5, 3}, {2, 3}, false},       // -0.5 truncates to 0
        {4, {}, {4}, false},
        {0, {}, {}, false},
        {3, {0, 3}, {3}, false},
        {3, {1, 2, 2}, {}, true},                // more than n
        {3, {0, -1}, {}, true},
        {3, {NAN, 1}, {}, true},
        {3, {0, INFINITY}, {}, true},
        {3, {0, 1e300}, {}, true},
    };
    for (const auto& c : cases) {
        std::vector<int> sizes{-7};
        const va::Status s = va::partition(c.n, list(c.blocks), &sizes);
        if (c.mismatch) {
            EXPECT_EQ(s.identifier, "velmar:SizeMismatch") << c.n;
            EXPECT_EQ(s.message, "blocks does not describe the blocks of a " + std::to_string(c.n) +
                                     "-by-" + std::to_string(c.n) + " B");
        } else {
            ASSERT_TRUE(s.ok()) << s.message;
            EXPECT_EQ(sizes, c.sizes);
        }
    }
}

TEST(BlockEigenvalues, ClosedFormAndQRAgainstKnownSpectra) {
    // Quasi upper triangular, blocks 1, 2, 2: 3; 1 +- 2i (standardized, a = d,
    // bc = -4); the real pair of [4 1; 2 3], 5 (the side of a - d) then 2.
    RMat q(5, 5);
    q(0, 0) = 3;
    q(0, 1) = 7;
    q(1, 1) = 1;
    q(1, 2) = 4;
    q(2, 1) = -1;
    q(2, 2) = 1;
    q(3, 3) = 4;
    q(3, 4) = 1;
    q(4, 3) = 2;
    q(4, 4) = 3;
    // Entries of the largest size: 1e308 +- 1e308i without forming 2^1024.
    RMat huge(2, 2);
    huge(0, 0) = huge(0, 1) = huge(1, 1) = 1e308;
    huge(1, 0) = -1e308;
    // Not quasi triangular: a companion matrix of (z-1)(z-2)(z-3), by dgeev.
    RMat companion(3, 3);
    companion(0, 2) = 6;
    companion(1, 0) = companion(2, 1) = 1;
    companion(1, 2) = -11;
    companion(2, 2) = 6;
    // Complex upper triangular, blocks 1 and 2: the diagonal itself.
    CMat z(3, 3);
    z(0, 0) = cplx(1, -1);
    z(0, 2) = cplx(5, 5);
    z(1, 1) = cplx(-2, 0.5);
    z(1, 2) = 3;
    z(2, 2) = cplx(0, 4);
    // A complex 2x2 piece: [0 1; -1 0] + i*I has eigenvalues i +- i.
    CMat zp(2, 2);
    zp(0, 0) = zp(1, 1) = cplx(0, 1);
    zp(0, 1) = 1;
    zp(1, 0) = -1;
    const struct {
        const char* name;
        va::MatrixIn B;
        std::vector<double> blocks;
        std::vector<cplx> values;
        bool in_order;  // the order of the diagonal, or any order (QR)
    } cases[] = {
        {"quasi", in(q), {1, 2, 2}, {3, {1, 2}, {1, -2}, 5, 2}, true},
        {"quasi, one block", in(q), {}, {3, {1, 2}, {1, -2}, 5, 2}, true},
        {"huge", in(huge), {2}, {{1e308, 1e308}, {1e308, -1e308}}, true},
        {"companion", in(companion), {3}, {1, 2, 3}, false},
        {"complex", in(z), {1, 2}, {{1, -1}, {-2, 0.5}, {0, 4}}, true},
        {"complex pair", in(zp), {2}, {{0, 2}, {0, 0}}, false},
    };
    for (const auto& c : cases) {
        va::BlockValues r;
        const va::Status s = va::block_eigenvalues(c.B, list(c.blocks), &r);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
        ASSERT_EQ(r.values.size(), c.values.size()) << c.name;
        std::vector<cplx> got = r.values, want = c.values;
        if (!c.in_order) {
            auto less = [](cplx a, cplx b) {
                return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
            };
            std::sort(got.begin(), got.end(), less);
            std::sort(want.begin(), want.end(), less);
        }
        for (std::size_t k = 0; k < want.size(); ++k) {
            const double ulps = c.in_order ? 8 : 64;
            EXPECT_LE(std::abs(got[k] - want[k]), ulps * DBL_EPSILON * std::max(1.0, std::abs(want[k])))
                << c.name << " value " << k << ": " << got[k] << " against " << want[k];
        }
    }
}

TEST(BlockEigenvalues, RefusesListsThatCutAPieceOrDoNotFit) {
    // The README's example: 4, then the pair 1 +- 2i. The list [1, 1] means
    // blocks 2 and 1, as the module reads it: the first block would take
    // half of the pair.
    RMat b(3, 3);
    b(0, 0) = 4;
    b(0, 1) = b(0, 2) = 0.5;
    b(1, 1) = b(2, 2) = 1;
    b(1, 2) = 2;
    b(2, 1) = -2;
    RMat wide(2, 3);
    RMat bad = b;
    bad(2, 0) = NAN;
    const struct {
        va::MatrixIn B;
        std::vector<double> blocks;
        const char* identifier;
        const char* message;
    } cases[] = {
        {in(b), {1, 1}, "velmar:SizeMismatch", "blocks cuts a 2-by-2 diagonal block of B at rows 2 and 3"},
        {in(b), {0, 1, 1, 1}, "velmar:SizeMismatch", "blocks cuts a 2-by-2 diagonal block of B at rows 2 and 3"},
        {in(b), {0, 4}, "velmar:SizeMismatch", "blocks does not describe the blocks of a 3-by-3 B"},
        {in(wide), {}, "velmar:OutputArguments", "B must be a square matrix"},
        {in(bad), {}, "velmar:OutputArguments", "All matrices must have finite entries"},
    };
    for (const auto& c : cases) {
        va::BlockValues r;
        const va::Status s = va::block_eigenvalues(c.B, list(c.blocks), &r);
        EXPECT_EQ(s.identifier, c.identifier) << c.message;
        EXPECT_EQ(s.message, c.message);
    }
    // The whole pieces are taken.
    va::BlockValues r;
    ASSERT_TRUE(va::block_eigenvalues(in(b), list({1, 2}), &r).ok());
    EXPECT_EQ(r.sizes, (std::vector<int>{1, 2}));
}

// ---- How far to trust T ------------------------------------------------------------------------

TEST(ProbeSigns, FollowTheDocumentedRule) {
    const int n = 37;
    std::vector<double> g(static_cast<std::size_t>(n) * va::kProbes);
    va::probe_signs(n, g.data());
    for (int j = 0; j < va::kProbes; ++j) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(g[i + static_cast<std::size_t>(n) * j], documented_sign(i, j)) << i << ", " << j;
        }
    }
}

// Each block's figure against the explicit projector P_k = T(:,k)*inv(T)(k,:):
// exact norms (blocks of order 3 and more) to rounding; the estimates of
// 1x1 and 2x2 blocks to rounding against their definition,
// ||T(:,k) * (inv(T)*G)(k,:)||_2 / 8 formed explicitly, and (with
// `bounds`) within a factor 2 of the true norm. cond_1(T) between a third
// of the exact figure and the exact figure.
void expect_conditioning_of(const CMat& T, bool complex_data, const std::vector<int>& sizes,
                            bool bounds) {
    const int n = T.rows;
    RMat real_t(n, n);
    for (std::size_t k = 0; k < T.a.size(); ++k) real_t.a[k] = T.a[k].real();
    const va::MatrixIn t = complex_data ? in(T) : in(real_t);
    va::Conditioning got;
    const std::vector<double> blocks = as_doubles(sizes);
    ASSERT_TRUE(va::conditioning(t, list(blocks), &got).ok());
    EXPECT_EQ(got.sizes, sizes);

    const CMat inv = inverse(T);
    const double exact = testing_support::norm1(T) * testing_support::norm1(inv);
    EXPECT_LE(got.condition, exact * (1 + 1e-10));
    EXPECT_GE(got.condition, exact / 3);

    CMat G(n, va::kProbes);
    for (int j = 0; j < va::kProbes; ++j) {
        for (int i = 0; i < n; ++i) G(i, j) = documented_sign(i, j);
    }
    const CMat Z = testing_support::multiply(inv, G);
    ASSERT_EQ(got.projector_norms.size(), sizes.size());
    int start = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const int r = sizes[k];
        const double figure = got.projector_norms[k];
        if (r <= va::kEstimatedUpTo) {
            const double estimate =
                std::max(1.0, two_norm(block_product(T, Z, start, r)) / std::sqrt(64.0));
            EXPECT_NEAR(figure / estimate, 1.0, 1e-10) << "block " << k << " of order " << r;
            if (bounds) {
                const double truth = two_norm(block_product(T, inv, start, r));
                EXPECT_LT(figure, 2 * truth) << "block " << k;
                EXPECT_GT(figure, truth / 2) << "block " << k;
            }
        } else {
            const double truth = two_norm(block_product(T, inv, start, r));
            EXPECT_NEAR(figure / truth, 1.0, 1e-10) << "block " << k << " of order " << r;
        }
        start += r;
    }
}

// Blocks of every kind sit first, in the middle and last, so that a fault
// in any position's norm shows.
TEST(Conditioning, AgainstTheExplicitInverse) {
    const struct {
        bool complex_data;
        std::vector<int> sizes;
        unsigned seed;
    } cases[] = {
        {false, {1, 2, 3, 1, 2, 4, 1}, 11},
        {true, {3, 1, 2, 4, 2, 1}, 12},
        {true, {2, 3, 2}, 13},
        {false, {4, 3}, 14},
    };
    for (const auto& c : cases) {
        int n = 0;
        for (int r : c.sizes) n += r;
        expect_conditioning_of(random_transformation(n, c.complex_data, c.seed), c.complex_data,
                               c.sizes, true);
    }
}

// From order 256 on, and with a BLAS of several threads, the copy of T is
// split over threads by ranges of columns, and the small blocks' estimates
// are made by ranges beside dgecon. An order of 300 with blocks across the
// ranges' boundaries (columns 75, 150 and 225 of four ranges, 100 and 200
// of three), on one BLAS thread and on several.
TEST(Conditioning, LargeTOnOneAndOnSeveralThreads) {
    std::vector<int> sizes = {3};
    int n = 3;
    auto fill_to = [&](int column) {
        while (n < column) {
            const int r = column - n >= 2 && sizes.size() % 3 != 0 ? 2 : 1;
            sizes.push_back(r);
            n += r;
        }
    };
    for (int boundary : {74, 99, 149, 199, 224}) {
        fill_to(boundary);
        sizes.push_back(boundary == 149 ? 3 : 2);
        n += sizes.back();
    }
    fill_to(296);
    sizes.push_back(4);
    n += 4;
    ASSERT_EQ(n, 300);
    const int before = openblas_get_num_threads ? openblas_get_num_threads() : 1;
    for (bool complex_data : {false, true}) {
        const CMat T = random_transformation(n, complex_data, 15);
        for (int threads : {1, 4}) {
            if (openblas_set_num_threads) openblas_set_num_threads(threads);
            SCOPED_TRACE(testing::Message() << "complex " << complex_data << ", threads " << threads);
            expect_conditioning_of(T, complex_data, sizes, false);
        }
    }
    if (openblas_set_num_threads) openblas_set_num_threads(before);
}

TEST(Conditioning, FiguresDoNotDependOnTheScaleOfT) {
    // 1e300*I and 1e-310*I (subnormal): the figures of I exactly (the 2x2
    // block's estimate is the probes' factor, 1.13192).
    const RMat eye = testing_support::identity<double>(3);
    va::Conditioning unit;
    ASSERT_TRUE(va::conditioning(in(eye), list({1, 2}), &unit).ok());
    EXPECT_EQ(unit.condition, 1.0);
    ASSERT_EQ(unit.projector_norms.size(), 2u);
    EXPECT_EQ(unit.projector_norms[0], 1.0);
    EXPECT_NEAR(unit.projector_norms[1], 1.13192, 1e-5);
    for (double scale : {1e300, 1e-310}) {
        RMat t = eye;
        for (double& x : t.a) x *= scale;
        va::Conditioning c;
        ASSERT_TRUE(va::conditioning(in(t), list({1, 2}), &c).ok());
        // To rounding: the scale is no power of two.
        EXPECT_NEAR(c.condition, 1.0, 4 * DBL_EPSILON) << scale;
        ASSERT_EQ(c.projector_norms.size(), 2u);
        EXPECT_NEAR(c.projector_norms[0], 1.0, 8 * DBL_EPSILON) << scale;
        EXPECT_NEAR(c.projector_norms[1], unit.projector_norms[1], 8 * DBL_EPSILON) << scale;
    }
    // A general T times powers of two: the same bits.
    const CMat T = random_transformation(6, true, 21);
    va::Conditioning base;
    ASSERT_TRUE(va::conditioning(in(T), list({1, 2, 3}), &base).ok());
    for (int e : {-1000, 1000}) {
        CMat s = T;
        for (cplx& x : s.a) x = cplx(std::ldexp(x.real(), e), std::ldexp(x.imag(), e));
        va::Conditioning c;
        ASSERT_TRUE(va::conditioning(in(s), list({1, 2, 3}), &c).ok());
        EXPECT_EQ(c.condition, base.condition) << e;
        EXPECT_EQ(c.projector_norms, base.projector_norms) << e;
    }
}

TEST(Conditioning, SingularEmptyAndRefusedT) {
    RMat singular(3, 3);
    singular(0, 0) = singular(1, 1) = 1;
    va::Conditioning c;
    ASSERT_TRUE(va::conditioning(in(singular), list({1, 2}), &c).ok());
    EXPECT_EQ(c.condition, INFINITY);
    EXPECT_EQ(c.projector_norms, (std::vector<double>{INFINITY, INFINITY}));
    // One block, whose projector is the identity of any T but a singular one.
    ASSERT_TRUE(va::conditioning(in(singular), list({3}), &c).ok());
    EXPECT_EQ(c.condition, INFINITY);
    EXPECT_EQ(c.projector_norms, (std::vector<double>{INFINITY}));

    RMat empty(0, 0);
    ASSERT_TRUE(va::conditioning(in(empty), list({}), &c).ok());
    EXPECT_EQ(c.condition, 0.0);
    EXPECT_TRUE(c.projector_norms.empty());

    RMat wide(2, 3);
    EXPECT_EQ(va::conditioning(in(wide), list({}), &c).identifier, "velmar:OutputArguments");
    EXPECT_EQ(va::conditioning(in(singular), list({0, 5}), &c).identifier, "velmar:SizeMismatch");
}

// ---- Ordered blocks ------------------------------------------------------------------------------

// A key function: the smallest imaginary part, or a failure.
int smallest_imaginary(void* context, const cplx* values, int count, double* key) {
    if (context != nullptr) return 1;
    *key = INFINITY;
    for (int i = 0; i < count; ++i) *key = std::min(*key, values[i].imag());
    return 0;
}

int nan_key(void*, const cplx*, int, double* key) {
    *key = NAN;
    return 0;
}

TEST(OrderBlocks, SortsByTheKeyStablyAsAnExactPermutation) {
    // B of a stable system, blocks 1, 2, 1, 2, 1 with eigenvalues
    //   block 0: -3;  block 1: -1 +- 2i;  block 2: -1;  block 3: -5 and -0.5;
    //   block 4: -4 (modulus 4, as block 3's -5 has modulus 5).
    // Real keys: -3, -1, -1, -0.5, -4 (ties: blocks 1 and 2). Block 3's
    // smallest real part, -5, is its wrong key.
    RMat b(7, 7);
    b(0, 0) = -3;
    b(1, 1) = b(2, 2) = -1;
    b(1, 2) = 4;
    b(2, 1) = -1;
    b(3, 3) = -1;
    b(4, 4) = -5;
    b(4, 5) = 1;
    b(5, 5) = -0.5;
    b(6, 6) = -4;
    RMat t(7, 7);
    for (std::size_t k = 0; k < t.a.size(); ++k) t.a[k] = static_cast<double>(k) + 0.25;
    const std::vector<double> blocks{1, 2, 1, 2, 1};
    va::OrderKey real_key, modulus_key, function_key;
    modulus_key.kind = va::KeyKind::modulus;
    function_key.kind = va::KeyKind::function;
    function_key.function = smallest_imaginary;
    const struct {
        const char* name;
        va::OrderKey key;
        bool descending;
        std::vector<int> order;
    } cases[] = {
        {"real ascending", real_key, false, {4, 0, 1, 2, 3}},
        {"real descending", real_key, true, {3, 1, 2, 0, 4}},  // ties keep their order
        {"modulus ascending", modulus_key, false, {2, 1, 0, 4, 3}},
        {"modulus descending", modulus_key, true, {3, 4, 0, 1, 2}},
        {"function", function_key, false, {1, 0, 2, 3, 4}},  // -2, then ties at 0
        {"function descending", function_key, true, {0, 2, 3, 4, 1}},
    };
    for (const auto& c : cases) {
        va::Ordered r;
        const va::Status s = va::order_blocks(in(t), in(b), list(blocks), c.key, c.descending, &r);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
        EXPECT_EQ(r.order, c.order) << c.name;
        // The permutation of the rows and columns, copied exactly.
        const std::vector<int> starts{0, 1, 3, 4, 6};
        std::vector<int> index;
        std::vector<int> sizes;
        for (int k : c.order) {
            sizes.push_back(static_cast<int>(blocks[static_cast<std::size_t>(k)]));
            for (int i = 0; i < sizes.back(); ++i) index.push_back(starts[static_cast<std::size_t>(k)] + i);
        }
        EXPECT_EQ(r.sizes, sizes) << c.name;
        const RMat nt = real_of(r.T), nb = real_of(r.B);
        for (int j = 0; j < 7; ++j) {
            for (int i = 0; i < 7; ++i) {
                ASSERT_EQ(nt(i, j), t(i, index[static_cast<std::size_t>(j)])) << c.name;
                ASSERT_EQ(nb(i, j), b(index[static_cast<std::size_t>(i)], index[static_cast<std::size_t>(j)]))
                    << c.name;
            }
        }
    }
}

TEST(OrderBlocks, Refusals) {
    RMat b = testing_support::identity<double>(3), t = b;
    RMat small(2, 2);
    va::OrderKey failing;
    failing.kind = va::KeyKind::function;
    failing.function = smallest_imaginary;
    int token = 0;
    failing.context = &token;
    va::OrderKey nan;
    nan.kind = va::KeyKind::function;
    nan.function = nan_key;
    va::Ordered r;
    EXPECT_EQ(va::order_blocks(in(t), in(b), list({1, 1, 1}), failing, false, &r).identifier,
              va::kCallbackFailed);
    EXPECT_EQ(va::order_blocks(in(t), in(b), list({1, 1, 1}), nan, false, &r).identifier,
              "velmar:InputArguments");
    const va::Status shape = va::order_blocks(in(small), in(b), list({}), va::OrderKey{}, false, &r);
    EXPECT_EQ(shape.identifier, "velmar:SizeMismatch");
    EXPECT_EQ(shape.message, "T must be 3-by-3 like B, not 2-by-2");
}

// ---- The module's Schur form and the search ----------------------------------------------------

class Core : public ::testing::Test {
protected:
    velmar_cli::ModuleHost module_{testing_support::loaded_module()};
    std::vector<double> bounds_;  // of the automatic calls, in order

    static int record(void* context, const va::ModuleRequest& request, va::ModuleResult* result) {
        Core* self = static_cast<Core*>(context);
        if (request.mode == va::ModuleMode::automatic) self->bounds_.push_back(request.bound);
        const va::Host module = self->module_.host();
        return module.call(module.context, request, result);
    }
    va::Host host() {
        va::Host h;
        h.call = record;
        h.context = this;
        return h;
    }

    // The plain call velmar(A, bound).
    refhost::Outcome plain(const va::MatrixIn& A, double bound) {
        std::vector<double> re(A.rows * static_cast<std::size_t>(A.cols)), im(re.size());
        for (std::size_t k = 0; k < re.size(); ++k) {
            re[k] = A.is_complex ? A.complex[k].real() : A.real[k];
            im[k] = A.is_complex ? A.complex[k].imag() : 0.0;
        }
        refhost::ArrayPtr a = A.is_complex ? refhost::make_complex(A.rows, A.cols, re, im)
                                           : refhost::make_real(A.rows, A.cols, re);
        refhost::ArrayPtr b = refhost::make_scalar(bound);
        return testing_support::loaded_module().call(3, {a.get(), b.get()});
    }

    // LAPACK's estimate of cond_1(T) of velmar(A, bound)'s T.
    double plain_condition(const va::MatrixIn& A, double bound) {
        refhost::Outcome o = plain(A, bound);
        EXPECT_FALSE(o.failed) << o.error_message;
        const CMat t = testing_support::complex_from_host(o.results[0].get());
        double c = 0.0;
        EXPECT_TRUE(va::condition_estimate(in(t), &c).ok());
        return c;
    }
};

const std::vector<double> kRng71 = {
    0.048720923607939927, -0.56977269640366035, 0.54146020081335122, 0.64204541405271398,
    0.26859223173450752, -1.0007978198756755, -0.57110712886284076, -1.0303705944293096,
    0.51816351136459304, -0.30657549861734851, -0.4247086091937014, -0.17440564854539298,
    1.5210650855250079, -0.5254555856405817, 0.74861745042418582, -0.54072300366007986,
    -0.11009940097747317, 0.73955397475420559, 0.21265631867212226, 1.2201077699777043,
    -0.22893947971375198, -0.68780444190311174, -0.1396112429733396, 1.4969026998572235,
    -0.089033762823161555, 0.045455223596702891, 0.4614742868969503, -0.61781188875671678,
    0.10297728890027924, -0.31925917949627641, -0.36992104061980541, -1.0131771372938931,
    0.50250364880024478, -0.39387005649746554, -0.95846514074085221, -1.3640138400473272,
    0.65832664292275356, 0.59936379111217108, -1.9281774534910587, -0.91718614504678164,
    0.5105738622580861, 0.37759472695835417, 1.2063082654617954, 0.021701970986227198,
    0.79393013836242776, 0.019070795630601007, 0.62680242366984673, -0.21792397984913311,
    0.34507567321047217, 0.32589448036518859, -1.0099864522218049, -0.93559475395604519,
    -0.11635640334131406, 0.95189695190405643, -1.0874694727133918, -1.815965619770489,
    -1.4208372310792416, -1.1415613852737718, 0.85937306364619293, -0.074223222832322716,
    0.90602731613710297, -1.35335178475947, 0.41384734324543121, -0.012320639276566995};
const std::vector<double> kRng159 = {
    -0.68147945289490219, -0.2745891431956734, -0.51315940763387302,
    -1.1888893707980976,  1.0034569925740142,  0.20070982409062696,
    0.77520006879605929,  0.12164170563366085, 0.9830631223409243};

// The search's cases, each with the bounds it tries and the answer that
// docs/workflow.md promises:
// - np.random.default_rng(71).standard_normal((8, 8)), target 10: bound 10
//   misses the target (and so does bound 1); below it the search tries
//   10^(1/2), then 10^(1/4), which gives blocks 3 2 2 1 at 9.56;
// - default_rng(159), 3x3, target 5: 5, 5^(1/2) and 5^(1/4) miss it,
//   bound 1 meets it with one block, and that is the answer; only bounds
//   from 1.305 to 1.316, which the finite search does not try, give [1, 2]
//   at 4.59;
// - a normal matrix: the second trial is the ceiling (n*target)^2, equal
//   splits keep the first;
// - a target of the largest doubles: the ceiling 2^104, no overflow;
// - a pair 1e-10 apart, which only bounds beyond 1e20 split, target 1e10:
//   the target meets it, the ceiling 9e20 does not, and the bisection
//   between them runs to the 8th trial.
TEST_F(Core, SearchFindsTheFinestSplitOfItsBounds) {
    RMat symmetric(4, 4);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) symmetric(i, j) = 1.0 / (1 + i + j) + (i == j ? i : 0);
    }
    RMat pair(3, 3);
    pair(0, 0) = 1;
    pair(0, 1) = 1;
    pair(1, 1) = 1 + 1e-10;
    pair(0, 2) = 0.5;
    pair(2, 2) = -1;
    const struct {
        const char* name;
        va::MatrixIn A;
        double target;
        std::vector<double> blocks;
        double bound;
        std::vector<double> bounds;
    } cases[] = {
        {"rng 71", va::real_matrix(8, 8, kRng71.data()), 10, {3, 2, 2, 1}, 1.778279410038923,
         {10, 3.1622776601683795, 1.778279410038923}},
        {"rng 159", va::real_matrix(3, 3, kRng159.data()), 5, {3}, 1.0,
         {5, 2.2360679774997898, 1.4953487812212205, 1}},
        {"normal", in(symmetric), 10, {1, 1, 1, 1}, 10, {10, 1600}},
        {"largest target", in(symmetric), DBL_MAX, {1, 1, 1, 1}, 0x1p104, {0x1p104}},
        {"close pair", in(pair), 1e10, {2, 1}, 1e10,
         {1e10, 9e20, 3e15, 1.6431676725154982e+18, 3.8455830575661064e+19, 1.8603829583742953e+20,
          8.458284214489899e+19, 1.2544181045298779e+20}},
    };
    for (const auto& c : cases) {
        va::ConditionLimit r;
        bounds_.clear();
        const va::Status s = va::limit_condition(c.A, c.target, host(), &r);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
        EXPECT_EQ(r.blocks, c.blocks) << c.name;
        EXPECT_NEAR(r.bound, c.bound, 1e-14 * c.bound) << c.name;
        ASSERT_EQ(bounds_.size(), c.bounds.size()) << c.name;
        for (std::size_t k = 0; k < c.bounds.size(); ++k) {
            EXPECT_NEAR(bounds_[k], c.bounds[k], 1e-14 * c.bounds[k]) << c.name << " trial " << k;
        }
        EXPECT_EQ(r.trials, static_cast<int>(c.bounds.size())) << c.name;
        EXPECT_LE(r.condition, c.target) << c.name;
        // The figure is the estimate of the T returned, and T and B are a
        // block diagonalization of A.
        double estimate = 0.0;
        ASSERT_TRUE(va::condition_estimate(r.T.view(), &estimate).ok());
        EXPECT_EQ(r.condition, estimate) << c.name;
        RMat A(c.A.rows, c.A.cols);
        std::copy(c.A.real, c.A.real + A.a.size(), A.a.begin());
        EXPECT_LT(testing_support::similarity_residual(A, real_of(r.T), real_of(r.B)),
                  kResidualThreshold) << c.name;
        EXPECT_EQ(testing_support::transformation_defect(real_of(r.T), true), "") << c.name;
    }
    // The 3x3 case's finer split lies outside the bounds tried.
    EXPECT_LE(plain_condition(va::real_matrix(3, 3, kRng159.data()), 1.311), 5.0);
}

// A far outside the safe range is factored as a power-of-two multiple of
// itself, as the module does: the search of 2^600*A and of 2^-600*A tries
// the same bounds as that of A, with the same T and B scaled by the same
// power of two, bit for bit. The same for the separation.
TEST_F(Core, ScaledASearchesAndSeparatesAsA) {
    const va::MatrixIn a = va::real_matrix(8, 8, kRng71.data());
    va::ConditionLimit base;
    ASSERT_TRUE(va::limit_condition(a, 10, host(), &base).ok());
    va::Separation base_split;
    ASSERT_TRUE(va::split_by_region(a, va::Region{}, host(), &base_split).ok());
    for (int e : {600, -600}) {
        std::vector<double> scaled(kRng71);
        for (double& x : scaled) x = std::ldexp(x, e);
        va::ConditionLimit r;
        ASSERT_TRUE(va::limit_condition(va::real_matrix(8, 8, scaled.data()), 10, host(), &r).ok());
        EXPECT_EQ(r.bound, base.bound) << e;
        EXPECT_EQ(r.blocks, base.blocks) << e;
        EXPECT_EQ(r.T.real, base.T.real) << e;
        std::vector<double> b = base.B.real;
        for (double& x : b) x = std::ldexp(x, e);
        EXPECT_EQ(r.B.real, b) << e;
        va::Separation s;
        ASSERT_TRUE(va::split_by_region(va::real_matrix(8, 8, scaled.data()), va::Region{}, host(), &s).ok());
        EXPECT_EQ(s.first, base_split.first) << e;
        EXPECT_EQ(s.T.real, base_split.T.real) << e;
        b = base_split.B.real;
        for (double& x : b) x = std::ldexp(x, e);
        EXPECT_EQ(s.B.real, b) << e;
    }
}

// When no bound meets the target, the identity:
// - target 1 on the 3x3 case: only a T with cond_1(T) = 1 meets it, none
//   of its splits has one, and nothing lies between 1 and the target;
// - a random 14x14, target 10: bounds 10, 10^(1/2), 10^(1/4) and 1 miss
//   it, and so does the middle of the widest gap, 10^(3/4).
TEST_F(Core, SearchWithoutABoundThatMeetsTheTargetGivesTheIdentity) {
    std::mt19937 rng(1);
    const RMat random = testing_support::random_real(14, 14, rng);
    const struct {
        va::MatrixIn A;
        double target;
        std::vector<double> bounds;
    } cases[] = {
        {va::real_matrix(3, 3, kRng159.data()), 1.0, {1}},
        {in(random), 10, {10, 3.1622776601683795, 1.778279410038923, 1, 5.6234132519034912}},
    };
    for (const auto& c : cases) {
        va::ConditionLimit r;
        bounds_.clear();
        ASSERT_TRUE(va::limit_condition(c.A, c.target, host(), &r).ok());
        const int n = c.A.rows;
        EXPECT_TRUE(std::isnan(r.bound)) << n;
        ASSERT_EQ(bounds_.size(), c.bounds.size()) << n;
        for (std::size_t k = 0; k < c.bounds.size(); ++k) {
            EXPECT_NEAR(bounds_[k], c.bounds[k], 1e-14 * c.bounds[k]) << n << " trial " << k;
        }
        EXPECT_EQ(r.blocks, (std::vector<double>{double(n)}));
        EXPECT_EQ(r.condition, 1.0);
        EXPECT_EQ(r.T.real, testing_support::identity<double>(n).a);
        EXPECT_EQ(r.B.real, std::vector<double>(c.A.real, c.A.real + r.B.real.size()));
        EXPECT_TRUE(r.warnings.empty());
    }
}

TEST_F(Core, SearchRefusalsAndEmptyA) {
    RMat a = testing_support::identity<double>(2);
    RMat wide(2, 3), bad = a;
    bad(0, 1) = INFINITY;
    va::ConditionLimit r;
    const struct {
        va::MatrixIn A;
        double target;
        const char* identifier;
        const char* message;
    } cases[] = {
        {in(a), 0.5, "velmar:InputArguments", "The condition target must be at least 1 (cond(T) is never below 1)."},
        {in(a), NAN, "velmar:InputArguments", "The condition target must be at least 1 (cond(T) is never below 1)."},
        {in(wide), 10, "velmar:OutputArguments", "A must be a square matrix of doubles"},
        {in(bad), 10, "velmar:OutputArguments", "All matrices must have finite entries"},
    };
    for (const auto& c : cases) {
        const va::Status s = va::limit_condition(c.A, c.target, host(), &r);
        EXPECT_EQ(s.identifier, c.identifier) << c.message;
        EXPECT_EQ(s.message, c.message);
    }
    EXPECT_EQ(module_.calls(), 0);
    // A failing module call stops the search.
    va::Host failing;
    failing.call = [](void*, const va::ModuleRequest&, va::ModuleResult*) { return 1; };
    EXPECT_EQ(va::limit_condition(in(a), 10, failing, &r).identifier, va::kCallbackFailed);

    RMat empty(0, 0);
    ASSERT_TRUE(va::limit_condition(in(empty), 10, host(), &r).ok());
    EXPECT_EQ(r.T.rows, 0);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.bound, 10);
    EXPECT_EQ(r.trials, 0);
}

// The host's progress function sees the core's own Schur reduction (from
// order 1000 on) and stops it by returning nonzero: the search ends before
// any module call.
TEST_F(Core, ProgressStopsTheCoresOwnSchurReduction) {
    std::mt19937 rng(9);
    const RMat a = testing_support::random_real(1000, 1000, rng);
    static int reports;
    reports = 0;
    va::Host h = host();
    h.progress = [](void*, double) {
        ++reports;
        return 1;
    };
    va::ConditionLimit r;
    EXPECT_EQ(va::limit_condition(in(a), 1e3, h, &r).identifier, va::kCallbackFailed);
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(bounds_.empty());
}

// A trial at bound b splits the very Schur form velmar(A, b) splits: the
// same blocks, B to rounding, and T = U*T_S to rounding against the T the
// module accumulates. Real below and at the order of the module's own
// reduction, and complex.
TEST_F(Core, TrialsAgreeWithThePlainCall) {
    std::mt19937 rng(5);
    const RMat small = testing_support::random_real(60, 60, rng);
    const RMat large = testing_support::random_real(1000, 1000, rng);
    const CMat complex_a = testing_support::random_complex(40, 40, rng);
    // At order 1000 a target that the first trials meet: each trial there
    // costs the module's own reduction of S.
    const struct {
        const char* name;
        va::MatrixIn A;
        double target;
    } cases[] = {{"real 60", in(small), 1e3}, {"real 1000", in(large), 1e8},
                 {"complex 40", in(complex_a), 1e3}};
    for (const auto& c : cases) {
        va::ConditionLimit r;
        ASSERT_TRUE(va::limit_condition(c.A, c.target, host(), &r).ok()) << c.name;
        ASSERT_FALSE(std::isnan(r.bound)) << c.name;
        refhost::Outcome o = plain(c.A, r.bound);
        ASSERT_FALSE(o.failed) << o.error_message;
        EXPECT_EQ(testing_support::column_from_host(o.results[2].get()), r.blocks) << c.name;
        const CMat t = testing_support::complex_from_host(o.results[0].get());
        const CMat b = testing_support::complex_from_host(o.results[1].get());
        const CMat rt = complex_of(r.T), rb = complex_of(r.B);
        const int n = c.A.rows;
        EXPECT_LT(testing_support::norm1(testing_support::subtract(rt, t)) /
                      (n * DBL_EPSILON * testing_support::norm1(t) * r.condition),
                  kResidualThreshold)
            << c.name;
        EXPECT_LT(testing_support::norm1(testing_support::subtract(rb, b)) /
                      (n * DBL_EPSILON * testing_support::norm1(b) * r.condition),
                  kResidualThreshold)
            << c.name;
    }
}

// ---- Separation by a region --------------------------------------------------------------------

int upper_half_plane(void* context, cplx z, int* in_region) {
    if (context != nullptr) return 1;
    *in_region = z.imag() > 0;
    return 0;
}

// A = Q*D*Q^T with D block diagonal: its eigenvalues -2, -0.5 +- 0.5i,
// 1 - 2^-52 (inside the unit circle by less than the tolerance),
// 1e-17 (on the imaginary axis within the tolerance), 0.5, 3.
RMat region_matrix() {
    std::mt19937 rng(3);
    RMat d(7, 7);
    d(0, 0) = -2;
    d(1, 1) = d(2, 2) = -0.5;
    d(1, 2) = 0.5;
    d(2, 1) = -0.5;
    d(3, 3) = 1 - 0x1p-52;
    d(4, 4) = 1e-17;
    d(5, 5) = 0.5;
    d(6, 6) = 3;
    return testing_support::orthogonal_similarity(d, rng);
}

TEST_F(Core, SeparationPutsTheRegionFirst) {
    const RMat a = region_matrix();
    // The complex case: eigenvalues -1+i, 2-i, 0.5i (all off the boundaries).
    CMat z(3, 3);
    z(0, 0) = cplx(-1, 1);
    z(0, 1) = 2;
    z(1, 1) = cplx(2, -1);
    z(1, 2) = 1;
    z(2, 2) = cplx(0, 0.5);
    const std::string boundary = "An eigenvalue lies on the boundary of the region: it was not "
                                 "counted in it. Results may be inaccurate.";
    va::Region upper;
    upper.kind = va::RegionKind::function;
    upper.function = upper_half_plane;
    const struct {
        const char* name;
        va::MatrixIn A;
        va::RegionKind kind;
        int first;
        bool warns;
    } cases[] = {
        {"left", in(a), va::RegionKind::left, 3, true},
        {"right", in(a), va::RegionKind::right, 3, true},
        {"inside", in(a), va::RegionKind::inside, 4, true},   // -0.5+-0.5i, 1e-17, 0.5, not 1-2^-52
        {"outside", in(a), va::RegionKind::outside, 2, true},
        {"upper half plane", in(a), va::RegionKind::function, 2, false},  // the pair, by either
        {"complex left", in(z), va::RegionKind::left, 1, true},  // 0.5i on the axis
        {"complex inside", in(z), va::RegionKind::inside, 1, false},
        {"complex upper", in(z), va::RegionKind::function, 2, false},
    };
    for (const auto& c : cases) {
        va::Region region;
        region.kind = c.kind;
        if (c.kind == va::RegionKind::function) region = upper;
        va::Separation r;
        const va::Status s = va::split_by_region(c.A, region, host(), &r);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.message;
        const int n = c.A.rows;
        EXPECT_EQ(r.first, c.first) << c.name;
        EXPECT_EQ(r.blocks, (std::vector<double>{double(c.first), double(n - c.first)})) << c.name;
        bool warned = false;
        for (const va::Warning& w : r.warnings) warned = warned || w.message == boundary;
        EXPECT_EQ(warned, c.warns) << c.name;
        // A*T = T*B, with exact zeros coupling the two blocks.
        const CMat ca = c.A.is_complex ? CMat{} : complex_of(a);
        const CMat A = c.A.is_complex ? z : ca;
        const CMat T = complex_of(r.T), B = complex_of(r.B);
        EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold) << c.name;
        EXPECT_EQ(testing_support::transformation_defect(T, false), "") << c.name;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                if ((i < c.first) != (j < c.first)) {
                    ASSERT_EQ(B(i, j), 0.0) << c.name;
                }
            }
        }
        // The first block's eigenvalues lie in the region, the others not.
        va::BlockValues v;
        ASSERT_TRUE(va::block_eigenvalues(r.B.view(), list(r.blocks), &v).ok());
        const double tolerance = n * DBL_EPSILON * testing_support::norm1(A);
        for (int k = 0; k < n; ++k) {
            const cplx e = v.values[static_cast<std::size_t>(k)];
            bool in_region = false;
            switch (c.kind) {
                case va::RegionKind::left: in_region = e.real() < -tolerance; break;
                case va::RegionKind::right: in_region = e.real() > tolerance; break;
                case va::RegionKind::inside: in_region = std::abs(e) < 1 - tolerance; break;
                case va::RegionKind::outside: in_region = std::abs(e) > 1 + tolerance; break;
                case va::RegionKind::function: in_region = e.imag() != 0 && (c.A.is_complex ? e.imag() > 0 : true); break;
            }
            EXPECT_EQ(in_region, k < c.first) << c.name << ": eigenvalue " << e;
        }
    }
}

TEST_F(Core, SeparationOfEmptyAAndFailures) {
    RMat empty(0, 0);
    va::Region left;
    va::Separation r;
    ASSERT_TRUE(va::split_by_region(in(empty), left, host(), &r).ok());
    EXPECT_EQ(r.T.rows, 0);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(module_.calls(), 0);

    const RMat a = region_matrix();
    va::Region failing;
    failing.kind = va::RegionKind::function;
    failing.function = upper_half_plane;
    int token = 0;
    failing.context = &token;
    EXPECT_EQ(va::split_by_region(in(a), failing, host(), &r).identifier, va::kCallbackFailed);
    RMat wide(2, 3);
    EXPECT_EQ(va::split_by_region(in(wide), left, host(), &r).identifier, "velmar:OutputArguments");
}

// ---- The modal form ------------------------------------------------------------------------------

TEST_F(Core, ModalFormSatisfiesItsDefinition) {
    // The workflow's model: x' = A x + B u, y = C x.
    RMat a(3, 3);
    a(0, 1) = 1;
    a(1, 0) = -5;
    a(1, 1) = -2;
    a(1, 2) = 1;
    a(2, 2) = -3;
    RMat b(3, 2), c(1, 3);
    b(2, 0) = 1;
    b(0, 1) = 0.5;
    c(0, 0) = 1;
    c(0, 2) = -2;
    CMat cc = complex_of(c);
    cc(0, 1) = cplx(0, 1);
    va::ModalRequest automatic, limit, ordered;
    limit.split = va::ModalSplit::limit;
    limit.target = 10;
    ordered.order = true;
    ordered.descending = true;
    const struct {
        const char* name;
        va::ModalRequest request;
        va::MatrixIn C;
    } cases[] = {{"automatic", automatic, in(c)}, {"limit", limit, in(c)}, {"ordered", ordered, in(c)},
                 {"complex C", automatic, in(cc)}};
    for (const auto& k : cases) {
        va::Modal m;
        const va::Status s = va::modal_coordinates(in(a), in(b), k.C, k.request, host(), &m);
        ASSERT_TRUE(s.ok()) << k.name << ": " << s.message;
        const CMat T = complex_of(m.T), Am = complex_of(m.Am), Bm = complex_of(m.Bm);
        const CMat Cm = complex_of(m.Cm);
        EXPECT_LT(testing_support::similarity_residual(complex_of(a), T, Am), kResidualThreshold) << k.name;
        EXPECT_EQ(testing_support::transformation_defect(T, false), "") << k.name;
        // T*Bm = B and Cm = C*T.
        const CMat defect = testing_support::subtract(testing_support::multiply(T, Bm), complex_of(b));
        EXPECT_LT(testing_support::norm1(defect) /
                      (3 * DBL_EPSILON * testing_support::norm1(T) * testing_support::norm1(Bm)),
                  kResidualThreshold) << k.name;
        const CMat want = testing_support::multiply(k.C.is_complex ? cc : complex_of(c), T);
        EXPECT_LE(testing_support::norm1(testing_support::subtract(Cm, want)),
                  4 * DBL_EPSILON * testing_support::norm1(want)) << k.name;
        EXPECT_EQ(m.Bm.is_complex, false) << k.name;
        EXPECT_EQ(m.Cm.is_complex, k.C.is_complex) << k.name;
        double sum = 0;
        for (double x : m.blocks) sum += x;
        EXPECT_EQ(sum, 3) << k.name;
    }
}

TEST_F(Core, ModalFormRefusals) {
    // The blocks of A split with T = [1 c; 0 s], cos and sin of a small
    // angle: inv(T) has entries near 10.
    RMat a(3, 3);
    a(0, 0) = 1;
    a(0, 1) = 10;
    a(1, 1) = 2;
    a(2, 2) = -1;
    RMat b(3, 1), c(1, 3), wrong_b(2, 1), wrong_c(1, 2);
    b(0, 0) = b(1, 0) = b(2, 0) = 1e308;
    c(0, 0) = 1;
    const struct {
        va::MatrixIn B, C;
        const char* identifier;
        const char* message;
    } cases[] = {
        {in(wrong_b), in(c), "velmar:SizeMismatch",
         "B must be 3-by-any (the input matrix, one row per state), not 2-by-1"},
        {in(b), in(wrong_c), "velmar:SizeMismatch",
         "C must be any-by-3 (the output matrix, one column per state), not 1-by-2"},
        // Never infinities: inv(T)*B overflows.
        {in(b), in(c), "velmar:UnexpectedFailure",
         "Modal form overflowed: inv(T)*B cannot be represented."},
    };
    for (const auto& k : cases) {
        va::Modal m;
        const va::Status s = va::modal_coordinates(in(a), k.B, k.C, va::ModalRequest{}, host(), &m);
        EXPECT_EQ(s.identifier, k.identifier) << k.message;
        EXPECT_EQ(s.message, k.message);
    }
}

// An empty A (or B, or T) gives empty results from every function, real
// or complex, as the module gives them for an empty A.
TEST_F(Core, EmptyInputsGiveEmptyResults) {
    for (bool complex_data : {false, true}) {
        const va::MatrixIn e = complex_data ? va::complex_matrix(0, 0, nullptr)
                                            : va::real_matrix(0, 0, nullptr);
        va::BlockValues v;
        ASSERT_TRUE(va::block_eigenvalues(e, list({}), &v).ok());
        EXPECT_TRUE(v.sizes.empty() && v.values.empty());
        va::Ordered o;
        ASSERT_TRUE(va::order_blocks(e, e, list({}), va::OrderKey{}, true, &o).ok());
        EXPECT_EQ(o.T.rows, 0);
        EXPECT_TRUE(o.order.empty());
        va::Separation s;
        ASSERT_TRUE(va::split_by_region(e, va::Region{}, host(), &s).ok());
        EXPECT_EQ(s.T.rows, 0);
        EXPECT_EQ(s.T.is_complex, complex_data);
        va::Modal m;
        const va::MatrixIn b = va::real_matrix(0, 2, nullptr), c = va::real_matrix(3, 0, nullptr);
        const va::Status ms = va::modal_coordinates(e, b, c, va::ModalRequest{}, host(), &m);
        ASSERT_TRUE(ms.ok()) << ms.message;
        EXPECT_EQ(m.Bm.rows, 0);
        EXPECT_EQ(m.Bm.cols, 2);
        EXPECT_EQ(m.Cm.rows, 3);
        EXPECT_EQ(m.Cm.cols, 0);
        EXPECT_TRUE(m.blocks.empty());
        va::SchurForm f;
        ASSERT_TRUE(va::schur_form(e, host(), &f).ok());
        EXPECT_EQ(f.U.rows, 0);
    }
}

// ---- The picture ---------------------------------------------------------------------------------

va::PictureData picture_of(const va::MatrixIn& B, const std::vector<double>& blocks,
                           int max_cells = va::kPictureCells) {
    va::PictureData p;
    const va::Status s = va::picture_data(B, list(blocks), max_cells, &p);
    EXPECT_TRUE(s.ok()) << s.identifier << ": " << s.message;
    return p;
}

// The unit of the axes and each eigenvalue's position in it, for
// eigenvalues near the overflow and the underflow thresholds and at the
// unit's two thresholds: positions are the values over 10^e (checked in
// long double, whose range holds 10^-324 and 10^308), the ranges finite
// around them.
TEST(Picture, UnitOfTheAxesKeepsCoordinatesFinite) {
    RMat huge(2, 2);
    huge(0, 0) = 1e308;
    huge(0, 1) = 1e308;
    huge(1, 1) = -1e308;
    RMat rotation(2, 2);  // 1e308 +- 1e308i
    rotation(0, 0) = rotation(1, 1) = rotation(0, 1) = 1e308;
    rotation(1, 0) = -1e308;
    const RMat tiny = testing_support::diagonal_matrix({3e-310, 5e-324});
    const RMat small = testing_support::diagonal_matrix({2e-3, 0});
    const RMat plain = testing_support::diagonal_matrix({9999, 0.01});
    const RMat large = testing_support::diagonal_matrix({-1e4, 1});
    const struct {
        const char* name;
        const RMat& B;
        std::vector<double> blocks;
        int exponent;
    } cases[] = {
        {"1e308", huge, {1, 1}, 308},    {"1e308 pair", rotation, {2}, 308},
        {"5e-324", tiny, {1, 1}, -310},  {"2e-3", small, {1, 1}, -3},
        {"below 1e4", plain, {1, 1}, 0}, {"1e4", large, {1, 1}, 4},
    };
    for (const auto& c : cases) {
        const va::PictureData p = picture_of(in(c.B), c.blocks);
        EXPECT_EQ(p.unit_exponent, c.exponent) << c.name;
        ASSERT_EQ(p.values.size(), 2u) << c.name;
        ASSERT_EQ(p.x.size(), 2u) << c.name;
        ASSERT_EQ(p.y.size(), 2u) << c.name;
        EXPECT_EQ(p.not_finite, 0) << c.name;
        EXPECT_EQ(p.note, "") << c.name;
        const long double unit = std::pow(10.0L, c.exponent);
        for (std::size_t k = 0; k < 2; ++k) {
            const long double want[2] = {p.values[k].real() / unit, p.values[k].imag() / unit};
            const double got[2] = {p.x[k], p.y[k]};
            for (int part = 0; part < 2; ++part) {
                EXPECT_LE(std::abs(got[part] - want[part]), 4 * DBL_EPSILON * std::abs(want[part]))
                    << c.name << " " << k;
                EXPECT_TRUE(std::isfinite(got[part])) << c.name;
            }
            EXPECT_TRUE(p.x[k] > p.real_range[0] && p.x[k] < p.real_range[1]) << c.name;
            EXPECT_TRUE(p.y[k] > p.imag_range[0] && p.y[k] < p.imag_range[1]) << c.name;
        }
        EXPECT_NE(p.values[0], p.values[1]) << c.name;
        for (const double* range : {p.real_range, p.imag_range}) {
            EXPECT_TRUE(std::isfinite(range[0]) && std::isfinite(range[1]) && range[0] < range[1])
                << c.name;
        }
    }
}

// The axis ranges: the points widened by 8 % of the largest of their spans
// and |parts|, on the workflow's spectrum -1 +- 2i, 2, 2, -5, -5.001.
TEST(Picture, AxisRangesAreThePointsWithAMargin) {
    RMat B = testing_support::diagonal_matrix({-1, -1, 2, 2, -5, -5.001});
    B(0, 1) = 1;
    B(1, 0) = -4;
    B(2, 3) = 1;
    const va::PictureData p = picture_of(in(B), {2, 2, 1, 1});
    const double pad = 0.08 * 7.001;  // the real span, larger than |-5.001| and the imaginary span 4
    EXPECT_DOUBLE_EQ(p.real_range[0], -5.001 - pad);
    EXPECT_DOUBLE_EQ(p.real_range[1], 2 + pad);
    EXPECT_DOUBLE_EQ(p.imag_range[0], -2 - pad);
    EXPECT_DOUBLE_EQ(p.imag_range[1], 2 + pad);
    // A single point at the origin: a margin of 1.
    const va::PictureData zero = picture_of(in(RMat(1, 1)), {1});
    EXPECT_EQ(zero.real_range[0], -1.0);
    EXPECT_EQ(zero.real_range[1], 1.0);
    EXPECT_EQ(zero.imag_range[0], -1.0);
    EXPECT_EQ(zero.imag_range[1], 1.0);
}

// The groups of coincident eigenvalues: within 1/200 of both axis ranges,
// by chains of neighbours, members in block order.
TEST(Picture, CoincidentGroupsFollowTheOneRule) {
    struct Group {
        std::vector<int> members;
        double x, y;
    };
    // The workflow's poles -5 and -5.001 in blocks of their own, after a
    // double eigenvalue 2 in one block.
    RMat workflow = testing_support::diagonal_matrix({-1, -1, 2, 2, -5, -5.001});
    workflow(0, 1) = 1;
    workflow(1, 0) = -4;
    workflow(2, 3) = 1;
    const RMat close = testing_support::diagonal_matrix({-1, -2, -3, -5, -5.001});
    // -5 and -4.9 are 0.1 apart, the axis range 0.9 wide.
    const RMat apart = testing_support::diagonal_matrix({-5, -4.9});
    // 0, 0.05, 0.1 against 1/200 of 11.6: neighbours chained, ends apart.
    const RMat chain = testing_support::diagonal_matrix({0.1, 10, 0, 0.05});
    // 1/200 of 11.6 is 0.058: 0.057 from 0 is within it, 0.059 is not.
    const RMat within = testing_support::diagonal_matrix({0, 10, 0.057});
    const RMat beyond = testing_support::diagonal_matrix({0, 10, 0.059});
    // 1 +- 1e-3 i beside 5: two points apart only in y, within 1/200 of it.
    RMat near_pair = testing_support::diagonal_matrix({1, 1, 5});
    near_pair(0, 1) = 1e-3;
    near_pair(1, 0) = -1e-3;
    // 1 +- i: equal real parts, apart in y.
    RMat far_pair = testing_support::diagonal_matrix({1, 1});
    far_pair(0, 1) = 1;
    far_pair(1, 0) = -1;
    const RMat same = testing_support::identity<double>(3);
    const struct {
        const char* name;
        const RMat& B;
        std::vector<double> blocks;
        std::vector<Group> groups;
    } cases[] = {
        {"workflow", workflow, {2, 2, 1, 1}, {{{2, 3}, 2, 0}, {{4, 5}, -5.0005, 0}}},
        {"close", close, {1, 1, 1, 1, 1}, {{{3, 4}, -5.0005, 0}}},
        {"apart", apart, {1, 1}, {}},
        {"chain", chain, {1, 1, 1, 1}, {{{0, 2, 3}, 0.05, 0}}},
        {"within", within, {1, 1, 1}, {{{0, 2}, 0.0285, 0}}},
        {"beyond", beyond, {1, 1, 1}, {}},
        {"near pair", near_pair, {2, 1}, {{{0, 1}, 1, 0}}},
        {"far pair", far_pair, {2}, {}},
        {"equal", same, {3}, {{{0, 1, 2}, 1, 0}}},
    };
    for (const auto& c : cases) {
        const va::PictureData p = picture_of(in(c.B), c.blocks);
        ASSERT_EQ(p.coincident.size(), c.groups.size()) << c.name;
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            EXPECT_EQ(p.coincident[g].members, c.groups[g].members) << c.name;
            EXPECT_NEAR(p.coincident[g].x, c.groups[g].x, 1e-12) << c.name;
            EXPECT_NEAR(p.coincident[g].y, c.groups[g].y, 1e-12) << c.name;
        }
    }
}

TEST(Picture, TicksAndTitles) {
    const struct {
        int n;
        std::vector<int> ticks;
    } ticks[] = {
        {-1, {}},
        {0, {}},
        {1, {1}},
        {8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {9, {2, 4, 6, 8}},
        {11, {2, 4, 6, 8, 10}},
        {17, {2, 4, 6, 8, 10, 12, 14, 16}},
        {40, {5, 10, 15, 20, 25, 30, 35, 40}},
        {128, {20, 40, 60, 80, 100, 120}},
        {1000, {200, 400, 600, 800, 1000}},
        {2000000000, {500000000, 1000000000, 1500000000, 2000000000}},
    };
    for (const auto& c : ticks) EXPECT_EQ(va::index_ticks(c.n), c.ticks) << c.n;
    const struct {
        long long blocks, n;
        const char* title;
    } titles[] = {
        {1, 1, "velmar: 1 block of a 1-by-1 matrix"},
        {5, 8, "velmar: 5 blocks of an 8-by-8 matrix"},
        {2, 11, "velmar: 2 blocks of an 11-by-11 matrix"},
        {1, 18, "velmar: 1 block of an 18-by-18 matrix"},
        {3, 80, "velmar: 3 blocks of an 80-by-80 matrix"},
        {1, 100, "velmar: 1 block of a 100-by-100 matrix"},
        {7, 800, "velmar: 7 blocks of an 800-by-800 matrix"},
        {1, 1100, "velmar: 1 block of a 1100-by-1100 matrix"},
        {9, 18000, "velmar: 9 blocks of an 18000-by-18000 matrix"},
        {0, 0, "velmar: 0 blocks of a 0-by-0 matrix"},
    };
    for (const auto& c : titles) EXPECT_EQ(va::picture_title(c.blocks, c.n), c.title);
    // The data carries both.
    const va::PictureData p = picture_of(in(testing_support::identity<double>(11)), {0, 5, 6});
    EXPECT_EQ(p.title, "velmar: 2 blocks of an 11-by-11 matrix");
    EXPECT_EQ(p.ticks, va::index_ticks(11));
}

// The cells of log10 |B|: one per entry up to the cell count, the largest
// |entry| of each part of B beyond it, NaN for exact zeros; the colour
// range of one decade for a single magnitude.
TEST(Picture, CellsOfLog10MagnitudeAndTheirColourRange) {
    RMat B = testing_support::diagonal_matrix({1, 2, 3, 4, 5});
    B(0, 4) = 100;
    B(3, 2) = -0.001;
    va::PictureData p = picture_of(in(B), {0, 2, 3});
    ASSERT_EQ(p.cells, 5);
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
            const double v = p.cell_log10[static_cast<std::size_t>(i + 5 * j)];
            if (B(i, j) == 0) {
                EXPECT_TRUE(std::isnan(v)) << i << "," << j;
            } else {
                EXPECT_EQ(v, std::log10(std::abs(B(i, j)))) << i << "," << j;
            }
        }
    }
    EXPECT_EQ(p.log10_range[0], std::log10(0.001));
    EXPECT_EQ(p.log10_range[1], 2.0);
    // Two cells per side: rows 0-2 (0*2/5, 1*2/5, 2*2/5 below 1) and 3-4.
    p = picture_of(in(B), {0, 2, 3}, 2);
    ASSERT_EQ(p.cells, 2);
    EXPECT_EQ(p.cell_log10[0], std::log10(3.0));
    EXPECT_EQ(p.cell_log10[1], std::log10(0.001));
    EXPECT_EQ(p.cell_log10[2], 2.0);
    EXPECT_EQ(p.cell_log10[3], std::log10(5.0));
    // Order 300 in the hosts' 128 cells; one magnitude: a range of one decade.
    p = picture_of(in(testing_support::identity<double>(300)), {});
    ASSERT_EQ(p.cells, va::kPictureCells);
    EXPECT_EQ(p.cell_log10[0], 0.0);
    EXPECT_TRUE(std::isnan(p.cell_log10[127]));
    EXPECT_EQ(p.log10_range[0], 0.0);
    EXPECT_EQ(p.log10_range[1], 1.0);
    // An entry near the overflow threshold in a complex B, and a zero B.
    CMat C(1, 1);
    C(0, 0) = cplx(1e308, 1e308);
    p = picture_of(in(C), {1});
    EXPECT_NEAR(p.cell_log10[0], 308 + 0.5 * std::log10(2.0), 1e-13);
    p = picture_of(in(RMat(3, 3)), {3});
    EXPECT_TRUE(std::all_of(p.cell_log10.begin(), p.cell_log10.end(), [](double v) { return std::isnan(v); }));
    EXPECT_EQ(p.log10_range[0], 0.0);
    EXPECT_EQ(p.log10_range[1], 1.0);
}

TEST(Picture, EmptyBAndRefusals) {
    const va::PictureData p = picture_of(in(RMat(0, 0)), {});
    EXPECT_TRUE(p.values.empty() && p.x.empty() && p.coincident.empty() && p.ticks.empty() &&
                p.cell_log10.empty());
    EXPECT_EQ(p.cells, 0);
    EXPECT_EQ(p.note, "no eigenvalues");
    EXPECT_EQ(p.title, "velmar: 0 blocks of a 0-by-0 matrix");
    for (const double* range : {p.real_range, p.imag_range}) {
        EXPECT_EQ(range[0], -1.0);
        EXPECT_EQ(range[1], 1.0);
    }
    RMat pair = testing_support::diagonal_matrix({1, 1});
    pair(1, 0) = -1;
    const RMat wide(2, 3);
    const struct {
        va::MatrixIn B;
        std::vector<double> blocks;
        int cells;
        const char* identifier;
    } refused[] = {
        {in(pair), {2}, 0, "velmar:InputArguments"},
        {in(pair), {1, 1}, 128, "velmar:SizeMismatch"},
        {in(pair), {0, 3}, 128, "velmar:SizeMismatch"},
        {in(wide), {}, 128, "velmar:OutputArguments"},
    };
    for (const auto& c : refused) {
        va::PictureData r;
        EXPECT_EQ(va::picture_data(c.B, list(c.blocks), c.cells, &r).identifier, c.identifier);
    }
}

TEST(PeakBytes, CoversTheSquareMatricesAndSaturates) {
    const std::size_t n = 20000;
    EXPECT_GE(va::peak_bytes(va::Function::limit_condition, static_cast<int>(n), false), 8 * n * n * 8);
    EXPECT_GE(va::peak_bytes(va::Function::conditioning, static_cast<int>(n), true), 3 * n * n * 16);
    EXPECT_EQ(va::peak_bytes(va::Function::modal_coordinates, std::numeric_limits<int>::max(), true,
                             std::numeric_limits<int>::max()),
              std::numeric_limits<std::size_t>::max());
}

}  // namespace
