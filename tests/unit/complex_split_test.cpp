// The split of a complex Schur form: the blocked implementation against the
// unblocked one (MB03RZ's arithmetic, through the static library) on the
// same Schur forms, and whole complex calls of the automatic mode through
// the loaded module.
//
// On every Schur form of the corpus both implementations must make the same
// decisions (the same block sizes; the same eigenvalues, bit for bit, in the
// same order, which shows the same swaps), leave B exactly zero outside its
// blocks and upper triangular inside them, keep the Schur form's
// eigenvalues on B's diagonal, give a scaled residual
// ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps) within the threshold (or within
// a small factor of the unblocked one's where that is above it), columns of
// T of unit norm, and a T of the same condition to within an order of
// magnitude. No Schur form of the corpus has an entry within rounding of
// the limit it is held to, so the decisions agree on every case.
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

#include "blockdiag/complex_split.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using velmar::split_blocked;
using velmar::split_by_size;
using velmar::split_unblocked;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDefaultBound = 1 / std::sqrt(DBL_EPSILON);

// ---- Schur forms and the two implementations ------------------------------------

struct Schur {
    CMat A, S, Q;  // A = Q*S*Q^H
    std::vector<cplx> w;
};

// zgees with the automatic mode's workspace size (the real mode's rule in
// complex elements), which sets its blocking and so its rounding.
Schur schur_of(const CMat& A) {
    const int m = std::min(A.rows + 6, 50);
    int n = A.rows, sdim = 0, info = 0, lwork = std::max(33 * n, m * (m + 2));
    Schur f{A, A, CMat(n, n), std::vector<cplx>(static_cast<std::size_t>(n))};
    if (n == 0) return f;
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    std::vector<double> rwork(static_cast<std::size_t>(n));
    LAPACK_zgees("V", "N", nullptr, &n, f.S.a.data(), &n, &sdim, f.w.data(), f.Q.a.data(), &n,
                 work.data(), &lwork, rwork.data(), nullptr, &info);
    EXPECT_EQ(info, 0);
    return f;
}

struct Split {
    int status = 0;
    CMat B, T;
    std::vector<int> sizes;
    std::vector<cplx> w;
};

Split split(velmar::split_choice choice, const Schur& f, double bound) {
    const int n = f.S.rows;
    Split r{0, f.S, f.Q, std::vector<int>(static_cast<std::size_t>(n)),
            std::vector<cplx>(static_cast<std::size_t>(n))};
    std::vector<double> work(velmar::complex_split_workspace_size(choice, n));
    int blocks = 0;
    r.status = velmar::split_complex_schur_form(choice, n, std::sqrt(bound), raw(r.B), std::max(1, n),
                                                raw(r.T), std::max(1, n), &blocks, r.sizes.data(),
                                                raw(r.w), work.data(), work.size());
    r.sizes.resize(static_cast<std::size_t>(blocks));
    return r;
}

template <typename T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

std::string joined(const std::vector<int>& sizes) {
    std::string text;
    for (int s : sizes) text += (text.empty() ? "" : " ") + std::to_string(s);
    return text;
}

bool all_finite(const CMat& m) {
    return std::all_of(m.a.begin(), m.a.end(),
                       [](const cplx& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); });
}

// The 1-norm condition number of T, from an explicit inverse (zgetrf, zgetri).
double condition(const CMat& T) {
    int n = T.rows, info = 0, lwork = std::max(1, 64 * n);
    CMat inverse = T;
    std::vector<int> pivots(static_cast<std::size_t>(n));
    std::vector<cplx> work(static_cast<std::size_t>(lwork));
    LAPACK_zgetrf(&n, &n, inverse.a.data(), &n, pivots.data(), &info);
    if (info != 0) return kInf;
    LAPACK_zgetri(&n, inverse.a.data(), &n, pivots.data(), work.data(), &lwork, &info);
    return norm1(T) * norm1(inverse);
}

// The largest deviation of a column 2-norm of T from 1.
double column_norm_deviation(const CMat& T) {
    double worst = 0;
    for (int j = 0; j < T.cols; ++j) {
        double sum = 0;
        for (int i = 0; i < T.rows; ++i) sum += std::norm(T(i, j));
        worst = std::max(worst, std::fabs(std::sqrt(sum) - 1.0));
    }
    return worst;
}

