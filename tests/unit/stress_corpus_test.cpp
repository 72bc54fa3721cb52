// Both modes on numerically hard matrices, through the loaded module:
// extreme scaling (2^+-500, near the overflow threshold), the classic
// ill-conditioned families (Kahan, companion, Frank, Wilkinson), Jordan
// blocks up to order 50, eigenvalue clusters 1e-8 apart, similarity
// transforms of known block-diagonal matrices with a chosen condition
// number, and the bound at 1, at exactly the default, at Inf and NaN.
//
// Each matrix A goes through
//  - the automatic mode on A, and on A given as complex;
//  - the prescribed mode on A's real Schur form S (from dgees here), with
//    two halves, with about four blocks and with the finest partition S
//    allows;
//  - the prescribed mode on A's complex Schur form (from zgees), likewise.
// Checks on every call: it returns or fails with a known error, nothing is
// left held, the block sizes add up to n, B is exactly zero outside its
// blocks (and in the prescribed mode keeps the input's diagonal blocks and
// T its identity diagonal blocks), and ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps)
// stays below the threshold (below the threshold times kappa_1(T) where the
// bound lets mb03rd build an ill-conditioned T). T and B must be finite, except where the
// libraries themselves flag trouble (a close-eigenvalue warning) or are
// beyond their range (a matrix whose norm is near the overflow threshold):
// those calls are recorded, not judged. Each family prints its worst ratio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blockdiag/block_split.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using refhost::Outcome;

// ---- Matrix families -----------------------------------------------------------

RMat scaled(RMat a, int power_of_two) {
    for (double& v : a.a) v = std::ldexp(v, power_of_two);
    return a;
}

RMat scalar_block(double v) {
    RMat r(1, 1);
    r(0, 0) = v;
    return r;
}

// The companion matrix of prod (x - r) over the roots: first row the
// negated coefficients, ones on the subdiagonal.
RMat companion(const std::vector<double>& roots) {
    std::vector<double> p = {1.0};  // highest power first
    for (double r : roots) {
        std::vector<double> q(p.size() + 1, 0.0);
        for (std::size_t k = 0; k < p.size(); ++k) {
            q[k] += p[k];
            q[k + 1] -= r * p[k];
        }
        p = q;
    }
    const int n = static_cast<int>(roots.size());
    RMat c(n, n);
    for (int j = 0; j < n; ++j) c(0, j) = -p[static_cast<std::size_t>(j) + 1];
    for (int i = 1; i < n; ++i) c(i, i - 1) = 1.0;
    return c;
}

// Frank's upper Hessenberg matrix: F(i, j) = n - max(i, j) for j >= i - 1.
RMat frank(int n) {
    RMat f(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= std::min(j + 1, n - 1); ++i) f(i, j) = n - std::max(i, j);
    return f;
}

// Wilkinson's W+ of order n: |m - i| on the diagonal (m = (n - 1) / 2) and
// ones beside it; its largest eigenvalues come in pairs agreeing to many
// digits.
RMat wilkinson(int n) {
    RMat w(n, n);
    for (int i = 0; i < n; ++i) {
        w(i, i) = std::fabs((n - 1) / 2.0 - i);
        if (i + 1 < n) w(i, i + 1) = w(i + 1, i) = 1.0;
    }
    return w;
}

// Upper triangular with the given diagonal and a random strict upper part.
RMat triangular_with_diagonal(const std::vector<double>& diagonal, std::mt19937& rng) {
    const int n = static_cast<int>(diagonal.size());
    RMat t = random_real(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) t(i, j) = i == j ? diagonal[static_cast<std::size_t>(i)] : 0.0;
    return t;
}

// Five diagonal blocks that no real similarity splits further: two complex
// conjugate pairs and three single eigenvalues, all well apart.
RMat five_known_blocks() {
    return block_diagonal({rotation_block(1, 1), scalar_block(3), rotation_block(-2, 0.5),
                           scalar_block(-4), scalar_block(6)});
}

