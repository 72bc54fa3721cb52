// The command's analysis of a block diagonalization: the probe signs every
// host shares, the projector norms against inv(T) formed explicitly, block
// eigenvalues in closed form, orders as exact permutations, the ordered
// Schur forms; and the new options of the command run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "cli/analysis.h"
#include "cli/figures.h"
#include "tests/cli/command_fixture.h"
#include "tests/support/numeric_checks.h"

namespace {

using cli_testing::Command;
using cli_testing::Outcome;
using testing_support::kResidualThreshold;
using testing_support::RMat;
using velmar_cli::cplx;
using velmar_cli::Dense;

Dense real_matrix(int n, std::vector<double> column_major) {
    Dense d(n, n, false);
    d.re = std::move(column_major);
    return d;
}

// A random-looking but fixed n-by-n matrix.
Dense fixed_matrix(int n, unsigned seed) {
    Dense d(n, n, false);
    unsigned x = seed;
    for (double& v : d.re) {
        x = x * 1103515245u + 12345u;
        v = static_cast<double>((x >> 8) % 2001) / 1000.0 - 1.0;
    }
    return d;
}

// inv(T) by Gauss-Jordan elimination with partial pivoting, for checks.
std::vector<double> inverse(const Dense& T) {
    const int n = T.rows;
    std::vector<double> a = T.re, inv(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[i + i * n] = 1.0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i) {
            if (std::abs(a[i + k * n]) > std::abs(a[p + k * n])) p = i;
        }
        for (int j = 0; j < n; ++j) {
            std::swap(a[k + j * n], a[p + j * n]);
            std::swap(inv[k + j * n], inv[p + j * n]);
        }
        const double d = a[k + k * n];
        for (int j = 0; j < n; ++j) {
            a[k + j * n] /= d;
            inv[k + j * n] /= d;
        }
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i + k * n];
            for (int j = 0; j < n; ++j) {
                a[i + j * n] -= f * a[k + j * n];
                inv[i + j * n] -= f * inv[k + j * n];
            }
        }
    }
    return inv;
}

// ||T(:,k) * inv(T)(k,:)||_2 for each block, by power iteration on P^T P.
std::vector<double> exact_projector_norms(const Dense& T, const std::vector<int>& partition) {
    const int n = T.rows;
    const std::vector<double> inv = inverse(T);
    std::vector<double> norms;
    int start = 0;
    for (int r : partition) {
        std::vector<double> P(static_cast<std::size_t>(n) * n, 0.0);
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                for (int l = start; l < start + r; ++l) P[i + j * n] += T.re[i + l * n] * inv[l + j * n];
            }
        }
        std::vector<double> v(static_cast<std::size_t>(n), 1.0), w(static_cast<std::size_t>(n));
        double sigma = 0.0;
        for (int it = 0; it < 500; ++it) {
            std::fill(w.begin(), w.end(), 0.0);
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) w[i] += P[i + j * n] * v[j];
            }
            std::fill(v.begin(), v.end(), 0.0);
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) v[j] += P[i + j * n] * w[i];
            }
            const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
            sigma = std::sqrt(norm);
            for (double& x : v) x /= norm;
        }
        norms.push_back(sigma);
        start += r;
    }
    return norms;
}

// ---- The probe signs and the projector norms -----------------------------------------------

TEST(ProbeSigns, AreTheOnesEveryHostUses) {
    const std::vector<double> g = velmar_cli::probe_signs(100);
    ASSERT_EQ(g.size(), 6400u);
    std::string first_row;
    for (int j = 0; j < 64; ++j) first_row += g[0 + 100 * j] > 0 ? '1' : '0';
    EXPECT_EQ(first_row, "0010000010001000100101110000010101110111111100010101111110111001");
    EXPECT_EQ(std::accumulate(g.begin(), g.end(), 0.0), 102.0);
}

