// Hessenberg and Hessenberg-triangular reduction of real and complex
// state-space models, run as host calls of the reference host so that the
// allocator and the error service are live.
//
// The transformations L and R are taken from a run that returns them (B's
// and C's buffers receive L and R) on the same A and E; the run under test
// is then checked against them with the scaled residuals
//   ||L^H*L - I|| / (n*eps),  ||L*A0*R - A|| / (n*eps*||A0||),  ...
// and the structure of A and E exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <ostream>

#include "gateway/numeric_libraries.h"
#include "kernels/hessenberg/hessenberg_reduction.h"
#include "refhost/reference_host.h"
#include "tests/support/numeric_checks.h"

namespace {

using testing_support::cplx;
using testing_support::kResidualThreshold;
using testing_support::Mat;

const char kFailureId[] = "velmar:UnexpectedFailure";
const char kFailureMessage[] = "Reduction to Hessenberg form failed.";

template <typename T> struct Ops;

template <> struct Ops<double> {
    static constexpr const char* kName = "real";
    static void reduce(double* A, double* E, int n, bool ub, double* B, int m, bool uc, double* C,
                       int p, double* dwork, int ldwork, const double* beta,
                       const double* alpha) {
        velmar::reduce_to_hessenberg_real(A, E, n, ub, B, m, uc, C, p, dwork, ldwork, beta,
                                          alpha);
    }
    static Mat<double> random(int r, int c, std::mt19937& rng) {
        return testing_support::random_real(r, c, rng);
    }
    static double conj(double x) { return x; }
    static void gehrd(int n, double* a, double* tau, double* work, int lwork, int* info) {
        const int one = 1;
        LAPACK_dgehrd(&n, &one, &n, a, &n, tau, work, &lwork, info);
    }
    static void geqrf(int n, double* a, double* tau, double* work, int lwork, int* info) {
        LAPACK_dgeqrf(&n, &n, a, &n, tau, work, &lwork, info);
    }
    static void org2r(int n, double* a, const double* tau, double* work, int* info) {
        dorg2r_(&n, &n, &n, a, &n, tau, work, info);
    }
};

template <> struct Ops<cplx> {
    static constexpr const char* kName = "complex";
    static void reduce(cplx* A, cplx* E, int n, bool ub, cplx* B, int m, bool uc, cplx* C, int p,
                       cplx* dwork, int ldwork, const cplx* beta, const cplx* alpha) {
        velmar::reduce_to_hessenberg_complex(d(A), d(E), n, ub, d(B), m, uc, d(C), p, d(dwork),
                                             ldwork, d(beta), d(alpha));
    }
    static Mat<cplx> random(int r, int c, std::mt19937& rng) {
        return testing_support::random_complex(r, c, rng);
    }
    static cplx conj(cplx x) { return std::conj(x); }
    static void gehrd(int n, cplx* a, cplx* tau, cplx* work, int lwork, int* info) {
        const int one = 1;
        LAPACK_zgehrd(&n, &one, &n, a, &n, tau, work, &lwork, info);
    }
    static void geqrf(int n, cplx* a, cplx* tau, cplx* work, int lwork, int* info) {
        LAPACK_zgeqrf(&n, &n, a, &n, tau, work, &lwork, info);
    }
    static void org2r(int n, cplx* a, const cplx* tau, cplx* work, int* info) {
        zung2r_(&n, &n, &n, a, &n, tau, work, info);
    }

private:
    static double* d(cplx* p) { return reinterpret_cast<double*>(p); }
    static const double* d(const cplx* p) { return reinterpret_cast<const double*>(p); }
};

// What the kernel is called with.
struct Shape {
    bool with_e;
    int n, m, p;
    bool update_b, update_c;
};

// The documented minimum of LWORK = ldwork - n for a shape.
std::int64_t minimum_lwork(const Shape& s) {
    const std::int64_t n = s.n;
    std::int64_t need = n;
    if (s.with_e) {
        need = std::max(need, n * s.m);
        if (s.update_c) need = std::max(need, n * s.p);
    } else {
        if (s.update_b) need = std::max<std::int64_t>(need, s.m);
        if (s.update_c) need = std::max<std::int64_t>(need, s.p);
    }
    return need;
}

template <typename T> struct Model {
    Mat<T> A, E, B, C;  // B is n x m, C is p x n
};

template <typename T> Model<T> random_model(const Shape& s, unsigned seed) {
    std::mt19937 rng(seed);
    Model<T> model;
    model.A = Ops<T>::random(s.n, s.n, rng);
    model.E = Ops<T>::random(s.n, s.n, rng);
    model.B = Ops<T>::random(s.n, std::max(s.m, 0), rng);
    model.C = Ops<T>::random(std::max(s.p, 0), s.n, rng);
    return model;
}

// The buffers after one call, and the host's report on it.
template <typename T> struct CallResult {
    Mat<T> A, E;
    std::vector<T> B, C, dwork;
    refhost::Outcome outcome;
};

template <typename T>
CallResult<T> reduce(const Shape& s, const Model<T>& model, int ldwork, const T* alpha = nullptr,
              const T* beta = nullptr) {
    CallResult<T> run;
    run.A = model.A;
    run.E = model.E;
    const std::size_t n = static_cast<std::size_t>(std::max(s.n, 0));
    const std::size_t m = static_cast<std::size_t>(std::max(s.m, 0));
    // Room for what each buffer must hold; never empty, so no null data.
    if (s.update_b) {
        run.B = model.B.a;
    } else {
        run.B.assign(n * (s.with_e ? std::max(n, m) : n), T(0));
    }
    run.B.resize(std::max<std::size_t>(run.B.size(), 1));
    run.C = s.update_c ? model.C.a : std::vector<T>(n * n, T(0));
    run.C.resize(std::max<std::size_t>(run.C.size(), 1));
    run.dwork.assign(static_cast<std::size_t>(std::max(ldwork, 1)), T(0));
    run.outcome = refhost::invoke([&](hxArray**) {
        Ops<T>::reduce(run.A.a.data(), s.with_e ? run.E.a.data() : nullptr, s.n, s.update_b,
                       run.B.data(), s.m, s.update_c, run.C.data(), s.p, run.dwork.data(), ldwork,
                       beta, alpha);
    });
    return run;
}

template <typename T> Mat<T> as_matrix(const std::vector<T>& values, int rows, int cols) {
    Mat<T> x(rows, cols);
    std::copy_n(values.begin(), x.a.size(), x.a.begin());
    return x;
}

template <typename T> Mat<T> columns(const Mat<T>& x, int first, int count) {
    Mat<T> y(x.rows, count);
    for (int j = 0; j < count; ++j)
        for (int i = 0; i < x.rows; ++i) y(i, j) = x(i, first + j);
    return y;
}

// ||X - Y||_1 / (n * eps * scale); 0 when both are empty.
template <typename T> double scaled_difference(const Mat<T>& x, const Mat<T>& y, int n,
                                               double scale) {
    if (x.a.empty()) return 0.0;
    const double diff = testing_support::norm1(testing_support::subtract(x, y));
    if (diff == 0.0) return 0.0;
    return diff / (n * DBL_EPSILON * scale);
}

template <typename T> Mat<T> times(const Mat<T>& x, const Mat<T>& y) {
    return testing_support::multiply(x, y);
}

// A with everything below its first subdiagonal cleared.
template <typename T> Mat<T> hessenberg_part(const Mat<T>& a) {
    Mat<T> h = a;
    for (int j = 0; j < a.cols; ++j)
        for (int i = j + 2; i < a.rows; ++i) h(i, j) = T(0);
    return h;
}

template <typename T> bool zero_below(const Mat<T>& a, int k) {
    for (int j = 0; j < a.cols; ++j)
        for (int i = j + k + 1; i < a.rows; ++i)
            if (a(i, j) != T(0)) return false;
    return true;
}

// Qe^H of the QR factorization of E as the kernel forms it: the same
// routines with the same workspace, so the comparison can be exact.
template <typename T> Mat<T> qe_adjoint(const Mat<T>& E, int ldwork) {
    const int n = E.rows;
    Mat<T> qr = E;
    std::vector<T> tau(n), work(static_cast<std::size_t>(ldwork - n));
    int info = 0;
    Ops<T>::geqrf(n, qr.a.data(), tau.data(), work.data(), ldwork - n, &info);
    EXPECT_EQ(info, 0);
    Ops<T>::org2r(n, qr.a.data(), tau.data(), work.data(), &info);
    EXPECT_EQ(info, 0);
    return testing_support::conjugate_transpose(qr);
}

// ---- The reduction across orders, column and row counts, options ----------

struct ReductionCase {
    bool is_complex;
    Shape shape;
    int extra_work;  // values of dwork beyond the documented minimum
};

std::string case_name(const ::testing::TestParamInfo<ReductionCase>& param_info) {
    const ReductionCase& c = param_info.param;
    const Shape& s = c.shape;
    return std::string(c.is_complex ? "complex" : "real") + (s.with_e ? "_E" : "_noE") + "_n" +
           std::to_string(s.n) + "_m" + std::to_string(s.m) + "_p" + std::to_string(s.p) +
           (s.update_b ? "_updB" : "_formL") + (s.update_c ? "_updC" : "_formR") +
           (c.extra_work > 0 ? "_blocked" : "");
}

std::vector<ReductionCase> reduction_cases() {
    std::vector<ReductionCase> cases;
    for (bool is_complex : {false, true})
        for (bool with_e : {false, true})
            for (int n : {1, 2, 5, 30})
                for (int m : {0, 1, n + 2})
                    for (int p : {0, 1, n + 2})
                        for (bool ub : {false, true})
                            for (bool uc : {false, true}) {
                                // C needs at least one row to be transformed;
                                // p = 0 with update_c is a failure case below.
                                if (uc && p == 0) continue;
                                cases.push_back({is_complex, {with_e, n, m, p, ub, uc}, 0});
                            }
    // Orders and workspaces large enough for LAPACK's blocked code, which
    // uses all of the workspace it is given.
    for (bool is_complex : {false, true})
        for (bool with_e : {false, true})
            for (bool both : {false, true})
                cases.push_back({is_complex, {with_e, 150, 7, 9, both, both}, 150 * 64 + 4160});
    return cases;
}

template <typename T> void check_reduction(const ReductionCase& c) {
    const Shape& s = c.shape;
    const int n = s.n;
    const Model<T> model = random_model<T>(s, 1000u + static_cast<unsigned>(n * 31 + s.m * 7 + s.p));
    // One workspace for the run under test and the run that returns L and R,
    // so that both make the same blocking choices.
    Shape returning = s;
    returning.update_b = returning.update_c = false;
    returning.m = n;
    const int ldwork = n + static_cast<int>(std::max(minimum_lwork(s), minimum_lwork(returning))) +
                       c.extra_work;
    const T one(1), zero(0);
    const T* alpha = s.with_e ? &one : nullptr;  // not read without E
    const T* beta = s.with_e ? &zero : nullptr;

    const CallResult<T> run = reduce(s, model, ldwork, alpha, beta);
    ASSERT_FALSE(run.outcome.failed) << run.outcome.error_identifier;
    EXPECT_FALSE(run.outcome.leaked());
    EXPECT_EQ(run.outcome.allocations, s.with_e ? 2u : 0u);

    const CallResult<T> ref = reduce(returning, model, ldwork, alpha, beta);
    ASSERT_FALSE(ref.outcome.failed);
    const Mat<T> L = as_matrix(ref.B, n, n);
    const Mat<T> R = as_matrix(ref.C, n, n);
    EXPECT_LT(testing_support::orthogonality_residual(L), kResidualThreshold);
    EXPECT_LT(testing_support::orthogonality_residual(R), kResidualThreshold);

    const double normA = testing_support::norm1(model.A);
    if (s.with_e) {
        EXPECT_TRUE(zero_below(run.A, 1)) << "A is not exactly upper Hessenberg";
        EXPECT_TRUE(zero_below(run.E, 0)) << "E is not exactly upper triangular";
        EXPECT_LT(scaled_difference(times(times(L, model.A), R), run.A, n, normA),
                  kResidualThreshold);
        EXPECT_LT(scaled_difference(times(times(L, model.E), R), run.E, n,
                                    testing_support::norm1(model.E)),
                  kResidualThreshold);
    } else {
        EXPECT_LT(scaled_difference(times(times(L, model.A), R), hessenberg_part(run.A), n, normA),
                  kResidualThreshold);
        // A and TAU are exactly what the Hessenberg reduction alone leaves:
        // the reflector vectors stay below the subdiagonal.
        Mat<T> alone = model.A;
        std::vector<T> tau(n), work(static_cast<std::size_t>(ldwork - n));
        int info = 0;
        Ops<T>::gehrd(n, alone.a.data(), tau.data(), work.data(), ldwork - n, &info);
        ASSERT_EQ(info, 0);
        EXPECT_TRUE(run.A.a == alone.a) << "A differs from the reduction alone";
        EXPECT_TRUE(std::equal(tau.begin(), tau.end(), run.dwork.begin())) << "TAU differs";
    }

    // B's buffer.
    if (s.update_b) {
        const Mat<T> B = as_matrix(run.B, n, s.m);
        EXPECT_LT(scaled_difference(times(L, model.B), B, n, testing_support::norm1(model.B)),
                  kResidualThreshold);
    } else if (!s.with_e || s.m >= n) {
        const Mat<T> buffer = as_matrix(run.B, n, n);
        EXPECT_LT(scaled_difference(L, buffer, n, 1.0), kResidualThreshold);
        if (s.with_e && s.m > n) {
            // Columns beyond n were zero and Q1^H times zero stays zero.
            for (std::size_t k = static_cast<std::size_t>(n) * n; k < run.B.size(); ++k)
                EXPECT_EQ(run.B[k], T(0)) << k;
        }
    } else {
        // With E and m < n only the first m columns receive Q1^H; the others
        // keep Qe^H from the QR factorization of E.
        const Mat<T> buffer = as_matrix(run.B, n, n);
        EXPECT_LT(scaled_difference(columns(L, 0, s.m), columns(buffer, 0, s.m), n, 1.0),
                  kResidualThreshold);
        const Mat<T> kept = columns(qe_adjoint(model.E, ldwork), s.m, n - s.m);
        EXPECT_TRUE(columns(buffer, s.m, n - s.m).a == kept.a) << "columns m+1 ... n changed";
    }

    // C's buffer.
    if (s.update_c) {
        const Mat<T> C = as_matrix(run.C, s.p, n);
        EXPECT_LT(scaled_difference(times(model.C, R), C, n, testing_support::norm1(model.C)),
                  kResidualThreshold);
    } else {
        EXPECT_LT(scaled_difference(R, as_matrix(run.C, n, n), n, 1.0), kResidualThreshold);
    }
}

// Names the case in test listings, as the test name does.
void PrintTo(const ReductionCase& c, std::ostream* os) {
    *os << case_name(::testing::TestParamInfo<ReductionCase>(c, 0));
}

class Reduction : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(Reduction, TransformsTheModelOrthogonally) {
    if (GetParam().is_complex) {
        check_reduction<cplx>(GetParam());
    } else {
        check_reduction<double>(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Reduction, ::testing::ValuesIn(reduction_cases()), case_name);

// ---- alpha and beta of the two products of the path with E ----------------

template <typename T> void check_scaled_products(bool update_b, T alpha, T beta) {
    const Shape s{true, 6, update_b ? 4 : 6, 3, update_b, true};
    const Model<T> model = random_model<T>(s, 77u);
    Shape returning = s;
    returning.update_b = returning.update_c = false;
    returning.m = s.n;
    const int ldwork = s.n + static_cast<int>(minimum_lwork(s) + minimum_lwork(returning));
    const T one(1), zero(0);
    const CallResult<T> run = reduce(s, model, ldwork, &alpha, &beta);
    ASSERT_FALSE(run.outcome.failed);
    EXPECT_FALSE(run.outcome.leaked());
    const CallResult<T> ref = reduce(returning, model, ldwork, &one, &zero);
    ASSERT_FALSE(ref.outcome.failed);
    const Mat<T> L = as_matrix(ref.B, s.n, s.n);
    const Mat<T> R = as_matrix(ref.C, s.n, s.n);
    const Mat<T> Qe_adj = qe_adjoint(model.E, ldwork);

    // X: B's buffer after the QR step (Qe^H*B, or Qe^H itself). Q1^H*X is L*B
    // or L, so the buffer must hold alpha*L*B + beta*Qe^H*B (or the same
    // without B).
    const Mat<T> Bx = update_b ? model.B : testing_support::identity<T>(s.n);
    Mat<T> want_b = times(L, Bx);
    const Mat<T> x = times(Qe_adj, Bx);
    for (std::size_t k = 0; k < want_b.a.size(); ++k) want_b.a[k] = alpha * want_b.a[k] + beta * x.a[k];
    const double scale = (std::abs(alpha) + std::abs(beta)) * testing_support::norm1(Bx);
    EXPECT_LT(scaled_difference(want_b, as_matrix(run.B, s.n, s.m), s.n, scale),
              kResidualThreshold);

    Mat<T> want_c = times(model.C, R);
    for (std::size_t k = 0; k < want_c.a.size(); ++k)
        want_c.a[k] = alpha * want_c.a[k] + beta * model.C.a[k];
    EXPECT_LT(scaled_difference(want_c, as_matrix(run.C, s.p, s.n), s.n,
                                (std::abs(alpha) + std::abs(beta)) * testing_support::norm1(model.C)),
              kResidualThreshold);
    // A and E do not see alpha and beta.
    EXPECT_TRUE(run.A.a == ref.A.a);
    EXPECT_TRUE(run.E.a == ref.E.a);
}

TEST(ReductionWithE, AlphaAndBetaScaleBothProducts) {
    for (bool update_b : {true, false}) {
        SCOPED_TRACE(update_b ? "update_b" : "L in B's buffer");
        check_scaled_products<double>(update_b, 2.5, -0.75);
        check_scaled_products<cplx>(update_b, cplx(0.5, 1.5), cplx(-1.0, 0.25));
    }
}

// ---- Arguments refused before any routine runs -----------------------------

struct ArgumentCase {
    const char* name;
    Shape shape;
    std::int64_t ldwork_minus_n_minus_minimum;  // ldwork = n + minimum + this
    bool fails;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class Arguments : public ::testing::TestWithParam<std::tuple<bool, ArgumentCase>> {};

template <typename T> void check_arguments(const ArgumentCase& c) {
    const Shape& s = c.shape;
    const int order = std::max(s.n, 1);
    std::mt19937 rng(5u);
    const Mat<T> A0 = Ops<T>::random(order, order, rng);
    const Mat<T> E0 = Ops<T>::random(order, order, rng);
    const std::int64_t ldwork64 =
        static_cast<std::int64_t>(s.n) + minimum_lwork(s) + c.ldwork_minus_n_minus_minimum;
    const int ldwork = static_cast<int>(std::clamp<std::int64_t>(ldwork64, INT_MIN, INT_MAX));

    // Buffers large enough for every call that is not refused; a refused
    // m or p never has its buffer read.
    const std::size_t nn = static_cast<std::size_t>(order) * order;
    const std::size_t ld = static_cast<std::size_t>(order);
    CallResult<T> run;
    run.A = A0;
    run.E = E0;
    run.B.assign(std::max(nn, ld * static_cast<std::size_t>(std::clamp(s.m, 0, 64))), T(0.5));
    run.C.assign(std::max(nn, ld * static_cast<std::size_t>(std::clamp(s.p, 0, 64))), T(0.5));
    run.dwork.assign(static_cast<std::size_t>(std::clamp(ldwork, 1, 1 << 20)), T(0));
    const T one(1), zero(0);
    run.outcome = refhost::invoke([&](hxArray**) {
        Ops<T>::reduce(run.A.a.data(), s.with_e ? run.E.a.data() : nullptr, s.n, s.update_b,
                       run.B.data(), s.m, s.update_c, run.C.data(), s.p, run.dwork.data(), ldwork,
                       &zero, &one);
    });
    EXPECT_EQ(run.outcome.failed, c.fails);
    if (c.fails) {
        EXPECT_EQ(run.outcome.error_identifier, kFailureId);
        EXPECT_EQ(run.outcome.error_message, kFailureMessage);
        // Refused before any routine ran: nothing was touched or allocated.
        EXPECT_TRUE(run.A.a == A0.a);
        EXPECT_TRUE(run.E.a == E0.a);
        EXPECT_EQ(run.outcome.allocations, 0u);
    } else {
        EXPECT_FALSE(run.outcome.leaked());
    }
}

TEST_P(Arguments, AreRefusedOnlyWhenARoutineWouldRefuseThem) {
    const bool is_complex = std::get<0>(GetParam());
    const ArgumentCase& c = std::get<1>(GetParam());
    if (is_complex) {
        check_arguments<cplx>(c);
    } else {
        check_arguments<double>(c);
    }
    // The process lives on and the next call works.
    const Shape ok{c.shape.with_e, 3, 2, 2, true, true};
    const Model<cplx> model = random_model<cplx>(ok, 9u);
    const cplx one(1), zero(0);
    const CallResult<cplx> after =
        reduce(ok, model, 3 + static_cast<int>(minimum_lwork(ok)), &one, &zero);
    EXPECT_FALSE(after.outcome.failed);
}

const ArgumentCase kArgumentCases[] = {
    // Order.
    {"n_zero", {false, 0, 1, 1, true, true}, 0, true},
    {"n_zero_with_E", {true, 0, 1, 1, true, true}, 0, true},
    {"n_negative", {false, -3, 1, 1, false, false}, 5, true},
    // Workspace at and one below each minimum: LWORK >= max(n, m, p) without E.
    {"noE_n_bounds", {false, 5, 2, 3, true, true}, 0, false},
    {"noE_n_bounds_short", {false, 5, 2, 3, true, true}, -1, true},
    {"noE_m_bounds", {false, 5, 8, 3, true, true}, 0, false},
    {"noE_m_bounds_short", {false, 5, 8, 3, true, true}, -1, true},
    {"noE_p_bounds", {false, 5, 3, 9, true, true}, 0, false},
    {"noE_p_bounds_short", {false, 5, 3, 9, true, true}, -1, true},
    {"noE_unread_m_p_do_not_count", {false, 5, 50, 60, false, false}, 0, false},
    // ldwork = n - 1 would make every LWORK -1, a workspace query.
    {"noE_lwork_minus_one", {false, 5, 2, 3, true, true}, -6, true},
    {"noE_ldwork_int_min", {false, 5, 2, 3, true, true}, INT_MIN, true},
    // With E: LWORK >= max(n, n*m, n*p if update_c), n*m even without update_b.
    {"E_nm_bounds", {true, 4, 3, 6, true, true}, 0, false},
    {"E_np_bounds_short", {true, 4, 3, 6, true, true}, -1, true},
    {"E_nm_without_update_b", {true, 4, 6, 2, false, true}, 0, false},
    {"E_nm_without_update_b_short", {true, 4, 6, 2, false, true}, -1, true},
    {"E_unread_p_does_not_count", {true, 4, 1, 100, true, false}, 0, false},
    {"E_n1_m0", {true, 1, 0, 1, true, true}, 0, false},
    {"E_n1_m0_short", {true, 1, 0, 1, true, true}, -1, true},
    {"E_nm_overflows_int", {true, 4, INT_MAX / 2, 1, true, true}, INT_MIN, true},
    // Column and row counts that a routine would refuse.
    {"noE_negative_m", {false, 4, -1, 2, true, true}, 0, true},
    {"noE_negative_m_unread", {false, 4, -1, 2, false, true}, 0, false},
    {"E_negative_m_without_update_b", {true, 4, -1, 2, false, true}, 0, true},
    {"noE_p_zero_with_update_c", {false, 4, 2, 0, true, true}, 0, true},
    {"E_p_zero_with_update_c", {true, 4, 2, 0, true, true}, 0, true},
    {"noE_p_zero_unread", {false, 4, 2, 0, true, false}, 0, false},
    {"E_p_negative_unread", {true, 4, 2, -2, true, false}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kArgumentCases)),
    [](const ::testing::TestParamInfo<std::tuple<bool, ArgumentCase>>& param_info) {
        return std::string(std::get<0>(param_info.param) ? "complex_" : "real_") +
               std::get<1>(param_info.param).name;
    });

}  // namespace
