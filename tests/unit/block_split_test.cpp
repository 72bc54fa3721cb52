// The split of a real Schur form: the blocked implementation against mb03rd
// on the same Schur forms (through the static library), and whole calls of
// the automatic mode through the loaded module: the blocked path, the
// refusals of what the split leaves, and the bound on every piece.
//
// On every Schur form of the corpus both paths must make the same decisions
// (the same block sizes; the same eigenvalues, bit for bit, in the same
// order on B's diagonal, which shows the same swaps), leave B exactly zero
// outside its blocks, give diagonal blocks equal within the residual
// threshold, a scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps)
// within the threshold (or within a small factor of mb03rd's own where that
// is above it), columns of T of unit norm, and a T of the same condition to
// within an order of magnitude. No Schur form of the corpus has a piece, or
// a distance to a neighbour, within rounding of the limit it is held to: the
// decisions agree on every case, and a case where rounding flipped one
// would be listed here with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "blockdiag/block_split.h"
#include "blockdiag/modes.h"
#include "blockdiag/schur/blas_threads.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using velmar::split_blocked;
using velmar::split_by_size;
using velmar::split_unblocked;

const double kInf = std::numeric_limits<double>::infinity();
const double kDefaultBound = 1 / std::sqrt(DBL_EPSILON);

// ---- Schur forms and the two paths ----------------------------------------------

struct Schur {
    RMat A, S, Q;  // A = Q*S*Q^T
};

// With the automatic mode's workspace size, which sets dgees's blocking and
// so its rounding, and on one BLAS thread, as the module calls it.
Schur schur_of(const RMat& A) {
    const velmar::single_threaded_blas one_blas_thread;
    const int m = std::min(A.rows + 6, 50);
    int n = A.rows, sdim = 0, info = 0, lwork = std::max(33 * n, m * (m + 2));
    Schur f{A, A, RMat(n, n)};
    if (n == 0) return f;
    std::vector<double> wr(n), wi(n), work(static_cast<std::size_t>(lwork));
    LAPACK_dgees("V", "N", nullptr, &n, f.S.a.data(), &n, &sdim, wr.data(), wi.data(), f.Q.a.data(), &n,
                 work.data(), &lwork, nullptr, &info);
    EXPECT_EQ(info, 0);
    return f;
}

struct Split {
    int status = 0;
    RMat B, T;
    std::vector<int> sizes;
    std::vector<double> wr, wi;
};

// The split with PMAX itself given, as the module hands it sqrt(bound), on
// one BLAS thread, as the module runs it.
Split split_at(velmar::split_choice choice, const Schur& f, double pmax) {
    const velmar::single_threaded_blas one_blas_thread;
    const int n = f.S.rows;
    Split r{0, f.S, f.Q, std::vector<int>(static_cast<std::size_t>(n)), std::vector<double>(n),
            std::vector<double>(n)};
    std::vector<double> work(velmar::split_workspace_size(choice, n));
    int blocks = 0;
    r.status = velmar::split_schur_form(choice, n, pmax, r.B.a.data(), std::max(1, n), r.T.a.data(),
                                        std::max(1, n), &blocks, r.sizes.data(), r.wr.data(), r.wi.data(),
                                        work.data(), work.size());
    r.sizes.resize(static_cast<std::size_t>(blocks));
    return r;
}

Split split(velmar::split_choice choice, const Schur& f, double bound) {
    return split_at(choice, f, std::sqrt(bound));
}

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

std::string joined(const std::vector<int>& sizes) {
    std::string text;
    for (int s : sizes) text += (text.empty() ? "" : " ") + std::to_string(s);
    return text;
}

bool all_finite(const RMat& m) {
    return std::all_of(m.a.begin(), m.a.end(), [](double v) { return std::isfinite(v); });
}

// The largest difference between the diagonal blocks of two splits with the
// same block sizes, in the units of the scaled residual: over
// n*||A||_1*||T||_1*eps with the larger of the two T.
double diagonal_block_difference(const RMat& A, const Split& x, const Split& y) {
    const int n = A.rows;
    double worst = 0;
    int at = 0;
    for (int s : x.sizes) {
        for (int j = at; j < at + s; ++j)
            for (int i = at; i < at + s; ++i) worst = std::max(worst, std::fabs(x.B(i, j) - y.B(i, j)));
        at += s;
    }
    const double scale = n * norm1(A) * std::max(norm1(x.T), norm1(y.T)) * DBL_EPSILON;
    return scale == 0 ? worst : worst / scale;
}

// ---- Corpus ---------------------------------------------------------------------