// True when every diagonal block of B is upper triangular.
bool triangular_blocks(const CMat& B, const std::vector<int>& sizes) {
    int at = 0;
    for (int s : sizes) {
        for (int j = at; j < at + s; ++j)
            for (int i = j + 1; i < at + s; ++i)
                if (B(i, j) != cplx(0.0)) return false;
        at += s;
    }
    return true;
}

// The eigenvalues the split reports are the Schur form's, bit for bit, in
// some order (swaps move diagonal entries without changing them), and B's
// diagonal holds them up to the rounding of the column scaling.
void expect_schur_eigenvalues(const Schur& f, const Split& r) {
    auto order = [](std::vector<cplx> v) {
        std::sort(v.begin(), v.end(), [](const cplx& x, const cplx& y) {
            return x.real() < y.real() || (x.real() == y.real() && x.imag() < y.imag());
        });
        return v;
    };
    EXPECT_TRUE(same_bits(order(r.w), order(f.w)));
    for (int i = 0; i < f.S.rows; ++i) {
        const cplx w = r.w[static_cast<std::size_t>(i)];
        EXPECT_LE(std::abs(r.B(i, i) - w), 4 * DBL_EPSILON * std::abs(w)) << "diagonal entry " << i;
    }
}

// ---- Corpus ---------------------------------------------------------------------

