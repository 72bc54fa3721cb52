// The prescribed mode's sweep run with each LAPACK routine forced: the
// unblocked dtrsyl/ztrsyl and the blocked dtrsyl3/ztrsyl3 must both give a
// similarity within the residual threshold, keep A's diagonal blocks and
// T's identity blocks exactly, and raise the same warnings. The blocks are
// larger than LAPACK's block size for these routines (48 real, 24 complex),
// so the blocked routine really works in blocks, and the real matrices have
// 2x2 diagonal blocks on both sides of its internal block boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "blockdiag/sylvester_solve.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using velmar::sylvester_blocked;
using velmar::sylvester_by_size;
using velmar::sylvester_choice;
using velmar::sylvester_unblocked;

enum Spectrum {
    kSeparated,  // block k's eigenvalues near 3k: well apart between blocks
    kShared,     // the last block repeats an eigenvalue of the leading part
};

struct SweepCase {
    const char* name;
    bool is_complex;
    std::vector<int> sizes;  // the first block's order first, as the caller lists it
    Spectrum spectrum;
    int expected_warnings;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.name; }

int order_of(const std::vector<int>& sizes) {
    int n = 0;
    for (int s : sizes) n += s;
    return n;
}

// Upper quasi-triangular in Schur canonical form (real data) or upper
// triangular (complex data), with the diagonal of block k near 3k.
template <typename T>
Mat<T> triangular_case(const SweepCase& c, std::mt19937& rng) {
    const int n = order_of(c.sizes);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Mat<T> a(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) {
            if constexpr (std::is_same_v<T, double>) {
                a(i, j) = u(rng);
            } else {
                a(i, j) = T(u(rng), u(rng));
            }
        }
    int start = 0;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
        const int end = start + c.sizes[k];
        for (int i = start; i < end; ++i) {
            const double centre = 3.0 * static_cast<double>(k) + 0.5 * u(rng);
            if constexpr (std::is_same_v<T, double>) {
                // Every third pair inside the block becomes a 2x2 block with
                // equal diagonal entries and off-diagonal entries of opposite
                // sign, so its eigenvalues are complex.
                if ((i - start) % 3 == 1 && i + 1 < end) {
                    a(i, i) = a(i + 1, i + 1) = centre;
                    a(i, i + 1) = 0.5 + std::abs(u(rng));
                    a(i + 1, i) = -(0.5 + std::abs(u(rng)));
                    ++i;
                    continue;
                }
                a(i, i) = centre;
            } else {
                a(i, i) = T(centre, 0.5 * u(rng));
            }
        }
        start = end;
    }
    if (c.spectrum == kShared) {
        // The last diagonal entry takes the first one's value: a common
        // eigenvalue of the last block and the leading part.
        a(n - 1, n - 1) = a(0, 0);
    }
    return a;
}

struct SweepResult {
    refhost::Outcome outcome;
    std::vector<double> working;
    std::vector<double> transformation;
};

// Runs the sweep as one host call on copies of A (working matrix) and the
// identity (transformation buffer), in the module's storage.
template <typename T>
SweepResult run_sweep(sylvester_choice choice, const SweepCase& c, const Mat<T>& a) {
    const int n = a.rows;
    const std::size_t width = std::is_same_v<T, double> ? 1 : 2;
    SweepResult r;
    r.working.assign(width * a.a.size(), 0.0);
    r.transformation.assign(width * a.a.size(), 0.0);
    std::copy_n(reinterpret_cast<const double*>(a.a.data()), r.working.size(),
                r.working.begin());
    for (int i = 0; i < n; ++i) r.transformation[width * static_cast<std::size_t>(i) * (n + 1)] = 1.0;
    const std::vector<double> sizes(c.sizes.begin(), c.sizes.end());
    r.outcome = refhost::invoke([&](hxArray**) {
        velmar::decouple_blocks(choice, sizes.data(), static_cast<std::int64_t>(sizes.size()), n,
                                c.is_complex, r.working.data(), r.transformation.data());
    });
    return r;
}

template <typename T>
Mat<T> as_matrix(const std::vector<double>& storage, int n) {
    Mat<T> m(n, n);
    std::copy_n(storage.data(), storage.size(), reinterpret_cast<double*>(m.a.data()));
    return m;
}

// The checks every sweep must pass, whichever routine solved it.
template <typename T>
void check_sweep(const SweepCase& c, const Mat<T>& a, const SweepResult& r) {
    ASSERT_FALSE(r.outcome.failed) << r.outcome.error_identifier << ": " << r.outcome.error_message;
    EXPECT_FALSE(r.outcome.leaked()) << "the blocked routine's workspace was not released";
    const int n = a.rows;
    const Mat<T> b = as_matrix<T>(r.working, n);
    const Mat<T> t = as_matrix<T>(r.transformation, n);
    EXPECT_TRUE(zero_outside_blocks(b, c.sizes));
    bool blocks_kept = true, identity_blocks = true;
    int at = 0;
    for (int s : c.sizes) {
        for (int j = at; j < at + s; ++j)
            for (int i = at; i < at + s; ++i) {
                blocks_kept = blocks_kept && b(i, j) == a(i, j);
                identity_blocks = identity_blocks && t(i, j) == (i == j ? T(1) : T(0));
            }
        at += s;
    }
    EXPECT_TRUE(blocks_kept) << "B's diagonal blocks differ from A's";
    EXPECT_TRUE(identity_blocks) << "T's diagonal blocks are not the identity";
    EXPECT_EQ(transformation_defect(t, false), "");
    if (c.spectrum == kSeparated) {
        EXPECT_LT(similarity_residual(a, t, b), kResidualThreshold);
    }
}