struct Family {
    std::string name;
    std::function<RMat(std::mt19937&)> make;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Upper triangular with the given diagonal and a random strict upper part
// times `coupling`.
RMat triangular(const std::vector<double>& diagonal, double coupling, std::mt19937& rng) {
    const int n = static_cast<int>(diagonal.size());
    RMat t = random_real(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) t(i, j) = i == j ? diagonal[static_cast<std::size_t>(i)] : i < j ? coupling * t(i, j) : 0.0;
    return t;
}

// `clusters` groups of `per` eigenvalues `gap` apart, the groups 1 apart,
// hidden by a random orthogonal similarity.
RMat clustered(int clusters, int per, double gap, std::mt19937& rng) {
    std::vector<double> diagonal;
    for (int c = 0; c < clusters; ++c)
        for (int k = 0; k < per; ++k) diagonal.push_back(c - clusters / 2 + gap * k);
    return orthogonal_similarity(triangular(diagonal, 1.0, rng), rng);
}

// Known blocks of orders 1 and 2 (every eigenvalue apart from the others)
// behind a similarity of condition cond.
RMat known_blocks(int pairs, double cond, std::mt19937& rng) {
    std::vector<RMat> blocks;
    for (int k = 0; k < pairs; ++k) {
        blocks.push_back(rotation_block(k - pairs / 2.0, 0.5 + 0.1 * k));
        blocks.push_back(diagonal_matrix({0.25 + k}));
    }
    return conditioned_similarity(block_diagonal(blocks), cond, rng);
}

std::vector<Family> families() {
    std::vector<Family> f;
    for (int n : {12, 40, 90, 160}) {
        f.push_back({"Random" + std::to_string(n), [n](std::mt19937& rng) { return random_real(n, n, rng); }});
    }
    f.push_back({"Clusters6Of8Gap1eMinus2", [](std::mt19937& rng) { return clustered(6, 8, 1e-2, rng); }});
    f.push_back({"Clusters6Of8Gap1eMinus5", [](std::mt19937& rng) { return clustered(6, 8, 1e-5, rng); }});
    f.push_back({"Clusters10Of6Gap1eMinus8", [](std::mt19937& rng) { return clustered(10, 6, 1e-8, rng); }});
    f.push_back({"JordanBlocksHidden", [](std::mt19937& rng) {
                     return orthogonal_similarity(
                         block_diagonal({jordan(6, 1.0), jordan(4, -2.0), jordan(3, 0.5), jordan(8, 3.0),
                                         rotation_block(0.0, 1.0), jordan(5, -1.0)}),
                         rng);
                 }});
    for (double cond : {1e2, 1e6, 1e10}) {
        f.push_back({"KnownBlocksCond1e" + std::to_string(static_cast<int>(std::log10(cond))),
                     [cond](std::mt19937& rng) { return known_blocks(10, cond, rng); }});
    }
    f.push_back({"Kahan50", [](std::mt19937&) { return kahan(50, 0.2); }});
    f.push_back({"Kahan80", [](std::mt19937&) { return kahan(80, 0.2); }});
    f.push_back({"Graded", [](std::mt19937& rng) {
                     // D*R*D^-1 with D = diag(2^(k/2)): entries from 2^-30 to 2^30.
                     RMat a = random_real(60, 60, rng);
                     for (int j = 0; j < 60; ++j)
                         for (int i = 0; i < 60; ++i) a(i, j) = std::ldexp(a(i, j), (i - j) / 2);
                     return a;
                 }});
    f.push_back({"StronglyNonNormal", [](std::mt19937& rng) {
                     std::vector<double> diagonal;
                     for (int k = 0; k < 50; ++k) diagonal.push_back(0.1 * k);
                     return orthogonal_similarity(triangular(diagonal, 1e3, rng), rng);
                 }});
    return f;
}

std::vector<double> bounds() { return {1.0, 10.0, 1e3, kDefaultBound, 1e10, kInf}; }

std::string bound_name(double bound) {
    if (bound == kInf) return "Inf";
    if (bound == kDefaultBound) return "Default";
    return "1e" + std::to_string(static_cast<int>(std::log10(bound)));
}

class SplitCorpus : public ::testing::TestWithParam<std::tuple<Family, double>> {};

TEST_P(SplitCorpus, BlockedMakesMb03rdsDecisions) {
    const Family& family = std::get<0>(GetParam());
    const double bound = std::get<1>(GetParam());
    std::mt19937 rng(11);
    const Schur f = schur_of(family.make(rng));
    const Split plain = split(split_unblocked, f, bound);
    const Split blocked = split(split_blocked, f, bound);
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(blocked.status, 0);

    ASSERT_EQ(joined(blocked.sizes), joined(plain.sizes));
    EXPECT_TRUE(same_bits(blocked.wr, plain.wr) && same_bits(blocked.wi, plain.wi));
    EXPECT_TRUE(zero_outside_blocks(blocked.B, blocked.sizes));
    if (!all_finite(plain.T) || !all_finite(plain.B)) {
        // The split needed a transformation beyond the doubles (Inf bound):
        // the blocked one may not be finite either; the module refuses both.
        return;
    }
    ASSERT_TRUE(all_finite(blocked.T) && all_finite(blocked.B));

    const double plain_residual = similarity_residual(f.A, plain.T, plain.B);
    const double residual = similarity_residual(f.A, blocked.T, blocked.B);
    // Where mb03rd's own residual is above the threshold (an Inf bound that
    // takes splits of condition near 1/eps), the reduction is only as good
    // as that residual, and both the residual and the diagonal blocks are
    // judged against it.
    const double allowed = std::max(kResidualThreshold, 4 * plain_residual);
    EXPECT_LT(residual, allowed) << "mb03rd's residual " << plain_residual;
    EXPECT_LT(diagonal_block_difference(f.A, blocked, plain), allowed);
    EXPECT_EQ(transformation_defect(blocked.T, true), "");
    const double ratio = condition1(blocked.T) / condition1(plain.T);
    EXPECT_TRUE(ratio > 0.1 && ratio < 10) << "cond(T) " << condition1(blocked.T) << ", mb03rd's "
                                           << condition1(plain.T);
    RecordProperty("residual", std::to_string(residual));
    RecordProperty("mb03rd_residual", std::to_string(plain_residual));
}

INSTANTIATE_TEST_SUITE_P(
    Families, SplitCorpus, ::testing::Combine(::testing::ValuesIn(families()), ::testing::ValuesIn(bounds())),
    [](const ::testing::TestParamInfo<std::tuple<Family, double>>& param) {
        return std::get<0>(param.param).name + "_Bound" + bound_name(std::get<1>(param.param));
    });

// ---- mb03rd's choice of the eigenvalue to move ------------------------------------

// mb03rd searches for the eigenvalue closest to a block that did not split
// only among those nearer than its variable SC, which after the first block
// holds the reciprocal of the norm that the last column of X had before it
// was scaled. Here the first block's split (coupling c to the second
// eigenvalue, P = c) leaves column 1 of X with norm sqrt(1 + c^2); the third
// block (eigenvalue 5) fails against 5.5 (piece 10/0.5 = 20 > PMAX = 10).
// With c = 5 the limit is 0.196 and 5.5 (0.5 away) is not taken: the
// adjacent 8 is, then 5.5, and the block runs to the end. With c = 0.5 the
// limit is 0.894 and 5.5 is swapped next to 5 first.
struct NeighbourCase {
    std::string name;
    double coupling;
    std::vector<int> sizes;
    std::vector<double> wr;  // the eigenvalues along B's diagonal
};

void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.name; }

