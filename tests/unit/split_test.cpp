// The split of a Schur form into diagonal blocks, real (mb03rd and the
// blocked implementation, blockdiag/block_split.h) and complex (MB03RZ's
// arithmetic unblocked and blocked, blockdiag/complex_split.h): one table
// of cases run over both arithmetics, on the Schur forms directly (through
// the static library) and through whole calls of the automatic mode (the
// loaded module), and beside it what only one arithmetic has.
//
// On every Schur form of the corpus both implementations must make the same
// decisions (the same block sizes; the same eigenvalues, bit for bit, in the
// same order on B's diagonal, which shows the same swaps), leave B exactly
// zero outside its blocks, give diagonal blocks equal within the residual
// threshold, a scaled residual ||A*T - T*B||_1 / (n*||A||_1*||T||_1*eps)
// within the threshold (or within a small factor of the unblocked one's
// where that is above it), a T that is one (finite, of finite condition,
// every column of unit norm) and of the same condition to within an order
// of magnitude. No Schur form of the corpus has a piece, or a distance to a
// neighbour, within rounding of the limit it is held to: the decisions agree
// on every case, and a case where rounding flipped one would be listed here
// with its reason.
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
#include <type_traits>
#include <vector>

#include "blockdiag/block_split.h"
#include "blockdiag/complex_split.h"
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
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDefaultBound = 1 / std::sqrt(DBL_EPSILON);

// ---- The two arithmetics --------------------------------------------------------

// What the cases need of an arithmetic: its split behind one signature (the
// eigenvalues in 2n doubles, as the automatic mode hands them over: wr then
// wi for real data, interleaved for complex), its Schur form as the
// automatic mode computes it, and its test matrices.
struct Real {
    using Scalar = double;
    static constexpr bool is_complex = false;
    static constexpr const char* unblocked_name = "mb03rd";
    static constexpr int crossover = velmar::kBlockedSplitMinOrder;
    static constexpr int workspace_argument = 13;  // ldwork, counted from choice = 1

    static velmar::split_choice resolve(velmar::split_choice choice, int n) {
        return velmar::resolve_split_choice(choice, n);
    }
    static std::size_t workspace(velmar::split_choice choice, int n) {
        return velmar::split_workspace_size(choice, n);
    }
    // On one BLAS thread, as the module runs it.
    static int split(velmar::split_choice choice, int n, double pmax, double* a, int lda, double* x,
                     int ldx, int* blocks, int* sizes, double* w, double* work, std::size_t lwork) {
        const velmar::single_threaded_blas one_blas_thread;
        return velmar::split_schur_form(choice, n, pmax, a, lda, x, ldx, blocks, sizes, w, w + n, work,
                                        lwork);
    }
    static cplx eigenvalue(const std::vector<double>& w, int n, int i) {
        return {w[static_cast<std::size_t>(i)], w[static_cast<std::size_t>(n + i)]};
    }
    // dgees with the automatic mode's workspace size, which sets its
    // blocking and so its rounding, and on one BLAS thread, as the module
    // calls it.
    static void schur(int n, double* s, double* q, std::vector<cplx>* w) {
        const velmar::single_threaded_blas one_blas_thread;
        const int m = std::min(n + 6, 50);
        int order = n, sdim = 0, info = 0, lwork = std::max(33 * n, m * (m + 2));
        std::vector<double> wr(n), wi(n), work(static_cast<std::size_t>(lwork));
        LAPACK_dgees("V", "N", nullptr, &order, s, &order, &sdim, wr.data(), wi.data(), q, &order,
                     work.data(), &lwork, nullptr, &info);
        EXPECT_EQ(info, 0);
        for (int i = 0; i < n; ++i) w->push_back({wr[static_cast<std::size_t>(i)], wi[static_cast<std::size_t>(i)]});
    }
    static RMat random(int n, std::mt19937& rng) { return random_real(n, n, rng); }
    static double value(double re, double) { return re; }
    static RMat from_host(const hxArray* array) { return real_from_host(array); }
};

struct Complex {
    using Scalar = cplx;
    static constexpr bool is_complex = true;
    static constexpr const char* unblocked_name = "unblocked";
    static constexpr int crossover = velmar::kBlockedComplexSplitMinOrder;
    static constexpr int workspace_argument = 12;

    static velmar::split_choice resolve(velmar::split_choice choice, int n) {
        return velmar::resolve_complex_split_choice(choice, n);
    }
    static std::size_t workspace(velmar::split_choice choice, int n) {
        return velmar::complex_split_workspace_size(choice, n);
    }
    static int split(velmar::split_choice choice, int n, double pmax, cplx* a, int lda, cplx* x, int ldx,
                     int* blocks, int* sizes, double* w, double* work, std::size_t lwork) {
        return velmar::split_complex_schur_form(choice, n, pmax, reinterpret_cast<double*>(a), lda,
                                                reinterpret_cast<double*>(x), ldx, blocks, sizes, w, work,
                                                lwork);
    }
    static cplx eigenvalue(const std::vector<double>& w, int, int i) {
        return {w[static_cast<std::size_t>(2 * i)], w[static_cast<std::size_t>(2 * i + 1)]};
    }
    // zgees with the automatic mode's workspace size (the real mode's rule
    // in complex elements), which sets its blocking and so its rounding.
    static void schur(int n, cplx* s, cplx* q, std::vector<cplx>* w) {
        const int m = std::min(n + 6, 50);
        int order = n, sdim = 0, info = 0, lwork = std::max(33 * n, m * (m + 2));
        w->resize(static_cast<std::size_t>(n));
        std::vector<cplx> work(static_cast<std::size_t>(lwork));
        std::vector<double> rwork(static_cast<std::size_t>(n));
        LAPACK_zgees("V", "N", nullptr, &order, s, &order, &sdim, w->data(), q, &order, work.data(), &lwork,
                     rwork.data(), nullptr, &info);
        EXPECT_EQ(info, 0);
    }
    static CMat random(int n, std::mt19937& rng) { return random_complex(n, n, rng); }
    static cplx value(double re, double im) { return {re, im}; }
    static CMat from_host(const hxArray* array) { return complex_from_host(array); }
};

CMat as_complex_matrix(const RMat& r) {
    CMat c(r.rows, r.cols);
    for (std::size_t k = 0; k < r.a.size(); ++k) c.a[k] = r.a[k];
    return c;
}