struct Family {
    std::string name;
    std::function<CMat(std::mt19937&)> make;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// A random unitary matrix: the Q of a random complex one (zgeqrf, zungqr).
CMat random_unitary(int n, std::mt19937& rng) {
    CMat q = random_complex(n, n, rng);
    int info = 0, lwork = std::max(1, 64 * n);
    std::vector<cplx> tau(static_cast<std::size_t>(n)), work(static_cast<std::size_t>(lwork));
    LAPACK_zgeqrf(&n, &n, q.a.data(), &n, tau.data(), work.data(), &lwork, &info);
    LAPACK_zungqr(&n, &n, &n, q.a.data(), &n, tau.data(), work.data(), &lwork, &info);
    return q;
}

// U*t*U^H for a random unitary U.
CMat unitary_similarity(const CMat& t, std::mt19937& rng) {
    const CMat u = random_unitary(t.rows, rng);
    return multiply(multiply(u, t), conjugate_transpose(u));
}

// Upper triangular with the given diagonal and a random strict upper part
// times `coupling`.
CMat triangular(const std::vector<cplx>& diagonal, double coupling, std::mt19937& rng) {
    const int n = static_cast<int>(diagonal.size());
    CMat t = random_complex(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            t(i, j) = i == j ? diagonal[static_cast<std::size_t>(i)] : i < j ? coupling * t(i, j) : 0.0;
    return t;
}

// `clusters` groups of `per` eigenvalues `gap` apart, the groups 1 apart,
// hidden by a random unitary similarity.
CMat clustered(int clusters, int per, double gap, std::mt19937& rng) {
    std::vector<cplx> diagonal;
    for (int c = 0; c < clusters; ++c)
        for (int k = 0; k < per; ++k) diagonal.push_back(cplx(c - clusters / 2 + gap * k, 0.5 * c));
    return unitary_similarity(triangular(diagonal, 0.3, rng), rng);
}

// Jordan blocks of the given orders and eigenvalues, side by side.
CMat jordan_blocks(const std::vector<int>& orders, const std::vector<cplx>& values) {
    int n = 0;
    for (int s : orders) n += s;
    CMat j(n, n);
    int at = 0;
    for (std::size_t b = 0; b < orders.size(); ++b) {
        for (int i = at; i < at + orders[b]; ++i) {
            j(i, i) = values[b];
            if (i + 1 < at + orders[b]) j(i, i + 1) = 1.0;
        }
        at += orders[b];
    }
    return j;
}

CMat as_complex_matrix(const RMat& r) {
    CMat c(r.rows, r.cols);
    for (std::size_t k = 0; k < r.a.size(); ++k) c.a[k] = r.a[k];
    return c;
}

std::vector<Family> families() {
    std::vector<Family> f;
    for (int n : {12, 40, 100}) {
        f.push_back({"Random" + std::to_string(n), [n](std::mt19937& rng) { return random_complex(n, n, rng); }});
    }
    f.push_back({"Clusters6Of8Gap1eMinus2", [](std::mt19937& rng) { return clustered(6, 8, 1e-2, rng); }});
    f.push_back({"Clusters6Of8Gap1eMinus5", [](std::mt19937& rng) { return clustered(6, 8, 1e-5, rng); }});
    f.push_back({"Clusters10Of6Gap1eMinus8", [](std::mt19937& rng) { return clustered(10, 6, 1e-8, rng); }});
    f.push_back({"JordanBlocksRotated", [](std::mt19937& rng) {
                     return unitary_similarity(
                         jordan_blocks({6, 4, 3, 8, 5}, {1.0, cplx(-2, 1), 0.5, cplx(3, -1), cplx(0, -1)}), rng);
                 }});
    f.push_back({"Graded", [](std::mt19937& rng) {
                     // D*R*D^-1 with D = diag(2^(k/4)): entries from 2^-15 to 2^15.
                     CMat a = random_complex(60, 60, rng);
                     for (int j = 0; j < 60; ++j)
                         for (int i = 0; i < 60; ++i) a(i, j) *= std::ldexp(1.0, (i - j) / 4);
                     return a;
                 }});
    f.push_back({"StronglyNonNormal", [](std::mt19937& rng) {
                     std::vector<cplx> diagonal;
                     for (int k = 0; k < 50; ++k) diagonal.push_back(cplx(0.1 * k, 0.05 * (k % 7)));
                     return unitary_similarity(triangular(diagonal, 1e3, rng), rng);
                 }});
    f.push_back({"RealGivenAsComplex", [](std::mt19937& rng) { return as_complex_matrix(random_real(40, 40, rng)); }});
    f.push_back({"KahanGivenAsComplex", [](std::mt19937&) { return as_complex_matrix(kahan(50, 0.2)); }});
    return f;
}

std::vector<double> bounds() { return {1.0, 10.0, 1e3, kDefaultBound, 1e10, kInf, kNaN}; }

std::string bound_name(double bound) {
    if (bound == kInf) return "Inf";
    if (bound != bound) return "NaN";
    if (bound == kDefaultBound) return "Default";
    return "1e" + std::to_string(static_cast<int>(std::log10(bound)));
}

class ComplexSplitCorpus : public ::testing::TestWithParam<std::tuple<Family, double>> {};

TEST_P(ComplexSplitCorpus, BlockedMakesTheUnblockedDecisions) {
    const Family& family = std::get<0>(GetParam());
    const double bound = std::get<1>(GetParam());
    std::mt19937 rng(11);
    const Schur f = schur_of(family.make(rng));
    const Split plain = split(split_unblocked, f, bound);
    const Split blocked = split(split_blocked, f, bound);
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(blocked.status, 0);

    ASSERT_EQ(joined(blocked.sizes), joined(plain.sizes));
    EXPECT_TRUE(same_bits(blocked.w, plain.w));
    for (const Split* r : {&plain, &blocked}) {
        EXPECT_TRUE(zero_outside_blocks(r->B, r->sizes));
        EXPECT_TRUE(triangular_blocks(r->B, r->sizes));
    }
    if (bound != bound) {
        // A NaN bound bounds nothing, exactly as Inf.
        const Split unbounded = split(split_blocked, f, kInf);
        EXPECT_TRUE(same_bits(blocked.T.a, unbounded.T.a) && same_bits(blocked.B.a, unbounded.B.a));
    }
    if (!all_finite(plain.T) || !all_finite(plain.B)) {
        // The split needed a transformation beyond the doubles (unbounded):
        // the blocked one may not be finite either; the module refuses both.
        return;
    }
    ASSERT_TRUE(all_finite(blocked.T) && all_finite(blocked.B));
    expect_schur_eigenvalues(f, blocked);

    const double plain_residual = similarity_residual(f.A, plain.T, plain.B);
    const double residual = similarity_residual(f.A, blocked.T, blocked.B);
    // Where the unblocked residual is above the threshold (an unbounded
    // split of condition near 1/eps), the reduction is only as good as that
    // residual, and the blocked one is judged against it.
    const double allowed = std::max(kResidualThreshold, 4 * plain_residual);
    EXPECT_LT(residual, allowed) << "the unblocked residual " << plain_residual;
    EXPECT_LT(column_norm_deviation(blocked.T), 4 * f.A.rows * DBL_EPSILON);
    const double ratio = condition(blocked.T) / condition(plain.T);
    EXPECT_TRUE(ratio > 0.1 && ratio < 10) << "cond(T) " << condition(blocked.T) << ", unblocked "
                                           << condition(plain.T);
    RecordProperty("residual", std::to_string(residual));
    RecordProperty("unblocked_residual", std::to_string(plain_residual));
}

INSTANTIATE_TEST_SUITE_P(
    Families, ComplexSplitCorpus,
    ::testing::Combine(::testing::ValuesIn(families()), ::testing::ValuesIn(bounds())),
    [](const ::testing::TestParamInfo<std::tuple<Family, double>>& param) {
        return std::get<0>(param.param).name + "_Bound" + bound_name(std::get<1>(param.param));
    });

// ---- Decisions with a known answer --------------------------------------------------

// [a 1; 0 a + 2^-10]: the one entry of P is 1/2^-10 = 2^10 exactly, so the
// two eigenvalues split when sqrt(bound) >= 2^10, at bound 2^20 and above,
// and stay in one block below; the column of T that splits off is
// (2^10, 1) scaled to unit norm.
CMat two_close_eigenvalues() {
    const cplx a(1.0, 2.0);
    CMat s(2, 2);
    s(0, 0) = a;
    s(0, 1) = 1.0;
    s(1, 1) = a + std::ldexp(1.0, -10);
    return s;
}

TEST(ComplexSplitDecisions, TheBoundLimitsEachStepThroughItsSquareRoot) {
    const CMat s = two_close_eigenvalues();
    const Schur f{s, s, identity<cplx>(2), {s(0, 0), s(1, 1)}};
    const double at = std::ldexp(1.0, 20);
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(choice == split_blocked ? "blocked" : "unblocked");
        EXPECT_EQ(split(choice, f, 1e3).sizes, std::vector<int>{2});
        EXPECT_EQ(split(choice, f, std::nextafter(at, 0.0)).sizes, std::vector<int>{2});
        const Split two = split(choice, f, at);
        ASSERT_EQ(two.sizes, (std::vector<int>{1, 1}));
        const double norm = std::hypot(1024.0, 1.0);
        EXPECT_NEAR(two.T(0, 1).real(), 1024.0 / norm, 2 * DBL_EPSILON);
        EXPECT_NEAR(two.T(1, 1).real(), 1.0 / norm, 2 * DBL_EPSILON);
        EXPECT_EQ(two.T(0, 0), cplx(1.0));
        EXPECT_EQ(two.T(1, 0), cplx(0.0));
        EXPECT_EQ(two.B(0, 1), cplx(0.0));
        EXPECT_EQ(two.B(1, 0), cplx(0.0));
    }
}

// A block that fails takes in the eigenvalue closest to its own, moved next
// to it: with eigenvalues 0, 5, 9, 5.1 and a coupling of 10 between 5 and
// 5.1 (the entry 10/0.1 = 100 exceeds PMAX = 10), the block at 5 takes 5.1
// from the end, not its neighbour 9.
TEST(ComplexSplitDecisions, AFailedBlockTakesItsClosestNeighbour) {
    Schur f{CMat(4, 4), CMat(4, 4), identity<cplx>(4), {0.0, 5.0, 9.0, cplx(5.1)}};
    for (int i = 0; i < 4; ++i) f.S(i, i) = f.w[static_cast<std::size_t>(i)];
    f.S(1, 3) = 10.0;
    f.A = f.S;
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(choice == split_blocked ? "blocked" : "unblocked");
        const Split r = split(choice, f, 100.0);
        EXPECT_EQ(r.sizes, (std::vector<int>{1, 2, 1}));
        EXPECT_EQ(r.w, (std::vector<cplx>{0.0, 5.0, 5.1, 9.0}));
        EXPECT_TRUE(zero_outside_blocks(r.B, r.sizes));
        EXPECT_LT(similarity_residual(f.A, r.T, r.B), kResidualThreshold);
    }
}