class NeighbourLimit : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(NeighbourLimit, OnlyEigenvaluesNearerThanTheLastColumnsReciprocalNormMove) {
    const NeighbourCase& c = GetParam();
    Schur f{RMat(5, 5), diagonal_matrix({0, 1, 5, 8, 5.5}), identity<double>(5)};
    f.S(0, 1) = c.coupling;
    f.S(2, 4) = 10;
    f.A = f.S;
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(choice == split_blocked ? "blocked" : "mb03rd");
        const Split r = split(choice, f, 100.0);
        EXPECT_EQ(r.sizes, c.sizes);
        EXPECT_EQ(r.wr, c.wr);
        EXPECT_TRUE(zero_outside_blocks(r.B, r.sizes));
        EXPECT_LT(similarity_residual(f.A, r.T, r.B), kResidualThreshold);
        EXPECT_EQ(transformation_defect(r.T, true), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeighbourLimit,
    ::testing::Values(NeighbourCase{"LimitBelowTheNearest", 5.0, {1, 1, 3}, {0, 1, 5, 8, 5.5}},
                      NeighbourCase{"LimitAboveTheNearest", 0.5, {1, 1, 2, 1}, {0, 1, 5, 5.5, 8}}),
    [](const ::testing::TestParamInfo<NeighbourCase>& param) { return param.param.name; });

// ---- The retry of a block that did not split ---------------------------------------

// A block that did not split takes in its closest neighbour and is solved
// again by mb03ry. mb03rd calls mb03ry in place, with LDC = n; OpenBLAS's
// DGEMV sums in another order for a C of 1 to 3 rows stored with exactly
// that leading dimension, so a retry on a compact copy of the coupling
// rounded differently and decided a piece within rounding of PMAX the other
// way. Each case is an upper triangular matrix (uniform random entries, the
// couplings times 0.1) with a change point of mb03rd's blocks between two
// values of PMAX that a retry decides (there the blocks came out as
// mb03rd's on the other side of it). Found by bisection, to adjacent
// doubles, the blocked split must give mb03rd's blocks on both sides.
struct RetryCase {
    std::string name;
    unsigned seed;
    double low_pmax, high_pmax;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class MergedBlockRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(MergedBlockRetry, DecidesAtMb03rdsChangePointAsMb03rd) {
    const RetryCase& c = GetParam();
    const int n = 16;
    std::mt19937 rng(c.seed);
    RMat s = random_real(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) s(i, j) = i == j ? s(i, j) : 0.0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) s(i, j) *= 0.1;
    const Schur f{s, s, identity<double>(n)};

