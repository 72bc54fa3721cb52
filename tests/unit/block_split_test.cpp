// The split of a real Schur form: the blocked implementation against mb03rd
// on the same Schur forms (through the static library), and a few whole
// calls of the automatic mode that take the blocked path (through the
// loaded module).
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
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "blockdiag/block_split.h"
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

// On one BLAS thread, as the module runs it.
Split split(velmar::split_choice choice, const Schur& f, double bound) {
    const velmar::single_threaded_blas one_blas_thread;
    const int n = f.S.rows;
    Split r{0, f.S, f.Q, std::vector<int>(static_cast<std::size_t>(n)), std::vector<double>(n),
            std::vector<double>(n)};
    std::vector<double> work(velmar::split_workspace_size(choice, n));
    int blocks = 0;
    r.status = velmar::split_schur_form(choice, n, std::sqrt(bound), r.B.a.data(), std::max(1, n),
                                        r.T.a.data(), std::max(1, n), &blocks, r.sizes.data(), r.wr.data(),
                                        r.wi.data(), work.data(), work.size());
    r.sizes.resize(static_cast<std::size_t>(blocks));
    return r;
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

// The 1-norm condition number of T, from an explicit inverse (dgetrf, dgetri).
double condition(const RMat& T) {
    int n = T.rows, info = 0, lwork = std::max(1, 64 * n);
    RMat inverse = T;
    std::vector<int> pivots(static_cast<std::size_t>(n));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    LAPACK_dgetrf(&n, &n, inverse.a.data(), &n, pivots.data(), &info);
    if (info != 0) return kInf;
    LAPACK_dgetri(&n, inverse.a.data(), &n, pivots.data(), work.data(), &lwork, &info);
    return norm1(T) * norm1(inverse);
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
    for (int j = 0; j < f.A.rows; ++j) {
        double sum = 0;
        for (int i = 0; i < f.A.rows; ++i) sum += blocked.T(i, j) * blocked.T(i, j);
        EXPECT_NEAR(std::sqrt(sum), 1.0, 4 * f.A.rows * DBL_EPSILON) << "column " << j;
    }
    const double ratio = condition(blocked.T) / condition(plain.T);
    EXPECT_TRUE(ratio > 0.1 && ratio < 10) << "cond(T) " << condition(blocked.T) << ", mb03rd's "
                                           << condition(plain.T);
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
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeighbourLimit,
    ::testing::Values(NeighbourCase{"LimitBelowTheNearest", 5.0, {1, 1, 3}, {0, 1, 5, 8, 5.5}},
                      NeighbourCase{"LimitAboveTheNearest", 0.5, {1, 1, 2, 1}, {0, 1, 5, 5.5, 8}}),
    [](const ::testing::TestParamInfo<NeighbourCase>& param) { return param.param.name; });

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

}  // namespace