TEST(Conditioning, MatchesTheEstimateAndTheInverse) {
    // T = [1 2; 0 1]: the figures of every host for this T.
    const Dense small = real_matrix(2, {1, 0, 2, 1});
    const velmar_cli::Conditioning c = velmar_cli::conditioning(small.view(), {1, 1});
    EXPECT_DOUBLE_EQ(c.condition, 9.0);
    EXPECT_DOUBLE_EQ(c.projector_norms[0], 3 / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(c.projector_norms[1], std::sqrt(5.0));

    // A fixed 40x40 T in blocks of 1, 2 and 3 (estimated) and 12 (exact).
    const Dense T = fixed_matrix(40, 7);
    const std::vector<int> partition{1, 2, 3, 1, 12, 2, 1, 8, 10};
    const velmar_cli::Conditioning d = velmar_cli::conditioning(T.view(), partition);
    EXPECT_EQ(d.condition, velmar_cli::condition_estimate(T.view()));
    const std::vector<double> exact = exact_projector_norms(T, partition);
    for (std::size_t k = 0; k < partition.size(); ++k) {
        const double ratio = d.projector_norms[k] / exact[k];
        if (partition[k] > velmar_cli::kEstimatedUpTo) {
            EXPECT_NEAR(ratio, 1.0, 1e-8) << "block " << k;
        } else {
            EXPECT_GT(ratio, 0.5) << "block " << k;
            EXPECT_LT(ratio, 2.0) << "block " << k;
        }
    }

    const Dense singular = real_matrix(2, {1, 1, 1, 1});
    const velmar_cli::Conditioning s = velmar_cli::conditioning(singular.view(), {1, 1});
    EXPECT_TRUE(std::isinf(s.condition));
    EXPECT_TRUE(std::isinf(s.projector_norms[0]) && std::isinf(s.projector_norms[1]));
}

TEST(Conditioning, ComplexT) {
    Dense T(3, 3, true);
    T.re = {1, 0, 0, 1, 1, 0, 0, 2, 1};
    T.im = {0, 0, 0, 1, 0, 0, 0, -1, 0};
    const velmar_cli::Conditioning c = velmar_cli::conditioning(T.view(), {1, 2});
    EXPECT_NEAR(c.condition, velmar_cli::condition_estimate(T.view()), 0.0);
    EXPECT_GE(c.projector_norms[0], 1.0);
    EXPECT_TRUE(std::isfinite(c.projector_norms[1]));
}

// ---- Block eigenvalues --------------------------------------------------------------------

TEST(BlockEigenvalues, ClosedFormForTheDiagonalPieces) {
    // A quasi-triangular 5x5 block: pairs 1 +- sqrt(6)i and -1 +- sqrt(8)i, and 2.
    const Dense M = real_matrix(5, {1, -3, 0, 0, 0, 2, 1, 0, 0, 0, 3, 6, 2, 0, 0,
                                    4, 7, 9, -1, -2, 5, 8, 1, 4, -1});
    const std::vector<cplx> w = velmar_cli::block_eigenvalues(M.view(), 0, 5);
    EXPECT_EQ(w[2], cplx(2, 0));
    EXPECT_NEAR(std::abs(w[0] - cplx(1, std::sqrt(6.0))), 0.0, 1e-15);
    EXPECT_EQ(w[1], std::conj(w[0]));
    EXPECT_NEAR(std::abs(w[3] - cplx(-1, std::sqrt(8.0))), 0.0, 1e-15);
    // A real pair without cancellation, the one on the side of a - d first.
    const auto pair = velmar_cli::pair_eigenvalues(1e8, 1, 1, 1e8 + 1e-8, true);
    EXPECT_NEAR(pair.first.real(), 1e8 - 1 + 5e-9, 2e-8);
    EXPECT_NEAR(pair.second.real(), 1e8 + 1 + 5e-9, 2e-8);
    // Entries near overflow.
    const auto huge = velmar_cli::pair_eigenvalues(1e300, 3e300, -2e300, 1e300, true);
    EXPECT_NEAR(huge.first.imag() / 1e300, std::sqrt(6.0), 1e-14);
}

// ---- Orders -----------------------------------------------------------------------------------

TEST(Order, IsAnExactPermutationOfTheBlocks) {
    Dense T = fixed_matrix(4, 3), B(4, 4, false);
    // Blocks: [3] (row 1), [1 2; -2 1] (rows 2-3), [-5] (row 4).
    B.re = {3, 0, 0, 0, 0, 1, -2, 0, 0, 2, 1, 0, 0, 0, 0, -5};
    const Dense T0 = T, B0 = B;
    std::vector<int> partition{1, 2, 1};
    std::vector<std::vector<cplx>> values;
    int start = 0;
    for (int r : partition) {
        values.push_back(velmar_cli::block_eigenvalues(B.view(), start, r));
        start += r;
    }
    const std::vector<int> order = velmar_cli::block_order(values, velmar_cli::OrderKey::real_part, false);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(velmar_cli::block_order(values, velmar_cli::OrderKey::modulus, true),
              (std::vector<int>{2, 0, 1}));
    velmar_cli::permute_blocks(T, B, partition, order);
    EXPECT_EQ(partition, (std::vector<int>{1, 2, 1}));
    const int index[4] = {3, 1, 2, 0};
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(T.re[i + 4 * j], T0.re[i + 4 * index[j]]);
            EXPECT_EQ(B.re[i + 4 * j], B0.re[index[i] + 4 * index[j]]);
        }
    }
}