    double below = c.low_pmax, above = c.high_pmax;
    const std::vector<int> low_sizes = split_at(split_unblocked, f, below).sizes;
    ASSERT_NE(low_sizes, split_at(split_unblocked, f, above).sizes) << "no change point in the range";
    while (std::nextafter(below, above) != above) {
        const double middle = std::max(below + (above - below) / 2, std::nextafter(below, above));
        (split_at(split_unblocked, f, middle).sizes == low_sizes ? below : above) = middle;
    }
    for (double pmax : {below, above}) {
        SCOPED_TRACE(testing::Message() << "PMAX " << std::setprecision(17) << pmax);
        const Split plain = split_at(split_unblocked, f, pmax);
        const Split blocked = split_at(split_blocked, f, pmax);
        EXPECT_EQ(joined(blocked.sizes), joined(plain.sizes));
        EXPECT_TRUE(same_bits(blocked.wr, plain.wr) && same_bits(blocked.wi, plain.wi));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergedBlockRetry,
    ::testing::Values(RetryCase{"ThreeEigenvaluesOrTwoAndOne", 6, 3.80, 3.83},
                      RetryCase{"FourEigenvaluesOrTwoAndTwo", 7, 10.65, 10.67}),
    [](const ::testing::TestParamInfo<RetryCase>& param) { return param.param.name; });

// ---- The pieces ---------------------------------------------------------------------

// The blocked split solves its pieces with DLASY2's arithmetic written out;
// it must give DLASY2's X, SCALE and XNORM bit for bit, on every shape, on
// entries of every scale, on ties between pivot candidates (small
// integers), on singular and nearly singular systems (perturbed pivots) and
// on right-hand sides large enough to need scaling.
TEST(SplitPieces, SameBitsAsDlasy2) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-2, 2), exponent(-600, 600), kind(0, 5);
    auto entry = [&](int k) {
        switch (k) {
            case 0: return u(rng);
            case 1: return static_cast<double>(small(rng));
            case 2: return std::ldexp(u(rng), exponent(rng));
            case 3: return 1.0 + std::ldexp(static_cast<double>(small(rng)), -52);
            default: return 0.0;
        }
    };
    int mismatches = 0, scaled = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        const int n1 = 1 + trial % 2, n2 = 1 + (trial / 2) % 2;
        const int k_tl = kind(rng), k_tr = kind(rng), k_b = kind(rng);
        double tl[4], tr[4], b[4];
        for (double& v : tl) v = entry(k_tl);
        for (double& v : tr) v = entry(k_tr);
        for (double& v : b) v = entry(k_b);
        if (trial % 7 == 0) {  // common eigenvalues: TL and TR share their diagonal
            tr[0] = tl[0];
            tr[3] = tl[3];
        }
        const int no_transpose = 0, isgn = -1;
        double ref_scale = 0, ref_xnorm = 0, ref_x[4] = {0, 0, 0, 0};
        int info = 0;
        dlasy2_(&no_transpose, &no_transpose, &isgn, &n1, &n2, tl, &n1, tr, &n2, b, &n1, &ref_scale, ref_x,
                &n1, &ref_xnorm, &info);
        double scale2 = 0, xnorm2 = 0, x2[4] = {0, 0, 0, 0};
        velmar::sylvester_piece(n1, n2, tl, n1, tr, n2, b, n1, &scale2, x2, &xnorm2);
        const bool same = std::memcmp(x2, ref_x, sizeof x2) == 0 && std::memcmp(&scale2, &ref_scale, sizeof scale2) == 0 &&
                          std::memcmp(&xnorm2, &ref_xnorm, sizeof xnorm2) == 0;
        if (!same && ++mismatches <= 5) {
            ADD_FAILURE() << n1 << "x" << n2 << " kinds " << k_tl << k_tr << k_b << ": x " << x2[0] << " vs "
                          << ref_x[0] << ", scale " << scale2 << " vs " << ref_scale;
        }
        scaled += ref_scale != 1.0;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(scaled, 100);  // the scaling branches were reached
}