// ---- The division -------------------------------------------------------------------

// The blocked split divides with DLADIV's arithmetic written out; it must
// give DLADIV's quotient bit for bit on operands of every scale: ordinary
// values, small integers (ties between |c| and |d|), zeros, powers of two,
// values near the overflow threshold and subnormals, which take DLADIV's
// scaling branches, and infinities.
TEST(ComplexSplitDivision, SameBitsAsDladiv) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> small(-3, 3), exponent(-1074, 1023), kind(0, 6);
    auto operand = [&] {
        switch (kind(rng)) {
            case 0: return u(rng);
            case 1: return static_cast<double>(small(rng));
            case 2: return std::ldexp(u(rng), exponent(rng));
            case 3: return std::ldexp(1.0, exponent(rng));
            case 4: return u(rng) * DBL_MAX;
            case 5: return u(rng) * DBL_MIN;
            default: return u(rng) < -0.9 ? -kInf : 0.0;
        }
    };
    int mismatches = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        const double a = operand(), b = operand(), c = operand(), d = operand();
        double p = 0, q = 0, ref_p = 0, ref_q = 0;
        dladiv_(&a, &b, &c, &d, &ref_p, &ref_q);
        velmar::complex_division(a, b, c, d, &p, &q);
        const bool same = std::memcmp(&p, &ref_p, sizeof p) == 0 && std::memcmp(&q, &ref_q, sizeof q) == 0;
        if (!same && ++mismatches <= 5) {
            ADD_FAILURE() << "(" << a << " + " << b << "i) / (" << c << " + " << d << "i): " << p << ", " << q
                          << " against " << ref_p << ", " << ref_q;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// ---- The crossover and the arguments ------------------------------------------------

// Below the crossover the choice by size is the unblocked split itself, bit
// for bit; from it on the blocked one.
TEST(ComplexSplitChoice, UnblockedBelowTheCrossoverBitForBit) {
    const int below = velmar::kBlockedComplexSplitMinOrder - 1;
    EXPECT_EQ(velmar::resolve_complex_split_choice(split_by_size, below), split_unblocked);
    EXPECT_EQ(velmar::resolve_complex_split_choice(split_by_size, below + 1), split_blocked);
    EXPECT_EQ(velmar::resolve_complex_split_choice(split_unblocked, 5000), split_unblocked);
    EXPECT_EQ(velmar::resolve_complex_split_choice(split_blocked, 2), split_blocked);

    std::mt19937 rng(5);
    const Schur f = schur_of(random_complex(below, below, rng));
    const Split by_size = split(split_by_size, f, kDefaultBound);
    const Split plain = split(split_unblocked, f, kDefaultBound);
    EXPECT_TRUE(same_bits(by_size.T.a, plain.T.a) && same_bits(by_size.B.a, plain.B.a));
    EXPECT_EQ(by_size.sizes, plain.sizes);
}

// The smallest orders, where a panel has one block or none.
TEST(ComplexSplitChoice, SmallestOrdersAgree) {
    std::mt19937 rng(8);
    for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        for (int trial = 0; trial < 20; ++trial) {
            const Schur f = schur_of(random_complex(n, n, rng));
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
TEST(ComplexSplitChoice, InvalidArgumentsAreRefusedUntouched) {
    struct Refusal {
        const char* what;
        velmar::split_choice choice;
        int n, lda, ldx;
        double pmax;
        std::size_t work;
        int status;
    };
    const std::size_t enough = velmar::complex_split_workspace_size(split_blocked, 9);
    const Refusal refusals[] = {
        {"negative order", split_blocked, -1, 9, 9, 2.0, enough, -2},
        {"bound below one", split_unblocked, 9, 9, 9, 0.5, enough, -3},
        {"bound below one, blocked", split_blocked, 9, 9, 9, 0.5, enough, -3},
        {"short A", split_unblocked, 9, 8, 9, 2.0, enough, -5},
        {"short X", split_blocked, 9, 9, 8, 2.0, enough, -7},
        {"short workspace", split_blocked, 9, 9, 9, 2.0, enough - 1, -12},
        {"short workspace by size", split_by_size, 9, 9, 9, 2.0, enough - 1, -12},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<double> a(162, 1.0), x(162, 2.0), w(18, 3.0), work(enough, 5.0);
        std::vector<int> sizes(9, 6);
        int blocks = 7;
        EXPECT_EQ(velmar::split_complex_schur_form(r.choice, r.n, r.pmax, a.data(), r.lda, x.data(), r.ldx,
                                                   &blocks, sizes.data(), w.data(), work.data(), r.work),
                  r.status);
        EXPECT_EQ(blocks, 7);
        EXPECT_EQ(a, std::vector<double>(162, 1.0));
        EXPECT_EQ(x, std::vector<double>(162, 2.0));
        EXPECT_EQ(w, std::vector<double>(18, 3.0));
    }
    // The unblocked split needs no workspace at all.
    EXPECT_EQ(velmar::complex_split_workspace_size(split_unblocked, 1000), 0u);
}

// ---- Whole calls ------------------------------------------------------------------

refhost::Outcome automatic_call(const CMat& A, double bound) {
    auto host_A = to_host(A);
    auto host_bound = refhost::make_scalar(bound);
    return loaded_module().call(3, {host_A.get(), host_bound.get()});
}

// The module hands back exactly what zgees and the split give, below and
// above the crossover, holds nothing afterwards, and its peak stays within
// A's copy, T, B and n^2 for the split, in complex words.
TEST(ComplexSplitThroughModule, AutomaticCallsGiveTheSplitOfZgeesSchurForm) {
    std::mt19937 rng(12);
    for (int n : {velmar::kBlockedComplexSplitMinOrder - 1, velmar::kBlockedComplexSplitMinOrder + 34}) {
        SCOPED_TRACE(n);
        const CMat A = random_complex(n, n, rng);
        const refhost::Outcome out = automatic_call(A, 1e4);
        ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
        EXPECT_FALSE(out.leaked());
        EXPECT_TRUE(out.warnings.empty());

        const Split direct = split(split_by_size, schur_of(A), 1e4);
        const CMat T = complex_from_host(out.results[0].get());
        const CMat B = complex_from_host(out.results[1].get());
        EXPECT_TRUE(same_bits(T.a, direct.T.a) && same_bits(B.a, direct.B.a));
        EXPECT_EQ(as_sizes(column_from_host(out.results[2].get())), direct.sizes);
        EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
        EXPECT_LT(column_norm_deviation(T), 4 * n * DBL_EPSILON);
        const double square = static_cast<double>(n) * n * sizeof(cplx);
        EXPECT_LE(static_cast<double>(out.peak_bytes), 4 * square + 64.0 * n * sizeof(cplx));
    }
}

// A real matrix given as complex: the complex Schur form has no 2x2 blocks,
// so a conjugate pair that the real mode keeps in one 2x2 block splits into
// two 1x1 blocks with complex T and B.
TEST(ComplexSplitThroughModule, RealMatrixGivenAsComplexSplitsItsConjugatePair) {
    auto real_A = refhost::make_real(3, 3, {4, 0, 0, 1, 1, -2, 0, 2, 1});
    auto complex_A = refhost::make_complex(3, 3, {4, 0, 0, 1, 1, -2, 0, 2, 1}, std::vector<double>(9, 0.0));
    const refhost::Outcome real_out = loaded_module().call(3, {real_A.get()});
    const refhost::Outcome complex_out = loaded_module().call(3, {complex_A.get()});
    ASSERT_FALSE(real_out.failed || complex_out.failed);
    EXPECT_EQ(column_from_host(real_out.results[2].get()), (std::vector<double>{1, 2}));
    EXPECT_EQ(column_from_host(complex_out.results[2].get()), (std::vector<double>{1, 1, 1}));
    const CMat B = complex_from_host(complex_out.results[1].get());
    EXPECT_TRUE(complex_out.results[0]->complex_flag && complex_out.results[1]->complex_flag);
    EXPECT_TRUE(zero_outside_blocks(B, {1, 1, 1}));
    std::vector<cplx> eigenvalues = {B(1, 1), B(2, 2)};
    std::sort(eigenvalues.begin(), eigenvalues.end(), [](const cplx& x, const cplx& y) { return x.imag() < y.imag(); });
    EXPECT_LT(std::abs(eigenvalues[0] - cplx(1, -2)), 100 * DBL_EPSILON);
    EXPECT_LT(std::abs(eigenvalues[1] - cplx(1, 2)), 100 * DBL_EPSILON);
    EXPECT_LT(similarity_residual(complex_from_host(complex_A.get()), complex_from_host(complex_out.results[0].get()), B),
              kResidualThreshold);
}

// The bound of the call reaches the split as its square root.
TEST(ComplexSplitThroughModule, TheCallsBoundIsTheSquareOfTheLimitOnEachStep) {
    const CMat s = two_close_eigenvalues();
    const double at = std::ldexp(1.0, 20);
    const refhost::Outcome split_off = automatic_call(s, at);
    const refhost::Outcome kept = automatic_call(s, std::nextafter(at, 0.0));
    ASSERT_FALSE(split_off.failed || kept.failed);
    EXPECT_EQ(column_from_host(split_off.results[2].get()), (std::vector<double>{1, 1}));
    EXPECT_EQ(column_from_host(kept.results[2].get()), (std::vector<double>{2}));
    const CMat T = complex_from_host(split_off.results[0].get());
    EXPECT_NEAR(std::abs(T(0, 1)), 1024.0 / std::hypot(1024.0, 1.0), 4 * DBL_EPSILON);
}

// Under an Inf bound every split is taken, and T can be beyond the doubles
// even though every entry of every step is finite: with eigenvalues 0, 1
// and 1 + 2^-40 and couplings 2^940 (0 to 1), 2^990 (0 to 1 + 2^-40) and
// 2^50 (1 to 1 + 2^-40), the first row of P is 2^940 and 0, the second
// 2^90, and T's third column holds their product 2^1030. (The divisors stay
// above MB03RW's perturbation limit, eps times the largest modulus of the
// trailing part.) Both implementations give infinities there; the call,
// which works on A scaled by 2^-531, refuses them with the overflow error.
// The default bound keeps the three eigenvalues in one block.
TEST(ComplexSplitThroughModule, TransformationBeyondTheDoublesIsRefused) {
    const int n = velmar::kBlockedComplexSplitMinOrder + 4;
    CMat A(n, n);
    for (int k = 3; k < n; ++k) A(k, k) = cplx(k, 1.0);
    A(1, 1) = 1.0;
    A(2, 2) = 1.0 + std::ldexp(1.0, -40);
    A(0, 1) = std::ldexp(1.0, 940);
    A(0, 2) = std::ldexp(1.0, 990);
    A(1, 2) = std::ldexp(1.0, 50);
    Schur f{A, A, identity<cplx>(n), {}};
    for (int i = 0; i < n; ++i) f.w.push_back(A(i, i));
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        EXPECT_FALSE(all_finite(split(choice, f, kInf).T)) << (choice == split_blocked ? "blocked" : "unblocked");
    }

    const refhost::Outcome out = automatic_call(A, kInf);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
    EXPECT_EQ(out.error_message, "Transformation overflowed while decoupling the blocks.");

    const refhost::Outcome fine = automatic_call(A, kDefaultBound);
    ASSERT_FALSE(fine.failed) << fine.error_identifier << ": " << fine.error_message;
    EXPECT_FALSE(fine.leaked());
    const CMat T = complex_from_host(fine.results[0].get());
    const CMat B = complex_from_host(fine.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(fine.results[2].get()));
    EXPECT_TRUE(all_finite(T) && all_finite(B));
    EXPECT_EQ(sizes.front(), 3);
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
}

}  // namespace