// ---- Ordered Schur forms -------------------------------------------------------------------

TEST(SchurForm, PutsTheRegionFirst) {
    const Dense A = fixed_matrix(9, 11);
    const std::vector<cplx> all =
        velmar_cli::block_eigenvalues(velmar_cli::schur_form(A.view(), velmar_cli::Region::none).S.view(), 0, 9);
    for (auto region : {velmar_cli::Region::left, velmar_cli::Region::right,
                        velmar_cli::Region::inside, velmar_cli::Region::outside}) {
        auto in = [region](cplx z) {
            return region == velmar_cli::Region::left ? z.real() < 0
                   : region == velmar_cli::Region::right ? z.real() > 0
                   : region == velmar_cli::Region::inside ? std::abs(z) < 1
                                                          : std::abs(z) > 1;
        };
        const int expected = static_cast<int>(std::count_if(all.begin(), all.end(), in));
        const velmar_cli::SchurForm f = velmar_cli::schur_form(A.view(), region);
        EXPECT_EQ(f.selected, expected);
        EXPECT_GT(expected, 0);
        EXPECT_LT(expected, 9);
        const std::vector<cplx> ordered = velmar_cli::block_eigenvalues(f.S.view(), 0, 9);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(in(ordered[static_cast<std::size_t>(k)]), k < expected) << "eigenvalue " << k;
        }
        // A = U S U^T.
        const Dense US = velmar_cli::multiply(f.U, f.S.view());
        double err = 0.0;
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 9; ++j) {
                double sum = 0.0;
                for (int l = 0; l < 9; ++l) sum += US.re[i + 9 * l] * f.U.re[j + 9 * l];
                err = std::max(err, std::abs(sum - A.re[i + 9 * j]));
            }
        }
        EXPECT_LT(err, 1e-13);
    }
    Dense boundary = real_matrix(2, {0, 0, 1, -1});
    EXPECT_TRUE(velmar_cli::schur_form(boundary.view(), velmar_cli::Region::left).on_boundary);
    EXPECT_EQ(velmar_cli::schur_form(boundary.view(), velmar_cli::Region::left).selected, 1);
}

// ---- The command's new options ----------------------------------------------------------

const char kModel[] = "0 1 0\n-5 -2 1\n0 0 -3\n";

RMat real_of(const velmar_cli::ParsedMatrix& p) {
    RMat m(p.rows, p.cols);
    m.a = p.re;
    return m;
}

TEST_F(Command, OrderedBlocksKeepTheResidual) {
    const Outcome r = run({"--order", "real,descend", "--output", results()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Order: blocks sorted by the largest real part of their eigenvalues, "
                         "descending"), std::string::npos) << r.out;
    const RMat T = real_of(read_result("T.mtx"));
    const RMat B = real_of(read_result("B.mtx"));
    std::vector<int> sizes;
    for (double s : read_result("blocks.mtx").re) sizes.push_back(static_cast<int>(s));
    EXPECT_EQ(sizes, (std::vector<int>{1, 2, 2, 1}));
    // The built-in example, as the help describes it.
    const double rows[6][6] = {{-5, -1, 9, 5, -5, -6}, {-9, 3, 9, 5, -5, -6}, {-4, -3, 8, 7, -5, -6},
                               {-5, 0, 5, 8, -5, -6},  {-2, -2, 2, 7, -3, -5}, {-5, 0, 5, 6, -5, -4}};
    RMat A(6, 6);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) A(i, j) = rows[i][j];
    }
    EXPECT_LT(testing_support::similarity_residual(A, T, B), kResidualThreshold);
    EXPECT_TRUE(testing_support::zero_outside_blocks(B, sizes));
    EXPECT_NEAR(B(0, 0), 4.0, 1e-13);
    EXPECT_NEAR(B(5, 5), -3.0, 1e-13);
}