// ---- The crossover and the arguments ------------------------------------------------

// Below the crossover the choice by size is mb03rd itself, bit for bit; from
// it on the blocked implementation.
TEST(SplitChoice, Mb03rdBelowTheCrossoverBitForBit) {
    const int below = velmar::kBlockedSplitMinOrder - 1;
    EXPECT_EQ(velmar::resolve_split_choice(split_by_size, below), split_unblocked);
    EXPECT_EQ(velmar::resolve_split_choice(split_by_size, below + 1), split_blocked);
    EXPECT_EQ(velmar::resolve_split_choice(split_unblocked, 5000), split_unblocked);
    EXPECT_EQ(velmar::resolve_split_choice(split_blocked, 2), split_blocked);

    std::mt19937 rng(5);
    const Schur f = schur_of(random_real(below, below, rng));
    const Split by_size = split(split_by_size, f, kDefaultBound);
    const Split plain = split(split_unblocked, f, kDefaultBound);
    EXPECT_TRUE(same_bits(by_size.T.a, plain.T.a) && same_bits(by_size.B.a, plain.B.a));
    EXPECT_EQ(by_size.sizes, plain.sizes);
}

// The smallest orders, where a panel has one block or none.
TEST(SplitChoice, SmallestOrdersAgree) {
    std::mt19937 rng(8);
    for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        for (int trial = 0; trial < 20; ++trial) {
            const Schur f = schur_of(random_real(n, n, rng));
            for (double bound : {1.0, kDefaultBound}) {
                const Split plain = split(split_unblocked, f, bound);
                const Split blocked = split(split_blocked, f, bound);
                ASSERT_EQ(blocked.status, 0);
                EXPECT_EQ(blocked.sizes, plain.sizes);
                EXPECT_TRUE(zero_outside_blocks(blocked.B, blocked.sizes));
                EXPECT_LT(similarity_residual(f.A, blocked.T, blocked.B), kResidualThreshold);
                EXPECT_EQ(transformation_defect(blocked.T, true), "");
            }
        }
    }
}

// Every refusal comes before anything is touched, with either path.
TEST(SplitChoice, InvalidArgumentsAreRefusedUntouched) {
    struct Refusal {
        const char* what;
        int n, lda, ldx;
        double pmax;
        std::size_t less_work;
        int status;
    };
    const Refusal refusals[] = {
        {"negative order", -1, 4, 4, 2.0, 0, -2},
        {"bound below one", 4, 4, 4, 0.5, 0, -3},
        {"short A", 4, 3, 4, 2.0, 0, -5},
        {"short X", 4, 4, 3, 2.0, 0, -7},
        {"short workspace", 4, 4, 4, 2.0, 1, -13},
    };
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.what);
            std::vector<double> a(16, 1.0), x(16, 2.0), wr(4, 3.0), wi(4, 4.0);
            std::vector<double> work(velmar::split_workspace_size(choice, 4), 5.0);
            std::vector<int> sizes(4, 6);
            int blocks = 7;
            EXPECT_EQ(velmar::split_schur_form(choice, r.n, r.pmax, a.data(), r.lda, x.data(), r.ldx, &blocks,
                                               sizes.data(), wr.data(), wi.data(), work.data(),
                                               work.size() - r.less_work),
                      r.status);
            EXPECT_EQ(blocks, 7);
            EXPECT_EQ(a, std::vector<double>(16, 1.0));
            EXPECT_EQ(x, std::vector<double>(16, 2.0));
        }
    }
}

// ---- Whole calls that take the blocked path -----------------------------------------