enum class Range {
    within,    // the libraries handle it: finite results that pass every check
    splits_ill_conditioned,  // mb03rd's splitting under the default bound loses accuracy:
                             // the ratio stays below the threshold times kappa_1(T), and
                             // the module must return exactly what dgees and the split give
    overflow   // at the edge of the double range: a clean return or failure is recorded
};

struct Family {
    std::string name;
    std::function<RMat(std::mt19937&)> make;
    Range range = Range::within;
    int expected_blocks = 0;  // the automatic mode's block count, when known (0: not checked)
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

std::vector<Family> families() {
    std::vector<Family> f;
    f.push_back({"Random12ScaledUp2Pow500", [](std::mt19937& rng) { return scaled(random_real(12, 12, rng), 500); }});
    f.push_back({"Random12ScaledDown2Pow500", [](std::mt19937& rng) { return scaled(random_real(12, 12, rng), -500); }});
    f.push_back({"KnownBlocksScaledDown2Pow500", [](std::mt19937& rng) {
                     return scaled(conditioned_similarity(five_known_blocks(), 10, rng), -500);
                 }, Range::within, 5});
    f.push_back({"Random10EntriesNearOverflow", [](std::mt19937& rng) {
                     return scaled(random_real(10, 10, rng), 1020);
                 }});
    f.push_back({"Random10NormJustBelowOverflow", [](std::mt19937& rng) {
                     RMat a = random_real(10, 10, rng);
                     const double norm = norm1(a);
                     for (double& v : a.a) v = v / norm * (DBL_MAX / 2);
                     return a;
                 }});
    // Finite entries whose 1-norm overflows: the module factors and splits
    // A scaled into the safe range, but B's eigenvalues lie beyond DBL_MAX,
    // so the call fails cleanly instead of returning infinities.
    f.push_back({"Random10NormBeyondOverflow", [](std::mt19937& rng) {
                     RMat a = random_real(10, 10, rng);
                     for (double& v : a.a) v = v < 0 ? -DBL_MAX / 2 : DBL_MAX / 2;
                     return a;
                 }, Range::overflow});
    f.push_back({"Kahan20", [](std::mt19937&) { return kahan(20, 0.285); }});
    f.push_back({"Kahan50", [](std::mt19937&) { return kahan(50, 0.2); }, Range::splits_ill_conditioned});
    // Every elementary transformation within the default bound, their
    // product T with cond(T) near 1e18.
    f.push_back({"Kahan80", [](std::mt19937&) { return kahan(80, 0.2); }, Range::splits_ill_conditioned});
    f.push_back({"CompanionRoots1To12", [](std::mt19937&) {
                     return companion({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
                 }});
    f.push_back({"CompanionRandomRoots16", [](std::mt19937& rng) {
                     std::uniform_real_distribution<double> u(-2, 2);
                     std::vector<double> roots(16);
                     for (double& r : roots) r = u(rng);
                     return companion(roots);
                 }});
    f.push_back({"Frank12", [](std::mt19937&) { return frank(12); }});
    f.push_back({"Frank24", [](std::mt19937&) { return frank(24); }});
    f.push_back({"Wilkinson21", [](std::mt19937&) { return wilkinson(21); }});
    f.push_back({"Jordan50", [](std::mt19937&) { return jordan(50, 2.0); }, Range::within, 1});
    f.push_back({"Jordan25Rotated", [](std::mt19937& rng) { return orthogonal_similarity(jordan(25, -1.0), rng); }});
    f.push_back({"Jordan10And20Rotated", [](std::mt19937& rng) {
                     return orthogonal_similarity(block_diagonal({jordan(10, 1.0), jordan(20, 4.0)}), rng);
                 }});
    f.push_back({"ClustersOneEMinus8Apart", [](std::mt19937& rng) {
                     return orthogonal_similarity(
                         triangular_with_diagonal({1, 1 + 1e-8, 1 + 2e-8, 1 + 3e-8, -2, -2 + 1e-8, -2 + 2e-8, 5},
                                                  rng),
                         rng);
                 }, Range::within, 3});
    // Large enough that the halves of the prescribed mode go to the blocked
    // Sylvester routines (dtrsyl3, ztrsyl3).
    f.push_back({"Jordan60And60Rotated", [](std::mt19937& rng) {
                     return orthogonal_similarity(block_diagonal({jordan(60, 1.0), jordan(60, 3.0)}), rng);
                 }});
    f.push_back({"Clusters200OneEMinus8Apart", [](std::mt19937& rng) {
                     std::vector<double> diagonal;
                     for (int c = 0; c < 20; ++c)
                         for (int k = 0; k < 10; ++k) diagonal.push_back(c - 10 + 1e-8 * k);
                     return orthogonal_similarity(triangular_with_diagonal(diagonal, rng), rng);
                 }});
    for (double cond : {1e1, 1e4, 1e8, 1e12}) {
        char name[64];
        std::snprintf(name, sizeof name, "KnownBlocksCond1e%d", static_cast<int>(std::log10(cond)));
        f.push_back({name, [cond](std::mt19937& rng) { return conditioned_similarity(five_known_blocks(), cond, rng); },
                     Range::within, cond <= 1e4 ? 5 : 0});
    }
    return f;
}

// ---- Checks ---------------------------------------------------------------------

bool finite(double v) { return std::isfinite(v); }
bool finite(const cplx& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

template <typename T> bool all_finite(const Mat<T>& m) {
    return std::all_of(m.a.begin(), m.a.end(), [](const T& v) { return finite(v); });
}

// Real Schur form S = Q^T*A*Q by dgees (S alone is needed).
RMat real_schur(RMat a) {
    int n = a.rows, sdim = 0, info = 0, lwork = std::max(1, 34 * n);
    std::vector<double> wr(n), wi(n), work(static_cast<std::size_t>(lwork));
    double vs = 0;
    int one = 1;
    LAPACK_dgees("N", "N", nullptr, &n, a.a.data(), &n, &sdim, wr.data(), wi.data(), &vs, &one,
                 work.data(), &lwork, nullptr, &info);
    EXPECT_EQ(info, 0);
    return a;
}

// Complex Schur form (upper triangular) of A taken as a complex matrix.
CMat complex_schur(const RMat& a) {
    int n = a.rows, sdim = 0, info = 0, lwork = std::max(1, 34 * n), one = 1;
    CMat c(n, n);
    for (std::size_t k = 0; k < a.a.size(); ++k) c.a[k] = a.a[k];
    std::vector<cplx> w(n), work(static_cast<std::size_t>(lwork));
    std::vector<double> rwork(n);
    cplx vs = 0;
    LAPACK_zgees("N", "N", nullptr, &n, c.a.data(), &n, &sdim, w.data(), &vs, &one, work.data(),
                 &lwork, rwork.data(), nullptr, &info);
    EXPECT_EQ(info, 0);
    return c;
}

// A block-size list for a quasi upper triangular S with about
// `target_blocks` blocks (S.rows gives the finest partition: every 1x1 and
// 2x2 diagonal block on its own); a block never starts inside a 2x2
// diagonal block. The first element of the list is the first block's size,
// as callers write it.
template <typename T> std::vector<double> partition(const Mat<T>& S, int target_blocks) {
    const int n = S.rows;
    const int want = std::max(1, n / std::max(1, target_blocks));
    std::vector<double> sizes;
    int start = 0;
    for (int i = 1; i <= n; ++i) {
        const bool boundary = i == n || S(i, i - 1) == T(0);
        if (boundary && i - start >= want) {
            sizes.push_back(i - start);
            start = i;
        }
    }
    if (start < n) sizes.push_back(n - start);
    return sizes;
}

template <typename T> Mat<T> from_host(const hxArray* array);
template <> RMat from_host<double>(const hxArray* array) { return real_from_host(array); }
template <> CMat from_host<cplx>(const hxArray* array) { return complex_from_host(array); }

std::string joined(const std::vector<int>& sizes) {
    std::string text;
    for (int s : sizes) text += (text.empty() ? "" : " ") + std::to_string(s);
    return text;
}

// What one family's calls of one kind came to.
struct Record {
    double worst_ratio = 0;   // over the calls whose results are finite
    int calls = 0;
    int warned = 0;           // calls with the close-eigenvalue warning
    int nonfinite = 0;        // calls with non-finite results (only where allowed)
    int failed = 0;           // clean failures (only where allowed)
    std::string blocks;       // the automatic mode's block sizes
};

// The clean failures of the automatic mode at the edge of the double range.
bool is_range_failure(const Outcome& out) {
    return out.error_identifier == "velmar:UnexpectedFailure" &&
           (out.error_message == "Schur decomposition of A matrix failed" ||
            out.error_message == "Block-diagonal form overflowed: B cannot be represented.");
}

struct Automatic {
    RMat T, B;
    std::vector<int> sizes;
};

// dgees and the split (mb03rd below the crossover, the blocked split from
// it on) called directly, with the module's arguments and workspace size
// and on one BLAS thread as the module calls them, on A multiplied by the
// power of two that brings it into the safe range (none for most
// matrices), and B multiplied back: what the automatic mode must hand back
// unchanged (every matrix here is below the parallel Schur reduction's
// crossover).
Automatic library_automatic(const RMat& A, double bound) {
    const velmar::single_threaded_blas one_blas_thread;
    int n = A.rows, sdim = 0, info = 0, blocks = 0;
    const int m = std::min(n + 6, 50);
    int lwork = std::max(33 * n, m * (m + 2));
    Automatic r{A, RMat(n, n), std::vector<int>(static_cast<std::size_t>(n))};
    const int exponent = velmar::safe_range_exponent(A.a.data(), A.a.size());
    velmar::scale_by_power_of_two(r.T.a.data(), r.T.a.size(), exponent);
    std::vector<double> wr(n), wi(n), work(static_cast<std::size_t>(lwork));
    LAPACK_dgees("V", "N", nullptr, &n, r.T.a.data(), &n, &sdim, wr.data(), wi.data(), r.B.a.data(), &n,
                 work.data(), &lwork, nullptr, &info);
    EXPECT_EQ(info, 0);
    std::swap(r.T, r.B);  // dgees leaves the Schur form in A's place and the vectors in VS
    const double pmax = std::sqrt(bound);
    std::vector<double> split_work(velmar::split_workspace_size(velmar::split_by_size, n));
    velmar::split_schur_form(velmar::split_by_size, n, pmax, r.B.a.data(), n, r.T.a.data(), n, &blocks,
                             r.sizes.data(), wr.data(), wi.data(), split_work.data(), split_work.size());
    r.sizes.resize(static_cast<std::size_t>(blocks));
    velmar::scale_by_power_of_two(r.B.a.data(), r.B.a.size(), -exponent);
    return r;
}

bool same_bits(const RMat& x, const RMat& y) {
    return x.rows == y.rows && x.cols == y.cols &&
           std::memcmp(x.a.data(), y.a.data(), x.a.size() * sizeof(double)) == 0;
}

void automatic_call(const RMat& A, const std::vector<const hxArray*>& extra, const Family& family,
                    Record& record) {
    auto host_A = to_host(A);
    std::vector<const hxArray*> inputs = {host_A.get()};
    inputs.insert(inputs.end(), extra.begin(), extra.end());
    const Outcome out = loaded_module().call(3, inputs);
    ++record.calls;
    if (out.failed) {
        EXPECT_TRUE(family.range == Range::overflow && is_range_failure(out))
            << out.error_identifier << ": " << out.error_message;
        ++record.failed;
        return;
    }
    EXPECT_FALSE(out.leaked());
    EXPECT_TRUE(out.warnings.empty());
    const RMat T = real_from_host(out.results[0].get());
    const RMat B = real_from_host(out.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    int total = 0;
    for (int s : sizes) {
        EXPECT_GE(s, 1);
        total += s;
    }
    EXPECT_EQ(total, A.rows) << "block sizes " << joined(sizes);
    record.blocks = joined(sizes);
    if (family.expected_blocks != 0) {
        EXPECT_EQ(static_cast<int>(sizes.size()), family.expected_blocks) << "block sizes " << record.blocks;
    }
    if (!all_finite(T) || !all_finite(B)) {
        EXPECT_EQ(family.range, Range::overflow) << "non-finite T or B for a matrix the libraries handle";
        ++record.nonfinite;
        return;
    }
    if (total == A.rows) {
        EXPECT_TRUE(zero_outside_blocks(B, sizes));
    }
    const double ratio = similarity_residual(A, T, B);
    record.worst_ratio = std::max(record.worst_ratio, ratio);
    EXPECT_EQ(transformation_defect(T, true), "");
    if (family.range == Range::splits_ill_conditioned) {
        const Automatic library = library_automatic(A, 1 / std::sqrt(DBL_EPSILON));
        EXPECT_TRUE(same_bits(T, library.T) && same_bits(B, library.B) && sizes == library.sizes);
        // What holds whatever the conditioning of T.
        EXPECT_LT(ratio, kResidualThreshold * condition1(T));
    } else {
        EXPECT_LT(ratio, kResidualThreshold);
    }
}

// The automatic mode on A given as complex (zero imaginary parts): zgees and
// the complex split, with the real call's checks but for the block count (a
// conjugate pair may split into two 1x1 blocks), and the complex split's
// own: B upper triangular inside its blocks, T of unit columns.
void complex_automatic_call(const RMat& real_A, const Family& family, Record& record) {
    const int n = real_A.rows;
    CMat A(n, n);
    for (std::size_t k = 0; k < real_A.a.size(); ++k) A.a[k] = real_A.a[k];
    auto host_A = to_host(A);
    const Outcome out = loaded_module().call(3, {host_A.get()});
    ++record.calls;
    if (out.failed) {
        EXPECT_TRUE(family.range == Range::overflow && is_range_failure(out))
            << out.error_identifier << ": " << out.error_message;
        ++record.failed;
        return;
    }
    EXPECT_FALSE(out.leaked());
    EXPECT_TRUE(out.warnings.empty());
    const CMat T = complex_from_host(out.results[0].get());
    const CMat B = complex_from_host(out.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    int total = 0;
    for (int s : sizes) total += s;
    ASSERT_EQ(total, n) << "block sizes " << joined(sizes);
    record.blocks = joined(sizes);
    if (!all_finite(T) || !all_finite(B)) {
        EXPECT_EQ(family.range, Range::overflow) << "non-finite T or B for a matrix the libraries handle";
        ++record.nonfinite;
        return;
    }
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            if (i > j) {
                EXPECT_EQ(B(i, j), cplx(0.0)) << "below the diagonal at " << i << ", " << j;
            }
            sum += std::norm(T(i, j));
        }
        EXPECT_NEAR(std::sqrt(sum), 1.0, 4 * n * DBL_EPSILON) << "column " << j << " of T";
    }
    const double ratio = similarity_residual(A, T, B);
    record.worst_ratio = std::max(record.worst_ratio, ratio);
    if (family.range == Range::splits_ill_conditioned) {
        EXPECT_LT(ratio, kResidualThreshold * condition1(T));
    } else {
        EXPECT_LT(ratio, kResidualThreshold);
    }
}

// The prescribed mode on a quasi upper triangular (real) or upper
// triangular (complex) S with a list that respects its 2x2 blocks.
template <typename T>
void prescribed_call(const Mat<T>& S, const std::vector<double>& list, Record& record) {
    auto host_S = to_host(S);
    auto placeholder = refhost::make_real(0, 0);
    auto host_list = refhost::make_real(static_cast<int>(list.size()), 1, list);
    const Outcome out = loaded_module().call(3, {host_S.get(), placeholder.get(), host_list.get()});
    ++record.calls;
    for (const refhost::Warning& w : out.warnings) EXPECT_EQ(w.identifier, "velmar:InaccurateResult");
    if (out.failed) {
        // A solution that cannot be scaled back without overflow ends the
        // call; it never comes back as infinities or NaNs.
        EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
        EXPECT_EQ(out.error_message, "Transformation overflowed while decoupling the blocks.");
        ++record.failed;
        return;
    }
    EXPECT_FALSE(out.leaked());
    EXPECT_LT(out.warnings.size(), list.size());
    const bool warned = !out.warnings.empty();
    record.warned += warned ? 1 : 0;

    const Mat<T> Tm = from_host<T>(out.results[0].get());
    const Mat<T> B = from_host<T>(out.results[1].get());
    EXPECT_EQ(column_from_host(out.results[2].get()), list);
    const std::vector<int> sizes = as_sizes(list);
    // Exact structure: B keeps S's diagonal blocks and is zero elsewhere; T
    // is the identity on the diagonal blocks and zero below them.
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    int start = 0;
    for (int s : sizes) {
        for (int j = start; j < start + s; ++j) {
            for (int i = start; i < start + s; ++i) {
                EXPECT_EQ(B(i, j), S(i, j));
                EXPECT_EQ(Tm(i, j), T(i == j ? 1.0 : 0.0));
            }
            for (int i = start + s; i < S.rows; ++i) EXPECT_EQ(Tm(i, j), T(0));
        }
        start += s;
    }
    if (!all_finite(Tm)) {
        ADD_FAILURE() << "non-finite T returned for finite quasi-triangular data";
        ++record.nonfinite;
        return;
    }
    const double ratio = similarity_residual(S, Tm, B);
    record.worst_ratio = std::max(record.worst_ratio, ratio);
    EXPECT_EQ(transformation_defect(Tm, false), "");
    if (!warned) {
        EXPECT_LT(ratio, kResidualThreshold);
    }
}

class StressCorpus : public ::testing::TestWithParam<Family> {};

TEST_P(StressCorpus, BothModesPassTheChecksOrFailCleanly) {
    const Family& family = GetParam();
    std::mt19937 rng(6);
    const RMat A = family.make(rng);
    ASSERT_TRUE(all_finite(A));

    Record automatic, complex_automatic, real_prescribed, complex_prescribed;
    automatic_call(A, {}, family, automatic);
    complex_automatic_call(A, family, complex_automatic);

    const RMat S = real_schur(A);
    if (all_finite(S)) {
        for (int target : {2, 4, S.rows}) prescribed_call(S, partition(S, target), real_prescribed);
    } else {
        // The Schur factorization itself overflowed: nothing to decouple.
        EXPECT_EQ(family.range, Range::overflow);
    }
    const CMat U = complex_schur(A);
    if (all_finite(U)) {
        for (int target : {2, 4, U.rows}) prescribed_call(U, partition(U, target), complex_prescribed);
    } else {
        EXPECT_EQ(family.range, Range::overflow);
    }

    std::printf("[ stress   ] %-30s worst ratio: automatic %.3g (blocks %s%s) | complex automatic %.3g "
                "(%zu blocks%s) | real prescribed %.3g "
                "(%d/%d warned, %d failed) | complex prescribed %.3g (%d/%d warned, %d failed)\n",
                family.name.c_str(), automatic.worst_ratio, automatic.blocks.c_str(),
                automatic.nonfinite ? ", non-finite" : automatic.failed ? ", failed cleanly" : "",
                complex_automatic.worst_ratio,
                complex_automatic.blocks.empty()
                    ? std::size_t{0}
                    : static_cast<std::size_t>(std::count(complex_automatic.blocks.begin(),
                                                          complex_automatic.blocks.end(), ' ') + 1),
                complex_automatic.failed ? ", failed cleanly" : "",
                real_prescribed.worst_ratio, real_prescribed.warned, real_prescribed.calls,
                real_prescribed.failed, complex_prescribed.worst_ratio, complex_prescribed.warned,
                complex_prescribed.calls, complex_prescribed.failed);
    RecordProperty("automatic_worst_ratio", std::to_string(automatic.worst_ratio));
    RecordProperty("complex_automatic_worst_ratio", std::to_string(complex_automatic.worst_ratio));
    RecordProperty("real_prescribed_worst_ratio", std::to_string(real_prescribed.worst_ratio));
    RecordProperty("complex_prescribed_worst_ratio", std::to_string(complex_prescribed.worst_ratio));
}

INSTANTIATE_TEST_SUITE_P(Families, StressCorpus, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& param) { return param.param.name; });

// The bound at exactly the default gives what no bound gives; at 1 the
// results stay accurate; at Inf every split mb03rd finds is taken, so the
// transformation may be as ill-conditioned as the splitting makes it (the
// ratio is recorded, and the module must return exactly what the libraries
// give); a NaN bound passes the bound test and acts as Inf does.
TEST(StressBounds, OneDefaultInfinityAndNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    double worst_at_one = 0, worst_at_inf = 0;
    for (const Family& family : families()) {
        if (family.range != Range::within) continue;
        SCOPED_TRACE(family.name);
        std::mt19937 rng(6);
        const RMat A = family.make(rng);
        auto host_A = to_host(A);
        auto call_with = [&](double bound) {
            auto host_bound = refhost::make_scalar(bound);
            Outcome out = loaded_module().call(3, {host_A.get(), host_bound.get()});
            EXPECT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
            EXPECT_FALSE(out.leaked());
            return out;
        };
        auto results = [](const Outcome& out) {
            return Automatic{real_from_host(out.results[0].get()), real_from_host(out.results[1].get()),
                             as_sizes(column_from_host(out.results[2].get()))};
        };
        const Outcome none = loaded_module().call(3, {host_A.get()});
        const Outcome at_default = call_with(1 / std::sqrt(DBL_EPSILON));
        const Outcome at_one = call_with(1.0);
        const Outcome at_inf = call_with(inf);
        const Outcome at_nan = call_with(std::numeric_limits<double>::quiet_NaN());
        if (none.failed || at_default.failed || at_one.failed || at_inf.failed || at_nan.failed) continue;

        const Automatic n0 = results(none), d = results(at_default), one = results(at_one),
                        i = results(at_inf), q = results(at_nan);
        EXPECT_TRUE(same_bits(n0.T, d.T) && same_bits(n0.B, d.B) && n0.sizes == d.sizes);
        EXPECT_TRUE(same_bits(i.T, q.T) && same_bits(i.B, q.B) && i.sizes == q.sizes);
        for (const Automatic* r : {&one, &i}) {
            EXPECT_TRUE(all_finite(r->T) && all_finite(r->B));
            EXPECT_EQ(transformation_defect(r->T, true), "");
            int total = 0;
            for (int s : r->sizes) total += s;
            ASSERT_EQ(total, A.rows);
            EXPECT_TRUE(zero_outside_blocks(r->B, r->sizes));
        }
        EXPECT_LE(one.sizes.size(), n0.sizes.size());
        const double ratio_one = similarity_residual(A, one.T, one.B);
        EXPECT_LT(ratio_one, kResidualThreshold);
        worst_at_one = std::max(worst_at_one, ratio_one);
        const double ratio_inf = similarity_residual(A, i.T, i.B);
        EXPECT_LT(ratio_inf, kResidualThreshold * condition1(i.T));
        worst_at_inf = std::max(worst_at_inf, ratio_inf);
        const Automatic library = library_automatic(A, inf);
        EXPECT_TRUE(same_bits(i.T, library.T) && same_bits(i.B, library.B) && i.sizes == library.sizes);
    }
    std::printf("[ stress   ] bounds: worst ratio at bound 1 %.3g, at Inf and NaN %.3g\n", worst_at_one,
                worst_at_inf);
}

}  // namespace