std::vector<std::string> warning_ids(const refhost::Outcome& outcome) {
    std::vector<std::string> ids;
    for (const refhost::Warning& w : outcome.warnings) ids.push_back(w.identifier);
    return ids;
}

class BothSylvesterRoutines : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        if (!velmar::blocked_sylvester_available()) {
            GTEST_SKIP() << "the loaded LAPACK has no dtrsyl3/ztrsyl3";
        }
    }

    template <typename T>
    void run_both() {
        const SweepCase& c = GetParam();
        std::mt19937 rng(static_cast<unsigned>(order_of(c.sizes)) * 7u + (c.is_complex ? 1u : 0u));
        const Mat<T> a = triangular_case<T>(c, rng);
        const SweepResult unblocked = run_sweep(sylvester_unblocked, c, a);
        const SweepResult blocked = run_sweep(sylvester_blocked, c, a);
        {
            SCOPED_TRACE("dtrsyl/ztrsyl");
            check_sweep(c, a, unblocked);
        }
        {
            SCOPED_TRACE("dtrsyl3/ztrsyl3");
            check_sweep(c, a, blocked);
        }
        EXPECT_EQ(warning_ids(unblocked.outcome), warning_ids(blocked.outcome));
        EXPECT_EQ(unblocked.outcome.warnings.size(),
                  static_cast<std::size_t>(c.expected_warnings));
        for (const refhost::Warning& w : blocked.outcome.warnings) {
            EXPECT_EQ(w.identifier, "velmar:InaccurateResult");
            EXPECT_EQ(w.message,
                      "Some blocks have common or very close eigenvalues. Results may be "
                      "inaccurate.");
        }
    }
};

TEST_P(BothSylvesterRoutines, SameEquationsSameOutcome) {
    if (GetParam().is_complex) {
        run_both<cplx>();
    } else {
        run_both<double>();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, BothSylvesterRoutines,
    ::testing::Values(
        SweepCase{"RealTwoBlocks", false, {130, 110}, kSeparated, 0},
        SweepCase{"RealUnequalBlocks", false, {70, 150, 65}, kSeparated, 0},
        SweepCase{"RealWideCoupling", false, {60, 200}, kSeparated, 0},
        SweepCase{"RealSharedEigenvalue", false, {100, 100}, kShared, 1},
        SweepCase{"ComplexTwoBlocks", true, {90, 70}, kSeparated, 0},
        SweepCase{"ComplexFourBlocks", true, {50, 40, 60, 30}, kSeparated, 0},
        SweepCase{"ComplexSharedEigenvalue", true, {64, 64}, kShared, 1}),
    [](const ::testing::TestParamInfo<SweepCase>& param) { return std::string(param.param.name); });

// The automatic choice follows the crossover (the smaller order past the
// blocked routine's block size, the work M*N*(M+N) past the measured
// threshold) and never names a routine the loaded LAPACK lacks; forcing the
// unblocked routine always holds.
TEST(SylvesterChoice, CrossoverAndAvailability) {
    using velmar::resolve_sylvester_choice;
    const sylvester_choice blocked =
        velmar::blocked_sylvester_available() ? sylvester_blocked : sylvester_unblocked;
    struct Row {
        bool is_complex;
        int m, n;
        sylvester_choice expected;
    };
    const Row rows[] = {
        {false, 56, 56, blocked},                // past both thresholds
        {false, 49, 49, sylvester_unblocked},    // too little work
        {false, 1000, 49, blocked},              // thin but past the block size
        {false, 1000, 48, sylvester_unblocked},  // dtrsyl3 would not block
        {false, 48, 1000, sylvester_unblocked},
        {true, 128, 128, blocked},
        {true, 64, 64, sylvester_unblocked},     // ztrsyl3 is slower here
        {true, 1000, 32, blocked},
        {true, 24, 1000, sylvester_unblocked},   // ztrsyl3 would not block
        {true, 0, 1000, sylvester_unblocked},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(resolve_sylvester_choice(sylvester_by_size, row.is_complex, row.m, row.n),
                  row.expected)
            << (row.is_complex ? "complex " : "real ") << row.m << "x" << row.n;
        EXPECT_EQ(resolve_sylvester_choice(sylvester_unblocked, row.is_complex, row.m, row.n),
                  sylvester_unblocked);
        EXPECT_EQ(resolve_sylvester_choice(sylvester_blocked, row.is_complex, row.m, row.n),
                  blocked);
    }
}

// A complex list whose processed sizes add up to n ends with a solve that
// has no rows above its block (M = 0); the blocked routine must take it as
// the unblocked one does, changing nothing.
TEST(SylvesterChoice, BlockedRoutineTakesAnEmptyLeadingPart) {
    if (!velmar::blocked_sylvester_available()) GTEST_SKIP() << "no dtrsyl3/ztrsyl3";
    const SweepCase c{"ComplexFullList", true, {0, 60, 60}, kSeparated, 0};
    std::mt19937 rng(5);
    const CMat a = triangular_case<cplx>(c, rng);
    const SweepResult blocked = run_sweep(sylvester_blocked, c, a);
    ASSERT_FALSE(blocked.outcome.failed) << blocked.outcome.error_message;
    const SweepResult unblocked = run_sweep(sylvester_unblocked, c, a);
    check_sweep(SweepCase{"", true, {60, 60}, kSeparated, 0}, a, blocked);
    EXPECT_TRUE(blocked.outcome.warnings.empty());
    EXPECT_TRUE(unblocked.outcome.warnings.empty());
}

}  // namespace