// The module hands back exactly what the blocked split gives on dgees's
// Schur form, holds nothing afterwards, and its peak stays within the
// working arrays, the results and the split's workspace.
TEST(SplitThroughModule, AutomaticCallTakesTheBlockedSplit) {
    const int n = velmar::kBlockedSplitMinOrder + 9;
    std::mt19937 rng(12);
    const RMat A = random_real(n, n, rng);
    auto host_A = to_host(A);
    const refhost::Outcome out = loaded_module().call(3, {host_A.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    EXPECT_TRUE(out.warnings.empty());

    const Split blocked = split(split_blocked, schur_of(A), kDefaultBound);
    const RMat T = real_from_host(out.results[0].get());
    const RMat B = real_from_host(out.results[1].get());
    EXPECT_TRUE(same_bits(T.a, blocked.T.a) && same_bits(B.a, blocked.B.a));
    EXPECT_EQ(as_sizes(column_from_host(out.results[2].get())), blocked.sizes);
    const double square = static_cast<double>(n) * n * sizeof(double);
    EXPECT_LE(static_cast<double>(out.peak_bytes), 4 * square + 64.0 * n * sizeof(double));
}

// Under an Inf bound every split is taken, and T can be beyond the doubles
// even though every piece is finite: with eigenvalues 0, 2^-600, 2^-599 and
// couplings 1, 2^600, 1 the first row's pieces are 2^600 and 0, the second
// row's 2^600, and T's third column holds their product 2^1200. Both paths
// give infinities there; the call refuses them with the overflow error. The
// default bound keeps the three eigenvalues in one block.
RMat overflowing_product(int n) {
    RMat a = diagonal_matrix(std::vector<double>(static_cast<std::size_t>(n), 0.0));
    for (int k = 3; k < n; ++k) a(k, k) = k;
    a(1, 1) = std::ldexp(1.0, -600);
    a(2, 2) = std::ldexp(1.0, -599);
    a(0, 1) = 1.0;
    a(0, 2) = std::ldexp(1.0, 600);
    a(1, 2) = 1.0;
    return a;
}

TEST(SplitThroughModule, TransformationBeyondTheDoublesIsRefused) {
    const int n = velmar::kBlockedSplitMinOrder + 4;
    const RMat A = overflowing_product(n);
    const Schur f{A, A, identity<double>(n)};
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        const Split r = split(choice, f, kInf);
        EXPECT_FALSE(all_finite(r.T)) << (choice == split_blocked ? "blocked" : "mb03rd");
    }

    auto host_A = to_host(A);
    auto bound = refhost::make_scalar(kInf);
    const refhost::Outcome out = loaded_module().call(3, {host_A.get(), bound.get()});
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
    EXPECT_EQ(out.error_message, "Transformation overflowed while decoupling the blocks.");

    const refhost::Outcome fine = loaded_module().call(3, {host_A.get()});
    ASSERT_FALSE(fine.failed) << fine.error_identifier << ": " << fine.error_message;
    EXPECT_FALSE(fine.leaked());
    const RMat T = real_from_host(fine.results[0].get());
    const RMat B = real_from_host(fine.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(fine.results[2].get()));
    EXPECT_TRUE(all_finite(T) && all_finite(B));
    EXPECT_EQ(sizes.front(), 3);
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
}

// Under an Inf or NaN bound the whole call either refuses what the split
// left with the overflow error, or hands back a transformation that is one:
// finite, of unit columns, with a small residual. Which of the two a matrix
// near the overflow threshold gives depends on the BLAS's kernels (a fused
// multiply-add forms a product beyond the doubles exactly where a plain
// one overflows), so the cases below hold the call to that alternative and
// the refusal itself is tested on the check (ColumnsOfUnitNorm, below).
// The residual of a sound result is held to the threshold times cond_1(T),
// as for every unbounded split of the stress corpus.
void expect_refused_or_sound(const RMat& A, double bound) {
    auto host_A = to_host(A);
    auto host_bound = refhost::make_scalar(bound);
    const refhost::Outcome out = loaded_module().call(3, {host_A.get(), host_bound.get()});
    if (out.failed) {
        EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
        EXPECT_EQ(out.error_message, "Transformation overflowed while decoupling the blocks.");
        return;
    }
    EXPECT_FALSE(out.leaked());
    const RMat T = real_from_host(out.results[0].get());
    const RMat B = real_from_host(out.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    EXPECT_EQ(transformation_defect(T, true), "");
    EXPECT_TRUE(all_finite(B));
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    EXPECT_LE(similarity_residual(A, T, B), kResidualThreshold * condition1(T));
}

// T can be beyond the doubles while B is not: under an Inf or NaN bound a
// piece can be a NaN, which the norm test lets pass. With eigenvalues 0,
// 2^-500, 2^-499 and 1, the first row's first two pieces are 2^900 and
// 2^899 (couplings 2^400 over the gaps), and the right-hand side of the
// third sums 2^900 * 2^200 and 2^899 * -2^201: +Inf and -Inf where the two
// products are rounded on their own, and then a NaN piece and a NaN column
// of T beside a finite B (a column's block of B is scaled only when the
// column's norm exceeds the safe minimum, which a NaN norm does not).
RMat nan_piece(int n) {
    RMat a = diagonal_matrix(std::vector<double>(static_cast<std::size_t>(n), 0.0));
    a(1, 1) = std::ldexp(1.0, -500);
    a(2, 2) = std::ldexp(1.0, -499);
    a(3, 3) = 1.0;
    for (int k = 4; k < n; ++k) a(k, k) = k;
    a(0, 1) = std::ldexp(1.0, 400);
    a(0, 2) = std::ldexp(1.0, 400);
    a(1, 3) = std::ldexp(1.0, 200);
    a(2, 3) = -std::ldexp(1.0, 201);
    return a;
}

// A matrix the fuzzer found (upper triangular, entries multiples of 2^-12,
// with repeated eigenvalues): under a NaN bound the blocked split's steps
// grow to 1e291, and with some kernels the final product with T leaves a
// column of T finite but exactly zero, which the finiteness checks let pass.
RMat fuzzer_zero_column() {
    const std::vector<std::vector<double>> upper = {
        {0.062744140625, 2.375244140625, -0.000244140625, -0.000244140625, 0.540283203125, 3.7646484375, 0.1875, 0.062744140625, -0.000244140625, 3.38818359375, 3.7646484375, -0.000244140625, 3.38818359375, 0},
        {3.7646484375, -0.000244140625, -0.000244140625, 0.53125, 3.7646484375, 0.062744140625, 0.062744140625, -0.000244140625, 3.38818359375, 3.7646484375, -1.062744140625, 3.38818359375, 0.001953125},
        {-0.000244140625, -0.000244140625, 0.0029296875, 3.7646484375, 0.062744140625, 0.062744140625, -0.000244140625, 3.38818359375, 3.7646484375, 3.405029296875, 3.38818359375, -5.6875},
        {-0.000244140625, 0.1875, 3.7646484375, 0.062744140625, 3.7646484375, -0.000244140625, 3.38818359375, -0.000244140625, 3.38818359375, 3.38818359375, 0.00927734375},
        {0, 3.7646484375, 0.062744140625, 3.7646484375, -0.000244140625, 3.38818359375, -0.000244140625, 3.38818359375, 3.38818359375, -0.562744140625},
        {-0.0478515625, 0.062744140625, 3.7646484375, -0.000244140625, 3.38818359375, -0.000244140625, 3.38818359375, 3.38818359375, 0},
        {0.062744140625, 3.7646484375, 7.703125, 3.38818359375, -0.000244140625, 3.38818359375, 3.38818359375, 0.1875},
        {-0.0478515625, 3.38818359375, 0.07568359375, -0.000244140625, 3.38818359375, 0.1875, 0},
        {3.38818359375, 0.062744140625, -0.000244140625, 3.38818359375, 0, 0},
        {0.062744140625, -0.000244140625, 3.38818359375, 0.001953125, 0.0625},
        {-0.000244140625, 3.38818359375, 0.001953125, 0},
        {3.38818359375, -5.6875, 0},
        {0.00927734375, 0},
        {0.000244140625},
    };
    const int n = static_cast<int>(upper.size());
    RMat A(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) A(i, j) = upper[static_cast<std::size_t>(i)][static_cast<std::size_t>(j - i)];
    return A;
}

TEST(SplitThroughModule, UnboundedSplitsNearOverflowAreRefusedOrSound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {4, velmar::kBlockedSplitMinOrder + 4}) {
        SCOPED_TRACE(n);
        for (double bound : {kInf, nan}) expect_refused_or_sound(nan_piece(n), bound);
    }
    SCOPED_TRACE("fuzzer's matrix");
    expect_refused_or_sound(fuzzer_zero_column(), nan);
}

// The check behind the refusal: every column of T of unit 2-norm, which
// also rejects a column destroyed to zero, or holding an infinity or a NaN,
// in the real and the interleaved complex layout.
TEST(SplitThroughModule, ColumnsOfUnitNorm) {
    const int n = 3;
    for (std::size_t width : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(width);
        std::vector<double> t(width * n * n, 0.0);
        for (int j = 0; j < n; ++j) t[width * static_cast<std::size_t>(j * n + j)] = 1.0;
        EXPECT_TRUE(velmar::columns_of_unit_norm(t.data(), n, width));
        for (double bad : {0.0, kInf, std::numeric_limits<double>::quiet_NaN(), 2.0}) {
            std::vector<double> broken = t;
            broken[width * static_cast<std::size_t>(2 * n + 2)] = bad;  // column 3's diagonal
            EXPECT_FALSE(velmar::columns_of_unit_norm(broken.data(), n, width)) << bad;
        }
    }
}

// An argument that the split refuses (here a workspace one double short) is
// a fault of the module's own call: the automatic mode fails instead of
// handing back the unsplit Schur form with an empty block list.
TEST(SplitThroughModule, ARefusedSplitArgumentFailsTheCall) {
    const int n = 10;
    std::mt19937 rng(13);
    const Schur f = schur_of(random_real(n, n, rng));
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(choice == split_blocked ? "blocked" : "mb03rd");
        RMat B = f.S, T = f.Q;
        std::vector<double> w(2 * n), work(velmar::split_workspace_size(choice, n));
        std::vector<int> sizes(n);
        int blocks = 0;
        const refhost::Outcome out = refhost::invoke([&](hxArray**) {
            velmar::split_automatic(choice, n, false, std::sqrt(kDefaultBound), B.a.data(), T.a.data(), &blocks,
                                    sizes.data(), w.data(), work.data(), work.size() - 1);
        });
        ASSERT_TRUE(out.failed);
        EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
        EXPECT_EQ(out.error_message, "Reduction to block-diagonal form failed.");
        EXPECT_EQ(B.a, f.S.a);
        EXPECT_EQ(T.a, f.Q.a);
    }
}