// A matrix given with real entries, in either arithmetic.
template <typename Arith> Mat<typename Arith::Scalar> from_real(const RMat& r);
template <> RMat from_real<Real>(const RMat& r) { return r; }
template <> CMat from_real<Complex>(const RMat& r) { return as_complex_matrix(r); }

// The upper triangular matrix of the given rows (row i from column i on).
RMat upper_triangular(const std::vector<std::vector<double>>& rows) {
    const int n = static_cast<int>(rows.size());
    RMat a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) a(i, j) = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j - i)];
    return a;
}

// ---- Schur forms and the two implementations ------------------------------------

template <typename Arith> struct Schur {
    using M = Mat<typename Arith::Scalar>;
    M A, S, Q;  // A = Q*S*Q^H
    std::vector<cplx> w;  // the eigenvalues the Schur form reports
};

template <typename Arith> Schur<Arith> schur_of(const Mat<typename Arith::Scalar>& A) {
    const int n = A.rows;
    Schur<Arith> f{A, A, Mat<typename Arith::Scalar>(n, n), {}};
    if (n > 0) Arith::schur(n, f.S.a.data(), f.Q.a.data(), &f.w);
    return f;
}

// An upper triangular A taken as its own Schur form, Q = I.
template <typename Arith> Schur<Arith> given_schur(const Mat<typename Arith::Scalar>& S) {
    Schur<Arith> f{S, S, identity<typename Arith::Scalar>(S.rows), {}};
    for (int i = 0; i < S.rows; ++i) f.w.push_back(S(i, i));
    return f;
}

template <typename Arith> struct Split {
    int status = 0;
    Mat<typename Arith::Scalar> B, T;
    std::vector<int> sizes;
    std::vector<cplx> w;  // the eigenvalues along B's diagonal, as the split reports them
};

// The split with PMAX itself given, as the module hands it sqrt(bound).
template <typename Arith>
Split<Arith> split_at(velmar::split_choice choice, const Schur<Arith>& f, double pmax) {
    const int n = f.S.rows;
    Split<Arith> r{0, f.S, f.Q, std::vector<int>(static_cast<std::size_t>(n)), {}};
    std::vector<double> w(2 * static_cast<std::size_t>(n)), work(Arith::workspace(choice, n));
    int blocks = 0;
    r.status = Arith::split(choice, n, pmax, r.B.a.data(), std::max(1, n), r.T.a.data(), std::max(1, n),
                            &blocks, r.sizes.data(), w.data(), work.data(), work.size());
    r.sizes.resize(static_cast<std::size_t>(blocks));
    for (int i = 0; i < n; ++i) r.w.push_back(Arith::eigenvalue(w, n, i));
    return r;
}

template <typename Arith>
Split<Arith> split(velmar::split_choice choice, const Schur<Arith>& f, double bound) {
    return split_at(choice, f, std::sqrt(bound));
}

const char* implementation(velmar::split_choice choice) {
    return choice == split_blocked ? "blocked" : "unblocked";
}

template <typename T> bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
}

std::string joined(const std::vector<int>& sizes) {
    std::string text;
    for (int s : sizes) text += (text.empty() ? "" : " ") + std::to_string(s);
    return text;
}