TEST_F(Command, SeparationAndLimitAndModalCoordinates) {
    const std::string a = file("a.txt", kModel);
    const Outcome s = run({a, "--split-by-region", "left", "--summary"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("the first block holds 3 eigenvalues"), std::string::npos) << s.out;
    const Outcome right = run({a, "--split-by-region", "right", "--output", results()});
    ASSERT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(read_result("blocks.mtx").re, (std::vector<double>{0, 3}));

    const Outcome l = run({a, "--limit-condition", "10", "--modal-coordinates",
                           file("b.txt", "0\n0\n1\n") + "," + file("c.txt", "1 0 0\n") + "," +
                               file("d.txt", "0.5\n"),
                           "--output", results()});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Mode: automatic under the limit cond(T) <= 10: bound"), std::string::npos);
    const RMat T = real_of(read_result("T.mtx"));
    const RMat Bm = real_of(read_result("Bm.mtx"));
    const RMat Cm = real_of(read_result("Cm.mtx"));
    EXPECT_EQ(read_result("Dm.mtx").re, (std::vector<double>{0.5}));
    // T*Bm = B and Cm = C*T (C = e1', so Cm is T's first row).
    for (int i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (int l2 = 0; l2 < 3; ++l2) sum += T(i, l2) * Bm(l2, 0);
        EXPECT_NEAR(sum, i == 2 ? 1.0 : 0.0, 1e-14);
        EXPECT_EQ(Cm(0, i), T(0, i));
    }
}

TEST_F(Command, NewOptionErrors) {
    const std::string a = file("a.txt", kModel);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err_begins;
    } cases[] = {
        {{a, "--limit-condition", "0.5"}, 1, "velmar:InputArguments: The condition target must be at least 1"},
        {{a, "--limit-condition", "x"}, 2, "velmar:Usage: --limit-condition needs a number"},
        {{a, "--split-by-region", "stable"}, 2, "velmar:Usage: --split-by-region is left, right, inside or outside"},
        {{a, "--order", "size"}, 2, "velmar:Usage: --order is real or modulus"},
        {{a, "--bound", "10", "--split-by-region", "left"}, 2, "velmar:Usage: --bound, --blocks, --limit-condition"},
        {{a, "--modal-coordinates", "x.txt"}, 2, "velmar:Usage: --modal-coordinates needs the files of B and C"},
        {{a, "--modal-coordinates", file("b.txt", "1 2\n") + "," + file("c.txt", "1 0 0\n")}, 1,
         "velmar:SizeMismatch: B ('"},
        {{file("r.txt", "1 2 3\n"), "--split-by-region", "left"}, 1,
         "velmar:OutputArguments: A must be a square matrix of doubles"},
        {{a, "--plot", (dir_ / "missing" / "p.svg").string()}, 1, "velmar:OutputFile: cannot write"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.err_begins << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err_begins, 0), 0u) << r.err;
    }
    const Outcome boundary = run({file("z.txt", "0 1\n0 -1\n"), "--split-by-region", "left", "--summary"});
    EXPECT_EQ(boundary.status, 0);
    EXPECT_NE(boundary.err.find("warning: velmar:InaccurateResult: An eigenvalue lies on the boundary"),
              std::string::npos) << boundary.err;
}

const char kComplex[] = "-1+1i 2 0.5i\n0.5 2-1i 1\n0 1i -3+0.5i\n";

TEST_F(Command, ComplexSeparation) {
    const std::string c = file("c.txt", kComplex);
    const Outcome s = run({c, "--split-by-region", "left", "--output", results()});
    ASSERT_EQ(s.status, 0) << s.err;
    const velmar_cli::ParsedMatrix list = read_result("blocks.mtx");
    const velmar_cli::ParsedMatrix t = read_result("T.mtx"), b = read_result("B.mtx");
    ASSERT_TRUE(t.is_complex && b.is_complex);
    EXPECT_EQ(list.re, (std::vector<double>{2, 1}));
    // The first block holds the two eigenvalues left of the axis, the second
    // the one right of it, and nothing couples them.
    EXPECT_EQ(b.re[2 + 3 * 0], 0.0);
    EXPECT_EQ(b.re[0 + 3 * 2], 0.0);
    EXPECT_GT(b.re[2 + 3 * 2], 0.0);
    const velmar_cli::ParsedMatrix a = [&] {
        velmar_cli::ParsedMatrix m;
        velmar_cli::ParseError e;
        EXPECT_TRUE(velmar_cli::parse_matrix(cli_testing::slurp(c), m, e));
        return m;
    }();
    auto complex_of = [](const velmar_cli::ParsedMatrix& p) {
        testing_support::CMat m(p.rows, p.cols);
        for (std::size_t k = 0; k < p.re.size(); ++k) {
            m.a[k] = testing_support::cplx(p.re[k], p.is_complex ? p.im[k] : 0.0);
        }
        return m;
    };
    EXPECT_LT(testing_support::similarity_residual(complex_of(a), complex_of(t), complex_of(b)),
              kResidualThreshold);
}

// The complex automatic mode is the module's to give: until it does, the
// search ends with its refusal.
TEST_F(Command, ComplexLimit) {
    const std::string c = file("c.txt", kComplex);
    const Outcome l = run({c, "--limit-condition", "1e3", "--summary"});
    if (l.status == 1 && l.err.find("Not supported for complex data yet") != std::string::npos) {
        GTEST_SKIP() << "the module has no complex automatic mode yet";
    }
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Mode: automatic under the limit cond(T) <= 1000"), std::string::npos);
}

}  // namespace