// The bound through the module: every elementary piece of every step is
// at most sqrt(bound). T = Q*M*D, with Q the Schur vectors, M the product
// of the steps [I P; 0 I] and D the scaling of T's columns, so (Q^T*T)^-1 =
// D^-1*(I - N), N holding each step's P in the rows of its block: P(i, j)
// = -W(i, j) / W(i, i) for W = (Q^T*T)^-1. That holds where no eigenvalue
// was moved (a swap rotates the P of the blocks before it), which B's
// diagonal, the Schur form's in the same order, shows; the other calls are
// left out. Each piece, a 1x1 to 2x2 part of P along the 2x2 diagonal
// blocks, must have an infinity norm of at most sqrt(bound), and the
// largest must come near it, or the corpus would not test the limit.
RMat inverse(const RMat& m) {
    int n = m.rows, info = 0, lwork = std::max(1, 64 * n);
    RMat w = m;
    std::vector<int> pivots(static_cast<std::size_t>(n));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgetrf(&n, &n, w.a.data(), &n, pivots.data(), &info);
    EXPECT_EQ(info, 0);
    LAPACK_dgetri(&n, w.a.data(), &n, pivots.data(), work.data(), &lwork, &info);
    return w;
}

// The order of the diagonal block of B (1 or 2) that starts at row i.
int diagonal_block_order(const RMat& b, int i) { return i + 1 < b.rows && b(i + 1, i) != 0.0 ? 2 : 1; }