bool finite(double v) { return std::isfinite(v); }
bool finite(const cplx& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

template <typename T> bool all_finite(const Mat<T>& m) {
    return std::all_of(m.a.begin(), m.a.end(), [](const T& v) { return finite(v); });
}

// The largest difference between the diagonal blocks of two splits with the
// same block sizes, in the units of the scaled residual: over
// n*||A||_1*||T||_1*eps with the larger of the two T.
template <typename Arith>
double diagonal_block_difference(const Mat<typename Arith::Scalar>& A, const Split<Arith>& x,
                                 const Split<Arith>& y) {
    const int n = A.rows;
    double worst = 0;
    int at = 0;
    for (int s : x.sizes) {
        for (int j = at; j < at + s; ++j)
            for (int i = at; i < at + s; ++i) worst = std::max(worst, std::abs(x.B(i, j) - y.B(i, j)));
        at += s;
    }
    const double scale = n * norm1(A) * std::max(norm1(x.T), norm1(y.T)) * DBL_EPSILON;
    return scale == 0 ? worst : worst / scale;
}

// What only the complex split promises of B: every diagonal block upper
// triangular, and the Schur form's eigenvalues, bit for bit, in some order
// (swaps move diagonal entries without changing them) on B's diagonal up
// to the rounding of the column scaling. The real split's blocks are in
// Schur canonical form, which the residual and the comparison with mb03rd
// hold it to.
void expect_triangular_blocks(const Split<Complex>& r) {
    int at = 0;
    for (int s : r.sizes) {
        for (int j = at; j < at + s; ++j)
            for (int i = j + 1; i < at + s; ++i) EXPECT_EQ(r.B(i, j), cplx(0.0)) << "B(" << i << ", " << j << ")";
        at += s;
    }
}
void expect_triangular_blocks(const Split<Real>&) {}

void expect_complex_diagonal(const Schur<Complex>& f, const Split<Complex>& r) {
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
void expect_complex_diagonal(const Schur<Real>&, const Split<Real>&) {}

// ---- Corpus ---------------------------------------------------------------------

// Upper triangular with the given diagonal and a random strict upper part
// times `coupling`.
template <typename T>
Mat<T> triangular(const std::vector<T>& diagonal, double coupling, std::mt19937& rng) {
    const int n = static_cast<int>(diagonal.size());
    Mat<T> t(n, n);
    if constexpr (std::is_same<T, double>::value) t = random_real(n, n, rng);
    else t = random_complex(n, n, rng);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            t(i, j) = i == j ? diagonal[static_cast<std::size_t>(i)] : i < j ? coupling * t(i, j) : T(0.0);
    return t;
}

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

// `clusters` groups of `per` eigenvalues `gap` apart, the groups 1 apart,
// hidden by a random orthogonal similarity; complex: the groups also 0.5
// apart along the imaginary axis, with smaller couplings, hidden by a
// unitary one.
RMat clustered_real(int clusters, int per, double gap, std::mt19937& rng) {
    std::vector<double> diagonal;
    for (int c = 0; c < clusters; ++c)
        for (int k = 0; k < per; ++k) diagonal.push_back(c - clusters / 2 + gap * k);
    return orthogonal_similarity(triangular(diagonal, 1.0, rng), rng);
}

CMat clustered_complex(int clusters, int per, double gap, std::mt19937& rng) {
    std::vector<cplx> diagonal;
    for (int c = 0; c < clusters; ++c)
        for (int k = 0; k < per; ++k) diagonal.push_back(cplx(c - clusters / 2 + gap * k, 0.5 * c));
    return unitary_similarity(triangular(diagonal, 0.3, rng), rng);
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

// Complex Jordan blocks of the given orders and eigenvalues, side by side.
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

// A swap that changes the largest modulus of a row that a later near-tie
// is judged by. The Schur form has eigenvalues 0, 5, 8, 0.001 and 5 + ulp,
// couplings 1000 (0 to 0.001), 1e-9 (5 to 5 + ulp) and 1e6 (8 to 5 + ulp).
// The block at 0 fails at 0.001 (an entry of 1e6) and takes it in: the
// exchanges move 0.001 to row 1, and 5 and 8 with their rows to rows 2
// and 3 (the couplings between them are zero, so every rotation is a
// permutation). Row 3 now holds the coupling 1e6, and the block at 5 meets
// 5 + ulp with MB03RW's perturbed divisor eps * 1e6: an entry of 4.5. With
// the largest modulus of row 3 taken from before the swap (0.001) the
// divisor would be eps * 5 and the entry 9e5, and the block at 5 would not
// split under any bound of the corpus from 1e3 to 1e10.
RMat stale_row_maximum() {
    return upper_triangular({{0, 0, 0, 1000, 0},
                             {5, 0, 0, 1e-9},
                             {8, 0, 1e6},
                             {0.001, 0},
                             {std::nextafter(5.0, 6.0)}});
}

// A family makes a test matrix in each arithmetic; the Schur form of a
// family marked `given` is the matrix itself (upper triangular), with Q = I.
struct Family {
    std::string name;
    std::function<RMat(std::mt19937&)> real;
    std::function<CMat(std::mt19937&)> complex;
    bool given = false;
};

// The same real-valued matrix in both arithmetics.
Family real_valued(const std::string& name, const std::function<RMat(std::mt19937&)>& make,
                   bool given = false) {
    return {name, make, [make](std::mt19937& rng) { return as_complex_matrix(make(rng)); }, given};
}

std::vector<Family> families() {
    std::vector<Family> f;
    // 300: the complex blocked panel's rows meet its chunks' boundaries
    // (a panel of 128 rows against chunks of 96 columns), which shows only
    // above about order 220.
    for (int n : {12, 40, 90, 100, 160, 300}) {
        f.push_back({"Random" + std::to_string(n), [n](std::mt19937& rng) { return random_real(n, n, rng); },
                     [n](std::mt19937& rng) { return random_complex(n, n, rng); }});
    }
    f.push_back({"RealValuedRandom40", nullptr, [](std::mt19937& rng) { return as_complex_matrix(random_real(40, 40, rng)); }});
    for (const auto& cluster : {std::make_tuple(6, 8, 1e-2, "Clusters6Of8Gap1eMinus2"),
                                std::make_tuple(6, 8, 1e-5, "Clusters6Of8Gap1eMinus5"),
                                std::make_tuple(10, 6, 1e-8, "Clusters10Of6Gap1eMinus8")}) {
        const int clusters = std::get<0>(cluster), per = std::get<1>(cluster);
        const double gap = std::get<2>(cluster);
        f.push_back({std::get<3>(cluster),
                     [=](std::mt19937& rng) { return clustered_real(clusters, per, gap, rng); },
                     [=](std::mt19937& rng) { return clustered_complex(clusters, per, gap, rng); }});
    }
    f.push_back({"JordanBlocks",
                 [](std::mt19937& rng) {
                     return orthogonal_similarity(
                         block_diagonal({jordan(6, 1.0), jordan(4, -2.0), jordan(3, 0.5), jordan(8, 3.0),
                                         rotation_block(0.0, 1.0), jordan(5, -1.0)}),
                         rng);
                 },
                 [](std::mt19937& rng) {
                     return unitary_similarity(
                         jordan_blocks({6, 4, 3, 8, 5}, {1.0, cplx(-2, 1), 0.5, cplx(3, -1), cplx(0, -1)}), rng);
                 }});
    for (double cond : {1e2, 1e6, 1e10}) {
        f.push_back(real_valued("KnownBlocksCond1e" + std::to_string(static_cast<int>(std::log10(cond))),
                                [cond](std::mt19937& rng) { return known_blocks(10, cond, rng); }));
    }
    f.push_back(real_valued("Kahan50", [](std::mt19937&) { return kahan(50, 0.2); }));
    f.push_back(real_valued("Kahan80", [](std::mt19937&) { return kahan(80, 0.2); }));
    f.push_back({"Graded",
                 [](std::mt19937& rng) {
                     // D*R*D^-1 with D = diag(2^(k/2)): entries from 2^-30 to 2^30.
                     RMat a = random_real(60, 60, rng);
                     for (int j = 0; j < 60; ++j)
                         for (int i = 0; i < 60; ++i) a(i, j) = std::ldexp(a(i, j), (i - j) / 2);
                     return a;
                 },
                 [](std::mt19937& rng) {
                     // D*R*D^-1 with D = diag(2^(k/4)): entries from 2^-15 to 2^15.
                     CMat a = random_complex(60, 60, rng);
                     for (int j = 0; j < 60; ++j)
                         for (int i = 0; i < 60; ++i) a(i, j) *= std::ldexp(1.0, (i - j) / 4);
                     return a;
                 }});
    f.push_back({"StronglyNonNormal",
                 [](std::mt19937& rng) {
                     std::vector<double> diagonal;
                     for (int k = 0; k < 50; ++k) diagonal.push_back(0.1 * k);
                     return orthogonal_similarity(triangular(diagonal, 1e3, rng), rng);
                 },
                 [](std::mt19937& rng) {
                     std::vector<cplx> diagonal;
                     for (int k = 0; k < 50; ++k) diagonal.push_back(cplx(0.1 * k, 0.05 * (k % 7)));
                     return unitary_similarity(triangular(diagonal, 1e3, rng), rng);
                 }});
    f.push_back(real_valued("StaleRowMaximum", [](std::mt19937&) { return stale_row_maximum(); }, true));
    return f;
}

std::vector<double> bounds() { return {1.0, 10.0, 1e3, kDefaultBound, 1e10, kInf, kNaN}; }

std::string bound_name(double bound) {
    if (bound == kInf) return "Inf";
    if (bound != bound) return "NaN";
    if (bound == kDefaultBound) return "Default";
    return "1e" + std::to_string(static_cast<int>(std::log10(bound)));
}

struct CorpusCase {
    bool is_complex;
    Family family;
    double bound;
};

void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << (c.is_complex ? "complex " : "real ") << c.family.name << ", bound " << bound_name(c.bound);
}

std::vector<CorpusCase> corpus() {
    std::vector<CorpusCase> cases;
    for (bool is_complex : {false, true})
        for (const Family& family : families())
            if (is_complex ? bool(family.complex) : bool(family.real))
                for (double bound : bounds()) cases.push_back({is_complex, family, bound});
    return cases;
}

template <typename Arith> Mat<typename Arith::Scalar> make(const Family& family, std::mt19937& rng);
template <> RMat make<Real>(const Family& family, std::mt19937& rng) { return family.real(rng); }
template <> CMat make<Complex>(const Family& family, std::mt19937& rng) { return family.complex(rng); }

template <typename Arith> void expect_unblocked_decisions(const Family& family, double bound) {
    std::mt19937 rng(11);
    const auto A = make<Arith>(family, rng);
    const Schur<Arith> f = family.given ? given_schur<Arith>(A) : schur_of<Arith>(A);
    const Split<Arith> plain = split(split_unblocked, f, bound);
    const Split<Arith> blocked = split(split_blocked, f, bound);
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(blocked.status, 0);

    ASSERT_EQ(joined(blocked.sizes), joined(plain.sizes));
    EXPECT_TRUE(same_bits(blocked.w, plain.w));
    for (const Split<Arith>* r : {&plain, &blocked}) {
        EXPECT_TRUE(zero_outside_blocks(r->B, r->sizes));
        expect_triangular_blocks(*r);
    }
    if (bound != bound) {
        // A NaN bound bounds nothing, exactly as Inf.
        const Split<Arith> unbounded = split(split_blocked, f, kInf);
        EXPECT_TRUE(same_bits(blocked.T.a, unbounded.T.a) && same_bits(blocked.B.a, unbounded.B.a));
    }
    if (!all_finite(plain.T) || !all_finite(plain.B)) {
        // The split needed a transformation beyond the doubles (unbounded):
        // the blocked one may not be finite either; the module refuses both.
        return;
    }
    ASSERT_TRUE(all_finite(blocked.T) && all_finite(blocked.B));
    expect_complex_diagonal(f, blocked);

    const double plain_residual = similarity_residual(f.A, plain.T, plain.B);
    const double residual = similarity_residual(f.A, blocked.T, blocked.B);
    // Where the unblocked residual is above the threshold (an unbounded
    // split of condition near 1/eps), the reduction is only as good as that
    // residual, and both the residual and the diagonal blocks are judged
    // against it.
    const double allowed = std::max(kResidualThreshold, 4 * plain_residual);
    EXPECT_LT(residual, allowed) << Arith::unblocked_name << "'s residual " << plain_residual;
    EXPECT_LT(diagonal_block_difference(f.A, blocked, plain), allowed);
    EXPECT_EQ(transformation_defect(blocked.T, true), "");
    const double ratio = condition1(blocked.T) / condition1(plain.T);
    EXPECT_TRUE(ratio > 0.1 && ratio < 10) << "cond(T) " << condition1(blocked.T) << ", "
                                           << Arith::unblocked_name << "'s " << condition1(plain.T);
    ::testing::Test::RecordProperty("residual", std::to_string(residual));
    ::testing::Test::RecordProperty("unblocked_residual", std::to_string(plain_residual));
}

class SplitCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(SplitCorpus, BlockedMakesTheUnblockedDecisions) {
    const CorpusCase& c = GetParam();
    if (c.is_complex) expect_unblocked_decisions<Complex>(c.family, c.bound);
    else expect_unblocked_decisions<Real>(c.family, c.bound);
}

INSTANTIATE_TEST_SUITE_P(Families, SplitCorpus, ::testing::ValuesIn(corpus()),
                         [](const ::testing::TestParamInfo<CorpusCase>& param) {
                             return std::string(param.param.is_complex ? "Complex_" : "Real_") +
                                    param.param.family.name + "_Bound" + bound_name(param.param.bound);
                         });

// ---- Cases over both arithmetics -------------------------------------------------

struct ArithmeticNames {
    template <typename T> static std::string GetName(int) {
        return std::is_same<T, Real>::value ? "Real" : "Complex";
    }
};

using Arithmetics = ::testing::Types<Real, Complex>;

// ---- Decisions with a known answer --------------------------------------------------

// Small Schur forms whose decisions follow from the split's rules, taken as
// they are (Q = I) by both implementations, and whole calls on the same
// matrices (whose Schur form is the matrix itself, up to the module's
// scaling into the safe range). The real split judges each elementary
// piece by DLASY2 alone, the complex one each entry with MB03RW's
// perturbation limit over the whole equation, so a case can differ
// between the arithmetics.
struct DecisionCase {
    std::string name;
    RMat schur;  // upper triangular
    double bound;
    std::vector<int> real_sizes, complex_sizes;
    std::vector<double> diagonal;  // B's diagonal in both arithmetics; empty: not checked
};

std::vector<DecisionCase> decision_cases() {
    std::vector<DecisionCase> cases;
    // A block that fails takes in the eigenvalue closest to its own, moved
    // next to it: with eigenvalues 0, 5, 9, 5.1 and a coupling of 10
    // between 5 and 5.1 (a piece 10/0.1 = 100 beyond PMAX = 10), the block
    // at 5 takes 5.1 from the end, not its neighbour 9.
    cases.push_back({"AFailedBlockTakesItsClosestNeighbour",
                     upper_triangular({{0, 0, 0, 0}, {5, 0, 10}, {9, 0}, {5.1}}), 100.0, {1, 2, 1}, {1, 2, 1},
                     {0, 5, 5.1, 9}});
    // Among neighbours at the same distance the first is taken: the block
    // at 0 fails against both 1 and -1 (pieces of 1e6) and takes in 1, which
    // is next to it already, so nothing moves, and then -1.
    cases.push_back({"OfNeighboursAtTheSameDistanceTheFirst",
                     upper_triangular({{0, 1e6, 1e6}, {1, 0}, {-1}}), kDefaultBound, {3}, {3}, {0, 1, -1}});
    // An entry that would overflow is refused, not passed as an infinity
    // that no bound refuses: 1e300 / 2^-30 is beyond the doubles (MB03RW's
    // guard, |c| > BIGNUM*|a| for a divisor below one; DLASY2's scaling in
    // the real split), so under an Inf bound the two stay in one block.
    cases.push_back({"AnEntryThatWouldOverflowIsRefused",
                     upper_triangular({{1, 1e300}, {1 + std::ldexp(1.0, -30)}}), kInf, {2}, {2}, {}});
    // MB03RW perturbs a divisor below SMIN = eps * the largest modulus of
    // the block and of the trailing part B: the block {0, 1} meets 1 + 1e-14
    // with the divisor eps * 1e8 (B's largest modulus), and its entries,
    // 0.45 and 4500, split under the default bound (PMAX 8192). With B's
    // modulus lost from SMIN the divisor would be eps * 1e4 and the entries
    // 4500 and 4.5e7. DLASY2 perturbs only below eps * the piece's own
    // diagonal, so the real split divides by 1e-14 and keeps the three
    // together.
    cases.push_back({"TheTrailingPartsModulusBoundsThePerturbedDivisor",
                     upper_triangular({{0, 1e4, 0, 0}, {1, 1e-8, 0}, {1 + 1e-14, 0}, {1e8}}), kDefaultBound,
                     {3, 1}, {2, 1, 1}, {}});
    return cases;
}

template <typename Arith> const std::vector<int>& expected_sizes(const DecisionCase& c) {
    return Arith::is_complex ? c.complex_sizes : c.real_sizes;
}

// B's diagonal as the case gives it, up to the rounding of the column
// scaling, and (from the split itself) the eigenvalues it reports exactly.
template <typename Arith> void expect_diagonal(const Mat<typename Arith::Scalar>& B, const DecisionCase& c) {
    for (std::size_t i = 0; i < c.diagonal.size(); ++i) {
        const int k = static_cast<int>(i);
        EXPECT_LE(std::abs(B(k, k) - typename Arith::Scalar(c.diagonal[i])), 4 * DBL_EPSILON * std::fabs(c.diagonal[i]))
            << "B(" << k << ", " << k << ")";
    }
}

template <typename Arith> void expect_eigenvalues(const Split<Arith>& r, const DecisionCase& c) {
    if (c.diagonal.empty()) return;
    EXPECT_EQ(r.w, std::vector<cplx>(c.diagonal.begin(), c.diagonal.end()));
}

refhost::Outcome automatic_call(const RMat& A, double bound) {
    auto host_A = to_host(A);
    auto host_bound = refhost::make_scalar(bound);
    return loaded_module().call(3, {host_A.get(), host_bound.get()});
}

refhost::Outcome automatic_call(const CMat& A, double bound) {
    auto host_A = to_host(A);
    auto host_bound = refhost::make_scalar(bound);
    return loaded_module().call(3, {host_A.get(), host_bound.get()});
}

template <typename Arith> class SplitDecisions : public ::testing::Test {};
TYPED_TEST_SUITE(SplitDecisions, Arithmetics, ArithmeticNames);

TYPED_TEST(SplitDecisions, KnownAnswers) {
    using Arith = TypeParam;
    for (const DecisionCase& c : decision_cases()) {
        SCOPED_TRACE(c.name);
        const auto S = from_real<Arith>(c.schur);
        const Schur<Arith> f = given_schur<Arith>(S);
        for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
            SCOPED_TRACE(implementation(choice));
            const Split<Arith> r = split(choice, f, c.bound);
            EXPECT_EQ(r.sizes, expected_sizes<Arith>(c));
            expect_eigenvalues(r, c);
            expect_diagonal<Arith>(r.B, c);
            EXPECT_TRUE(zero_outside_blocks(r.B, r.sizes));
            EXPECT_LT(similarity_residual(f.A, r.T, r.B), kResidualThreshold);
            EXPECT_EQ(transformation_defect(r.T, true), "");
        }
        SCOPED_TRACE("whole call");
        const refhost::Outcome out = automatic_call(S, c.bound);
        ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
        EXPECT_FALSE(out.leaked());
        const auto T = Arith::from_host(out.results[0].get());
        const auto B = Arith::from_host(out.results[1].get());
        EXPECT_EQ(as_sizes(column_from_host(out.results[2].get())), expected_sizes<Arith>(c));
        expect_diagonal<Arith>(B, c);
        EXPECT_LT(similarity_residual(S, T, B), kResidualThreshold);
        EXPECT_EQ(transformation_defect(T, true), "");
    }
}

// [a 1; 0 a + 2^-10]: the one entry of P is 1/2^-10 = 2^10 exactly, so the
// two eigenvalues split when sqrt(bound) >= 2^10, at bound 2^20 and above,
// and stay in one block below; the column of T that splits off is
// (2^10, 1) scaled to unit norm. Directly and through a whole call, whose
// bound reaches the split as its square root.
template <typename Arith> Mat<typename Arith::Scalar> two_close_eigenvalues() {
    using Scalar = typename Arith::Scalar;
    const Scalar a = Arith::value(1.0, 2.0);  // real: 1
    Mat<Scalar> s(2, 2);
    s(0, 0) = a;
    s(0, 1) = 1.0;
    s(1, 1) = a + std::ldexp(1.0, -10);
    return s;
}

TYPED_TEST(SplitDecisions, TheBoundLimitsEachStepThroughItsSquareRoot) {
    using Arith = TypeParam;
    using Scalar = typename Arith::Scalar;
    const auto s = two_close_eigenvalues<Arith>();
    const Schur<Arith> f = given_schur<Arith>(s);
    const double at = std::ldexp(1.0, 20);
    const double norm = std::hypot(1024.0, 1.0);
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(implementation(choice));
        EXPECT_EQ(split(choice, f, 1e3).sizes, std::vector<int>{2});
        EXPECT_EQ(split(choice, f, std::nextafter(at, 0.0)).sizes, std::vector<int>{2});
        const Split<Arith> two = split(choice, f, at);
        ASSERT_EQ(two.sizes, (std::vector<int>{1, 1}));
        EXPECT_NEAR(std::abs(two.T(0, 1) - Scalar(1024.0 / norm)), 0.0, 2 * DBL_EPSILON);
        EXPECT_NEAR(std::abs(two.T(1, 1) - Scalar(1.0 / norm)), 0.0, 2 * DBL_EPSILON);
        EXPECT_EQ(two.T(0, 0), Scalar(1.0));
        EXPECT_EQ(two.T(1, 0), Scalar(0.0));
        EXPECT_EQ(two.B(0, 1), Scalar(0.0));
        EXPECT_EQ(two.B(1, 0), Scalar(0.0));
    }
    const refhost::Outcome split_off = automatic_call(s, at);
    const refhost::Outcome kept = automatic_call(s, std::nextafter(at, 0.0));
    ASSERT_FALSE(split_off.failed || kept.failed);
    EXPECT_EQ(column_from_host(split_off.results[2].get()), (std::vector<double>{1, 1}));
    EXPECT_EQ(column_from_host(kept.results[2].get()), (std::vector<double>{2}));
    const auto T = Arith::from_host(split_off.results[0].get());
    EXPECT_NEAR(std::abs(T(0, 1)), 1024.0 / norm, 4 * DBL_EPSILON);
}

