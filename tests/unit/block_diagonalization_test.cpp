// Numerical properties of both modes on a corpus of matrices, through the
// loaded module: B is exactly zero outside the reported blocks, the block
// orders add up to n, and the scaled residual ||A*T - T*B||_1 /
// (n*||A||_1*||T||_1*eps) stays below the threshold. In the prescribed mode
// B keeps A's diagonal blocks exactly and T has identity diagonal blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "blockdiag/modes.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using namespace testing_support;
using refhost::Outcome;

int sum_of(const std::vector<int>& sizes) {
    int total = 0;
    for (int s : sizes) total += s;
    return total;
}

// ---- Automatic mode ------------------------------------------------------------

struct AutomaticCase {
    std::string name;
    std::function<RMat(std::mt19937&)> make;
};

// Names the case in test listings.
void PrintTo(const AutomaticCase& c, std::ostream* os) { *os << c.name; }

class AutomaticCorpus : public ::testing::TestWithParam<AutomaticCase> {};

TEST_P(AutomaticCorpus, BlockDiagonalWithinTheResidualThreshold) {
    std::mt19937 rng(2024);
    const RMat A = GetParam().make(rng);
    auto host_A = to_host(A);
    Outcome out = loaded_module().call(3, {host_A.get()});
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    EXPECT_TRUE(out.warnings.empty());

    const RMat T = real_from_host(out.results[0].get());
    const RMat B = real_from_host(out.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    EXPECT_EQ(sum_of(sizes), A.rows);
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_EQ(transformation_defect(T, true), "");
}

std::vector<AutomaticCase> automatic_cases() {
    std::vector<AutomaticCase> cases;
    for (int n : {1, 2, 3, 4, 5, 7, 10, 16, 31, 50, 100, 200}) {
        cases.push_back({"Random" + std::to_string(n), [n](std::mt19937& rng) { return random_real(n, n, rng); }});
    }
    cases.push_back({"RepeatedEigenvalues", [](std::mt19937& rng) {
                         return orthogonal_similarity(diagonal_matrix({1, 1, 2, 2, 2, 3}), rng);
                     }});
    cases.push_back({"ClusterOneEMinusEightApart", [](std::mt19937& rng) {
                         return orthogonal_similarity(diagonal_matrix({1, 1 + 1e-8, 1 + 2e-8, 5, 6, -3}), rng);
                     }});
    cases.push_back({"DefectiveJordanBlock", [](std::mt19937& rng) {
                         return orthogonal_similarity(block_diagonal({jordan(5, 2.0), jordan(2, -1.0)}), rng);
                     }});
    cases.push_back({"PlainJordanBlock", [](std::mt19937&) { return jordan(8, 0.5); }});
    cases.push_back({"ComplexConjugatePairs", [](std::mt19937& rng) {
                         return orthogonal_similarity(
                             block_diagonal({rotation_block(1, 2), rotation_block(-1, 0.5), diagonal_matrix({3}),
                                             rotation_block(1, 2.0001)}),
                             rng);
                     }});
    cases.push_back({"Graded", [](std::mt19937& rng) {
                         RMat a = random_real(12, 12, rng);
                         for (int j = 0; j < 12; ++j)
                             for (int i = 0; i < 12; ++i) a(i, j) *= std::ldexp(1.0, -3 * (i + j));
                         return a;
                     }});
    cases.push_back({"AlreadyBlockDiagonal", [](std::mt19937& rng) {
                         return block_diagonal({random_real(2, 2, rng), diagonal_matrix({4}), random_real(3, 3, rng)});
                     }});
    cases.push_back({"Zero", [](std::mt19937&) { return RMat(5, 5); }});
    cases.push_back({"Identity", [](std::mt19937&) { return identity<double>(6); }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, AutomaticCorpus, ::testing::ValuesIn(automatic_cases()),
                         [](const ::testing::TestParamInfo<AutomaticCase>& param) { return param.param.name; });

TEST(AutomaticMode, DistinctWellSeparatedEigenvaluesSplitIntoSmallBlocks) {
    std::mt19937 rng(11);
    const RMat A = orthogonal_similarity(
        block_diagonal({diagonal_matrix({1}), rotation_block(4, 1), diagonal_matrix({-6, 9})}), rng);
    auto host_A = to_host(A);
    Outcome out = loaded_module().call(3, {host_A.get()});
    ASSERT_FALSE(out.failed);
    std::vector<int> sizes = as_sizes(column_from_host(out.results[2].get()));
    EXPECT_EQ(sizes.size(), 4u);
    int twos = 0;
    for (int s : sizes) twos += s == 2;
    EXPECT_EQ(twos, 1);
}

// ---- Prescribed mode -----------------------------------------------------------

// The real Schur form of a random matrix, via dgees: quasi upper triangular
// with 2x2 blocks for complex pairs.
RMat real_schur_form(int n, std::mt19937& rng) {
    RMat a = random_real(n, n, rng);
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n)),
        work(static_cast<std::size_t>(34 * n + 64));
    int sdim = 0, info = 0, lwork = static_cast<int>(work.size()), ld = n > 0 ? n : 1;
    double unused = 0;
    LAPACK_dgees("N", "N", nullptr, &n, a.a.data(), &ld, &sdim, wr.data(), wi.data(), &unused, &ld,
                 work.data(), &lwork, nullptr, &info);
    EXPECT_EQ(info, 0);
    return a;
}

// Block orders that never cut a 2x2 diagonal block of a quasi-triangular A:
// cuts are placed at random admissible positions.
std::vector<int> admissible_partition(const RMat& a, std::mt19937& rng) {
    std::vector<int> sizes;
    int start = 0;
    std::uniform_int_distribution<int> length(1, 4);
    while (start < a.rows) {
        int end = std::min(a.rows, start + length(rng));
        while (end < a.rows && a(end, end - 1) != 0.0) ++end;
        sizes.push_back(end - start);
        start = end;
    }
    return sizes;
}

template <typename T>
void check_prescribed(const Mat<T>& A, const std::vector<int>& sizes, const Outcome& out) {
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    Mat<T> Tm, B;
    if constexpr (std::is_same_v<T, double>) {
        Tm = real_from_host(out.results[0].get());
        B = real_from_host(out.results[1].get());
    } else {
        ASSERT_NE(out.results[0]->imag_data, nullptr);
        ASSERT_NE(out.results[1]->imag_data, nullptr);
        Tm = complex_from_host(out.results[0].get());
        B = complex_from_host(out.results[1].get());
    }
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    int at = 0;
    bool blocks_kept = true, identity_blocks = true, zero_below = true;
    for (int s : sizes) {
        for (int j = at; j < at + s; ++j) {
            for (int i = at; i < at + s; ++i) {
                blocks_kept = blocks_kept && B(i, j) == A(i, j);
                identity_blocks = identity_blocks && Tm(i, j) == (i == j ? T(1) : T(0));
            }
            for (int i = at + s; i < A.rows; ++i) zero_below = zero_below && Tm(i, j) == T(0);
        }
        at += s;
    }
    EXPECT_TRUE(blocks_kept) << "B's diagonal blocks differ from A's";
    EXPECT_TRUE(identity_blocks) << "T's diagonal blocks are not the identity";
    EXPECT_TRUE(zero_below) << "T is not block upper triangular";
    EXPECT_LT(similarity_residual(A, Tm, B), kResidualThreshold);
    EXPECT_EQ(transformation_defect(Tm, false), "");
    EXPECT_EQ(column_from_host(out.results[2].get()).size(), sizes.size());
}

refhost::ArrayPtr size_list(const std::vector<int>& sizes) {
    std::vector<double> values(sizes.begin(), sizes.end());
    return refhost::make_real(static_cast<std::int32_t>(values.size()), 1, values);
}

class PrescribedCorpus : public ::testing::TestWithParam<int> {};

TEST_P(PrescribedCorpus, RealQuasiTriangular) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(100 + n));
    const RMat A = real_schur_form(n, rng);
    const std::vector<int> sizes = admissible_partition(A, rng);
    auto host_A = to_host(A);
    auto empty = refhost::make_real(0, 0);
    auto list = size_list(sizes);
    Outcome out = loaded_module().call(3, {host_A.get(), empty.get(), list.get()});
    check_prescribed(A, sizes, out);
    EXPECT_TRUE(out.warnings.empty());
}