TEST(SplitThroughModule, EveryElementaryPieceIsWithinTheSquareRootOfTheBound) {
    int checked = 0, calls = 0;
    double largest = 0.0;  // over every piece checked: its infinity norm over sqrt(bound)
    double worst_cond = 0.0;
    for (int n : {5, 7, 12, 24, 40}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::mt19937 rng(seed);
            const RMat A = random_real(n, n, rng);
            const Schur f = schur_of(A);
            auto host_A = to_host(A);
            for (double bound : {1.0, 10.0, 100.0, 1e4}) {
                SCOPED_TRACE(testing::Message() << "n " << n << ", seed " << seed << ", bound " << bound);
                auto host_bound = refhost::make_scalar(bound);
                const refhost::Outcome out = loaded_module().call(3, {host_A.get(), host_bound.get()});
                ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
                ++calls;
                const RMat T = real_from_host(out.results[0].get());
                const RMat B = real_from_host(out.results[1].get());
                const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
                bool in_order = true;
                for (int i = 0; i < n; ++i)
                    in_order = in_order && std::fabs(B(i, i) - f.S(i, i)) <= 1e-8 * (1 + std::fabs(f.S(i, i)));
                if (!in_order) continue;
                ++checked;
                worst_cond = std::max(worst_cond, condition1(T));
                const RMat W = inverse(multiply(conjugate_transpose(f.Q), T));
                double step_largest = 0.0;
                int start = 0;
                for (int size : sizes) {
                    const int end = start + size;
                    for (int r = start; r < end; r += diagonal_block_order(B, r)) {
                        for (int c = end; c < n; c += diagonal_block_order(B, c)) {
                            double norm = 0.0;
                            for (int i = r; i < r + diagonal_block_order(B, r); ++i) {
                                double row = 0.0;
                                for (int j = c; j < c + diagonal_block_order(B, c); ++j)
                                    row += std::fabs(W(i, j) / W(i, i));
                                norm = std::max(norm, row);
                            }
                            step_largest = std::max(step_largest, norm / std::sqrt(bound));
                        }
                    }
                    start = end;
                }
                EXPECT_LE(step_largest, 1 + 1e-8);
                largest = std::max(largest, step_largest);
            }
        }
    }
    // Most calls move no eigenvalue, and some piece comes near the limit.
    EXPECT_GT(2 * checked, calls);
    EXPECT_GT(largest, 0.9);
    std::printf("[ bound    ] %d of %d calls without swaps: largest piece %.6f * sqrt(bound), cond_1(T) up to %.3g\n",
                checked, calls, largest, worst_cond);
}

}  // namespace