// ---- The crossover and the arguments ------------------------------------------------

template <typename Arith> class SplitChoice : public ::testing::Test {};
TYPED_TEST_SUITE(SplitChoice, Arithmetics, ArithmeticNames);

// Below the crossover the choice by size is the unblocked split itself, bit
// for bit; from it on the blocked implementation.
TYPED_TEST(SplitChoice, UnblockedBelowTheCrossoverBitForBit) {
    using Arith = TypeParam;
    const int below = Arith::crossover - 1;
    EXPECT_EQ(Arith::resolve(split_by_size, below), split_unblocked);
    EXPECT_EQ(Arith::resolve(split_by_size, below + 1), split_blocked);
    EXPECT_EQ(Arith::resolve(split_unblocked, 5000), split_unblocked);
    EXPECT_EQ(Arith::resolve(split_blocked, 2), split_blocked);

    std::mt19937 rng(5);
    const Schur<Arith> f = schur_of<Arith>(Arith::random(below, rng));
    const Split<Arith> by_size = split(split_by_size, f, kDefaultBound);
    const Split<Arith> plain = split(split_unblocked, f, kDefaultBound);
    EXPECT_TRUE(same_bits(by_size.T.a, plain.T.a) && same_bits(by_size.B.a, plain.B.a));
    EXPECT_EQ(by_size.sizes, plain.sizes);
}