TEST_P(PrescribedCorpus, ComplexUpperTriangular) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(200 + n));
    CMat A = random_complex(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i) A(i, j) = 0.0;
    std::vector<int> sizes;
    std::uniform_int_distribution<int> length(1, 5);
    for (int left = n; left > 0;) {
        const int s = std::min(left, length(rng));
        sizes.push_back(s);
        left -= s;
    }
    auto host_A = to_host(A);
    auto empty = refhost::make_real(0, 0);
    auto list = size_list(sizes);
    Outcome out = loaded_module().call(3, {host_A.get(), empty.get(), list.get()});
    check_prescribed(A, sizes, out);
}

INSTANTIATE_TEST_SUITE_P(Orders, PrescribedCorpus, ::testing::Values(1, 2, 3, 6, 13, 40, 120));

// Each block size is compared with the order not yet assigned to a block.
// Compared with n instead, {0, 2, 2} or {0, 1, 3} on a 3x3 A would pass
// the check, and the boundary test of the block that would start at row -1
// would read the entry seven before the start of the working matrix. A
// whole call cannot show that read (whatever the allocator left there
// decides), so the mode runs here on a working matrix with zeros before it,
// which would let the sweep go on to a solve of order -1
// (velmar:InvalidLibraryArgument from its XERBLA) instead of the refusal.
TEST(PrescribedMode, SizesAreComparedWithTheOrderNotYetAssigned) {
    const int n = 3;
    RMat A(n, n);
    A.a = {1, 0, 0, 2, 3, 0, 4, 5, 6};
    for (const std::vector<double>& sizes : {std::vector<double>{0, 2, 2}, std::vector<double>{0, 1, 3}}) {
        std::vector<double> guarded(2 * A.a.size(), 0.0);
        double* working = guarded.data() + A.a.size();
        std::copy(A.a.begin(), A.a.end(), working);
        RMat T = identity<double>(n);
        auto host_A = to_host(A);
        auto empty = refhost::make_real(0, 0);
        auto list = refhost::make_real(1, static_cast<std::int32_t>(sizes.size()), sizes);
        const hxArray* inputs[] = {host_A.get(), empty.get(), list.get()};
        const Outcome out = refhost::invoke([&](hxArray** results) {
            velmar::diagonalize_prescribed(3, inputs, 2, results, n, false, true, working, T.a.data());
        });
        EXPECT_TRUE(out.failed);
        EXPECT_EQ(out.error_identifier, "velmar:SizeMismatch");
        EXPECT_EQ(T.a, identity<double>(n).a);
    }
}

TEST(PrescribedMode, TwoBlocksOfAnUpperTriangularMatrix) {
    // Known answer: A = [1 2; 0 3] decoupled by X solving 1*x - x*3 = -2.
    auto A = refhost::make_real(2, 2, {1, 0, 2, 3});
    auto empty = refhost::make_real(0, 0);
    auto list = refhost::make_real(1, 2, {1, 1});
    Outcome out = loaded_module().call(3, {A.get(), empty.get(), list.get()});
    ASSERT_FALSE(out.failed);
    EXPECT_EQ(column_from_host(out.results[0].get()), (std::vector<double>{1, 0, 1, 1}));
    EXPECT_EQ(column_from_host(out.results[1].get()), (std::vector<double>{1, 0, 0, 3}));
}

}  // namespace