// The smallest orders, where a panel has one block or none.
TYPED_TEST(SplitChoice, SmallestOrdersAgree) {
    using Arith = TypeParam;
    std::mt19937 rng(8);
    for (int n : {0, 1, 2, 3}) {
        SCOPED_TRACE(n);
        for (int trial = 0; trial < 20; ++trial) {
            const Schur<Arith> f = schur_of<Arith>(Arith::random(n, rng));
            for (double bound : {1.0, kDefaultBound}) {
                const Split<Arith> plain = split(split_unblocked, f, bound);
                const Split<Arith> blocked = split(split_blocked, f, bound);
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
TYPED_TEST(SplitChoice, InvalidArgumentsAreRefusedUntouched) {
    using Arith = TypeParam;
    using Scalar = typename Arith::Scalar;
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
        {"short workspace", 4, 4, 4, 2.0, 1, -Arith::workspace_argument},
    };
    for (velmar::split_choice choice : {split_unblocked, split_blocked, split_by_size}) {
        const std::size_t work_size = Arith::workspace(choice, 4);
        for (const Refusal& r : refusals) {
            if (r.less_work > work_size) continue;  // the unblocked complex split needs none
            SCOPED_TRACE(testing::Message() << r.what << ", " << implementation(choice));
            std::vector<Scalar> a(16, Scalar(1.0)), x(16, Scalar(2.0));
            std::vector<double> w(8, 3.0), work(work_size, 5.0);
            std::vector<int> sizes(4, 6);
            int blocks = 7;
            EXPECT_EQ(Arith::split(choice, r.n, r.pmax, a.data(), r.lda, x.data(), r.ldx, &blocks, sizes.data(),
                                   w.data(), work.data(), work.size() - r.less_work),
                      r.status);
            EXPECT_EQ(blocks, 7);
            EXPECT_EQ(a, std::vector<Scalar>(16, Scalar(1.0)));
            EXPECT_EQ(x, std::vector<Scalar>(16, Scalar(2.0)));
            EXPECT_EQ(w, std::vector<double>(8, 3.0));
            EXPECT_EQ(sizes, std::vector<int>(4, 6));
        }
    }
    // The unblocked complex split needs no workspace at all.
    EXPECT_EQ(velmar::complex_split_workspace_size(split_unblocked, 1000), 0u);
}

// ---- Whole calls ------------------------------------------------------------------

template <typename Arith> class SplitAutomatic : public ::testing::Test {};
TYPED_TEST_SUITE(SplitAutomatic, Arithmetics, ArithmeticNames);

// The module hands back exactly what the Schur form and the unblocked
// split give below the crossover, and the blocked split from it on, holds
// nothing afterwards, and its peak stays within A's copy, T, B and the
// split's workspace.
TYPED_TEST(SplitAutomatic, CallsGiveTheSplitOfTheModesSchurForm) {
    using Arith = TypeParam;
    std::mt19937 rng(12);
    for (int n : {Arith::crossover - 1, Arith::crossover + 9, Arith::crossover + 34}) {
        SCOPED_TRACE(n);
        const auto A = Arith::random(n, rng);
        const refhost::Outcome out = automatic_call(A, 1e4);
        ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
        EXPECT_FALSE(out.leaked());
        EXPECT_TRUE(out.warnings.empty());

        const velmar::split_choice expected = n < Arith::crossover ? split_unblocked : split_blocked;
        const Split<Arith> direct = split(expected, schur_of<Arith>(A), 1e4);
        const auto T = Arith::from_host(out.results[0].get());
        const auto B = Arith::from_host(out.results[1].get());
        EXPECT_TRUE(same_bits(T.a, direct.T.a) && same_bits(B.a, direct.B.a));
        EXPECT_EQ(as_sizes(column_from_host(out.results[2].get())), direct.sizes);
        EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
        EXPECT_EQ(transformation_defect(T, true), "");
        const double square = static_cast<double>(n) * n * sizeof(typename Arith::Scalar);
        EXPECT_LE(static_cast<double>(out.peak_bytes), 4 * square + 64.0 * n * sizeof(typename Arith::Scalar));
    }
}

// Under an Inf bound every split is taken, and T can be beyond the doubles
// even though every piece is finite. Real: with eigenvalues 0, 2^-600,
// 2^-599 and couplings 1, 2^600, 1 the first row's pieces are 2^600 and 0,
// the second row's 2^600, and T's third column holds their product 2^1200.
// Complex: with eigenvalues 0, 1 and 1 + 2^-40 and couplings 2^940 (0 to
// 1), 2^990 (0 to 1 + 2^-40) and 2^50 (1 to 1 + 2^-40), the first row of P
// is 2^940 and 0, the second 2^90, and T's third column holds their
// product 2^1030 (the divisors stay above MB03RW's perturbation limit, eps
// times the largest modulus of the trailing part; the call works on A
// scaled by 2^-531). Both implementations give infinities there; the call
// refuses them with the overflow error. The default bound keeps the three
// eigenvalues in one block.
template <typename Arith> Mat<typename Arith::Scalar> overflowing_product(int n);

template <> RMat overflowing_product<Real>(int n) {
    RMat a(n, n);
    for (int k = 3; k < n; ++k) a(k, k) = k;
    a(1, 1) = std::ldexp(1.0, -600);
    a(2, 2) = std::ldexp(1.0, -599);
    a(0, 1) = 1.0;
    a(0, 2) = std::ldexp(1.0, 600);
    a(1, 2) = 1.0;
    return a;
}

template <> CMat overflowing_product<Complex>(int n) {
    CMat a(n, n);
    for (int k = 3; k < n; ++k) a(k, k) = cplx(k, 1.0);
    a(1, 1) = 1.0;
    a(2, 2) = 1.0 + std::ldexp(1.0, -40);
    a(0, 1) = std::ldexp(1.0, 940);
    a(0, 2) = std::ldexp(1.0, 990);
    a(1, 2) = std::ldexp(1.0, 50);
    return a;
}

TYPED_TEST(SplitAutomatic, TransformationBeyondTheDoublesIsRefused) {
    using Arith = TypeParam;
    const int n = Arith::crossover + 4;
    const auto A = overflowing_product<Arith>(n);
    const Schur<Arith> f = given_schur<Arith>(A);
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        EXPECT_FALSE(all_finite(split(choice, f, kInf).T)) << implementation(choice);
    }

    const refhost::Outcome out = automatic_call(A, kInf);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
    EXPECT_EQ(out.error_message, "Transformation overflowed while decoupling the blocks.");

    const refhost::Outcome fine = automatic_call(A, kDefaultBound);
    ASSERT_FALSE(fine.failed) << fine.error_identifier << ": " << fine.error_message;
    EXPECT_FALSE(fine.leaked());
    const auto T = Arith::from_host(fine.results[0].get());
    const auto B = Arith::from_host(fine.results[1].get());
    const std::vector<int> sizes = as_sizes(column_from_host(fine.results[2].get()));
    EXPECT_EQ(transformation_defect(T, true), "");
    EXPECT_TRUE(all_finite(B));
    EXPECT_EQ(sizes.front(), 3);
    EXPECT_TRUE(zero_outside_blocks(B, sizes));
    EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold * condition1(T));
}

// An argument that the split refuses (a workspace one double short, or a
// bound below one) is a fault of the module's own call: the automatic
// mode's split fails instead of handing back the unsplit Schur form with
// an empty block list.
TYPED_TEST(SplitAutomatic, ARefusedSplitArgumentFailsTheCall) {
    using Arith = TypeParam;
    const int n = 10;
    std::mt19937 rng(13);
    const Schur<Arith> f = schur_of<Arith>(Arith::random(n, rng));
    struct Refused {
        velmar::split_choice choice;
        double pmax;
        std::size_t less_work;
    };
    for (const Refused& r : {Refused{split_unblocked, 0.5, 0}, Refused{split_blocked, 0.5, 0},
                             Refused{split_unblocked, 2.0, 1}, Refused{split_blocked, 2.0, 1}}) {
        const std::size_t work_size = Arith::workspace(r.choice, n);
        if (r.less_work > work_size) continue;  // the unblocked complex split needs none
        SCOPED_TRACE(testing::Message() << implementation(r.choice) << ", PMAX " << r.pmax << ", "
                                        << r.less_work << " doubles short");
        auto B = f.S, T = f.Q;
        std::vector<double> w(2 * static_cast<std::size_t>(n)), work(work_size);
        std::vector<int> sizes(n);
        int blocks = 0;
        const refhost::Outcome out = refhost::invoke([&](hxArray**) {
            velmar::split_automatic(r.choice, n, Arith::is_complex, r.pmax, reinterpret_cast<double*>(B.a.data()),
                                    reinterpret_cast<double*>(T.a.data()), &blocks, sizes.data(), w.data(),
                                    work.data(), work.size() - r.less_work);
        });
        ASSERT_TRUE(out.failed);
        EXPECT_EQ(out.error_identifier, "velmar:UnexpectedFailure");
        EXPECT_EQ(out.error_message, "Reduction to block-diagonal form failed.");
        EXPECT_TRUE(same_bits(B.a, f.S.a));
        EXPECT_TRUE(same_bits(T.a, f.Q.a));
    }
}

// The check behind the overflow refusal: every column of T of unit 2-norm,
// which also rejects a column destroyed to zero, or holding an infinity or
// a NaN, in the real and the interleaved complex layout.
TEST(SplitThroughModule, ColumnsOfUnitNorm) {
    const int n = 3;
    for (std::size_t width : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(width);
        std::vector<double> t(width * n * n, 0.0);
        for (int j = 0; j < n; ++j) t[width * static_cast<std::size_t>(j * n + j)] = 1.0;
        EXPECT_TRUE(velmar::columns_of_unit_norm(t.data(), n, width));
        for (double bad : {0.0, kInf, kNaN, 2.0}) {
            std::vector<double> broken = t;
            broken[width * static_cast<std::size_t>(2 * n + 2)] = bad;  // column 3's diagonal
            EXPECT_FALSE(velmar::columns_of_unit_norm(broken.data(), n, width)) << bad;
        }
    }
}

// ---- The real split alone -----------------------------------------------------------

using RSchur = Schur<Real>;
using RSplit = Split<Real>;

// mb03rd searches for the eigenvalue closest to a block that did not split
// only among those nearer than its variable SC, which after the first block
// holds the reciprocal of the norm that the last column of X had before it
// was scaled. Here the first block's split (coupling c to the second
// eigenvalue, P = c) leaves column 1 of X with norm sqrt(1 + c^2); the third
// block (eigenvalue 5) fails against 5.5 (piece 10/0.5 = 20 > PMAX = 10).
// With c = 5 the limit is 0.196 and 5.5 (0.5 away) is not taken: the
// adjacent 8 is, then 5.5, and the block runs to the end. With c = 0.5 the
// limit is 0.894 and 5.5 is swapped next to 5 first. (MB03RZ searches
// without such a limit.)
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
    RMat s = diagonal_matrix({0, 1, 5, 8, 5.5});
    s(0, 1) = c.coupling;
    s(2, 4) = 10;
    const RSchur f = given_schur<Real>(s);
    std::vector<cplx> w;
    for (double v : c.wr) w.push_back(v);
    for (velmar::split_choice choice : {split_unblocked, split_blocked}) {
        SCOPED_TRACE(implementation(choice));
        const RSplit r = split(choice, f, 100.0);
        EXPECT_EQ(r.sizes, c.sizes);
        EXPECT_EQ(r.w, w);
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
    const RSchur f{s, s, identity<double>(n), {}};

    double below = c.low_pmax, above = c.high_pmax;
    const std::vector<int> low_sizes = split_at(split_unblocked, f, below).sizes;
    ASSERT_NE(low_sizes, split_at(split_unblocked, f, above).sizes) << "no change point in the range";
    while (std::nextafter(below, above) != above) {
        const double middle = std::max(below + (above - below) / 2, std::nextafter(below, above));
        (split_at(split_unblocked, f, middle).sizes == low_sizes ? below : above) = middle;
    }
    for (double pmax : {below, above}) {
        SCOPED_TRACE(testing::Message() << "PMAX " << std::setprecision(17) << pmax);
        const RSplit plain = split_at(split_unblocked, f, pmax);
        const RSplit blocked = split_at(split_blocked, f, pmax);
        EXPECT_EQ(joined(blocked.sizes), joined(plain.sizes));
        EXPECT_TRUE(same_bits(blocked.w, plain.w));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergedBlockRetry,
    ::testing::Values(RetryCase{"ThreeEigenvaluesOrTwoAndOne", 6, 3.80, 3.83},
                      RetryCase{"FourEigenvaluesOrTwoAndTwo", 7, 10.65, 10.67}),
    [](const ::testing::TestParamInfo<RetryCase>& param) { return param.param.name; });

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

// Under an Inf or NaN bound the whole call either refuses what the split
// left with the overflow error, or hands back a transformation that is one:
// finite, of unit columns, with a small residual. Which of the two a matrix
// near the overflow threshold gives depends on the BLAS's kernels (a fused
// multiply-add forms a product beyond the doubles exactly where a plain
// one overflows), so the cases below hold the call to that alternative and
// the refusal itself is tested on the check (ColumnsOfUnitNorm, above).
// The residual of a sound result is held to the threshold times cond_1(T),
// as for every unbounded split of the stress corpus.
void expect_refused_or_sound(const RMat& A, double bound) {
    const refhost::Outcome out = automatic_call(A, bound);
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
    return upper_triangular({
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
    });
}

TEST(SplitThroughModule, UnboundedSplitsNearOverflowAreRefusedOrSound) {
    for (int n : {4, velmar::kBlockedSplitMinOrder + 4}) {
        SCOPED_TRACE(n);
        for (double bound : {kInf, kNaN}) expect_refused_or_sound(nan_piece(n), bound);
    }
    SCOPED_TRACE("fuzzer's matrix");
    expect_refused_or_sound(fuzzer_zero_column(), kNaN);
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
            const RSchur f = schur_of<Real>(A);
            for (double bound : {1.0, 10.0, 100.0, 1e4}) {
                SCOPED_TRACE(testing::Message() << "n " << n << ", seed " << seed << ", bound " << bound);
                const refhost::Outcome out = automatic_call(A, bound);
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

// ---- The complex split alone --------------------------------------------------------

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

// zgees balances by permutation first and keeps the permutation in RWORK
// until it has back-transformed the Schur vectors; WORK (the Householder
// scalars and the QR iteration's work) must not share those doubles. A
// first column zero below its diagonal makes the balancing permute, so a
// RWORK inside WORK sends the back-transformation to rows that are not
// there. The whole call must give the split of zgees's Schur form of this
// order with a sound T.
TEST(ComplexSplitThroughModule, SchurVectorsOfAPermutedBalancingAreSound) {
    const int n = 200;
    std::mt19937 rng(1);
    CMat A = random_complex(n, n, rng);
    for (int i = 1; i < n; ++i) A(i, 0) = 0.0;
    const refhost::Outcome out = automatic_call(A, kDefaultBound);
    ASSERT_FALSE(out.failed) << out.error_identifier << ": " << out.error_message;
    EXPECT_FALSE(out.leaked());
    const CMat T = complex_from_host(out.results[0].get());
    const CMat B = complex_from_host(out.results[1].get());
    const Split<Complex> direct = split(split_by_size, schur_of<Complex>(A), kDefaultBound);
    EXPECT_TRUE(same_bits(T.a, direct.T.a) && same_bits(B.a, direct.B.a));
    EXPECT_EQ(transformation_defect(T, true), "");
    EXPECT_LT(similarity_residual(A, T, B), kResidualThreshold);
}

}  // namespace
