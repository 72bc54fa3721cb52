// The analysis's Schur form and the search of the bound for a limit on
// cond_1(T).
#include <algorithm>
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/core.h"
#include "blockdiag/schur_stage.h"

namespace velmar_analysis {
namespace core {
namespace {

// The host's progress function behind the module's report of progress:
// a nonzero return leaves the reduction by an exception, which the
// reduction allows.
void report(void* context, double fraction) {
    const Host* host = static_cast<const Host*>(context);
    if (host->progress(host->context, fraction) != 0) throw CallbackStop{};
}

double* doubles(std::vector<double>& v) { return v.data(); }
double* doubles(std::vector<cplx>& v) { return reinterpret_cast<double*>(v.data()); }

template <typename S>
SchurForm schur_of(const MatrixIn& A, const Host& host) {
    const int n = A.rows;
    const bool is_complex = std::is_same<S, cplx>::value;
    std::vector<S> s = entries<S>(A);
    std::vector<S> u(count(n, n));
    std::vector<double> w(2 * static_cast<std::size_t>(n));
    std::vector<double> work(velmar::schur_stage_workspace_size(n, is_complex));
    velmar::schur_progress progress;
    progress.report = report;
    progress.context = const_cast<Host*>(&host);
    int exponent = 0;
    const int info = velmar::automatic_schur_stage(n, is_complex, doubles(s), doubles(u), w.data(),
                                                   work.data(), work.size(), &exponent,
                                                   host.progress ? &progress : nullptr);
    if (info != 0) fail("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed");
    // Exact zeros below the (quasi) triangle: ZGEES leaves its rotations'
    // traces there, the real form its zeros already.
    const int below = is_complex ? 1 : 2;
    for (int j = 0; j < n; ++j) {
        for (int i = j + below; i < n; ++i) s[i + count(n, j)] = S(0.0);
    }
    SchurForm f;
    f.U = matrix_of(n, n, std::move(u));
    f.S = matrix_of(n, n, std::move(s));
    f.exponent = exponent;
    return f;
}

// B's entries times 2^-exponent; false where one overflows.
template <typename S>
bool scale_back(std::vector<S>& b, int exponent);

template <>
bool scale_back<double>(std::vector<double>& b, int exponent) {
    bool finite = true;
    for (double& x : b) {
        x = std::ldexp(x, -exponent);
        finite = finite && std::isfinite(x);
    }
    return finite;
}

template <>
bool scale_back<cplx>(std::vector<cplx>& b, int exponent) {
    bool finite = true;
    for (cplx& x : b) {
        x = cplx(std::ldexp(x.real(), -exponent), std::ldexp(x.imag(), -exponent));
        finite = finite && std::isfinite(x.real()) && std::isfinite(x.imag());
    }
    return finite;
}

void promote(Matrix& m) {
    if (m.is_complex) return;
    m.complex = entries<cplx>(m.view());
    m.real.clear();
    m.real.shrink_to_fit();
    m.is_complex = true;
}

}  // namespace

SchurForm compute_schur_form(const MatrixIn& A, const Host& host) {
    require_module_input(A);
    if (A.rows == 0) {
        SchurForm f;
        f.U = A.is_complex ? matrix_of(0, 0, std::vector<cplx>{}) : matrix_of(0, 0, std::vector<double>{});
        f.S = f.U;
        return f;
    }
    return A.is_complex ? schur_of<cplx>(A, host) : schur_of<double>(A, host);
}

void fold_back(const SchurForm& schur, ModuleResult& result) {
    const int n = schur.U.rows;
    if (!schur.U.is_complex && !result.T.is_complex) {
        std::vector<double> t(count(n, n));
        gemm(n, n, n, schur.U.real.data(), result.T.real.data(), t.data());
        result.T.real = std::move(t);
    } else {
        const std::vector<cplx> u = entries<cplx>(schur.U.view());
        promote(result.T);
        std::vector<cplx> t(count(n, n));
        gemm(n, n, n, u.data(), result.T.complex.data(), t.data());
        result.T.complex = std::move(t);
    }
    if (schur.exponent != 0) {
        const bool finite = result.B.is_complex ? scale_back(result.B.complex, schur.exponent)
                                                : scale_back(result.B.real, schur.exponent);
        if (!finite) {
            fail("velmar:UnexpectedFailure",
                 "Block-diagonal form overflowed: B cannot be represented.");
        }
    }
}

namespace {

double estimate(const Matrix& T) {
    double c = 0.0;
    const Status s = condition_estimate(T.view(), &c);
    if (!s.ok()) throw Failure{s.identifier, s.message};
    return c;
}

}  // namespace

ConditionLimit search(const MatrixIn& A, double target, const Host& host) {
    require_module_input(A);
    if (!(target >= 1.0)) {
        fail("velmar:InputArguments",
             "The condition target must be at least 1 (cond(T) is never below 1).");
    }
    const int n = A.rows;
    ConditionLimit best;
    best.bound = target;
    if (n == 0) {
        best.T = A.is_complex ? matrix_of(0, 0, std::vector<cplx>{})
                              : matrix_of(0, 0, std::vector<double>{});
        best.B = best.T;
        return best;
    }
    const SchurForm schur = compute_schur_form(A, host);

    // No split beyond (n*target)^2 can keep cond_1(T) at the target; the
    // product is formed in doubles, where a target up to the largest
    // double gives at most infinity, which the cap takes.
    const double nt = static_cast<double>(n) * target;
    const double ceiling = std::min(0x1p104, std::max(target, nt * nt));
    bool found = false;
    int trials = 0;
    auto trial = [&](double bound) {
        ModuleRequest request;
        request.A = schur.S.view();
        request.mode = ModuleMode::automatic;
        request.bound = bound;
        ModuleResult r = call_module(host, request, n);
        fold_back(schur, r);
        const double condition = estimate(r.T);
        ++trials;
        const bool met = condition <= target;
        if (met && (!found || r.blocks.size() > best.blocks.size() ||
                    (r.blocks.size() == best.blocks.size() && condition < best.condition))) {
            found = true;
            best.T = std::move(r.T);
            best.B = std::move(r.B);
            best.blocks = std::move(r.blocks);
            best.warnings = std::move(r.warnings);
            best.condition = condition;
            best.bound = bound;
        }
        return met;
    };
    // Bisection of log(bound) between a bound that met the target and one
    // that did not, until they are within a factor 2.
    auto bisect = [&](double low, double high) {
        while (high > 2 * low && trials < kSearchTrials) {
            const double middle = std::sqrt(low) * std::sqrt(high);
            if (trial(middle)) {
                low = middle;
            } else {
                high = middle;
            }
        }
    };

    const double first = std::min(target, ceiling);
    if (trial(first)) {
        if (first < ceiling) {
            if (!trial(ceiling)) bisect(first, ceiling);
        }
    } else if (first > 1.0) {
        // Downward: the estimate tends to grow with the bound, and trials
        // at small bounds, where few blocks split, cost the most; so
        // first^(1/2), first^(1/4), ... while they are more than a factor 2
        // above 1, then 1 itself, until one meets the target (bisection
        // then between it and the failed bound above it).
        std::vector<double> failed{first};  // descending
        bool met = false;
        while (!met && trials < kSearchTrials && failed.back() > 1.0) {
            const double above = failed.back();
            const double next = above > 2.0 ? std::sqrt(above) : 1.0;
            if (trial(next)) {
                met = true;
                bisect(next, above);
            } else {
                failed.push_back(next);
            }
        }
        // None met it, but the estimate is not monotone in the bound: the
        // middles (in log) of the widest gaps between the failed bounds,
        // the upper one first among equal gaps, until every gap is within
        // a factor 2.
        while (!met && trials < kSearchTrials) {
            std::size_t widest = 0;
            for (std::size_t k = 1; k + 1 < failed.size(); ++k) {
                if (failed[k] / failed[k + 1] > failed[widest] / failed[widest + 1]) widest = k;
            }
            if (failed.size() < 2 || failed[widest] / failed[widest + 1] <= 2.0) break;
            const double middle = std::sqrt(failed[widest]) * std::sqrt(failed[widest + 1]);
            if (trial(middle)) {
                met = true;
                bisect(middle, failed[widest]);
            } else {
                failed.insert(failed.begin() + static_cast<std::ptrdiff_t>(widest) + 1, middle);
            }
        }
    }
    best.trials = trials;
    if (found) return best;

    // No bound met it: the identity.
    best.T = A.is_complex ? matrix_of(n, n, std::vector<cplx>(count(n, n)))
                          : matrix_of(n, n, std::vector<double>(count(n, n)));
    for (int k = 0; k < n; ++k) {
        if (A.is_complex) {
            best.T.complex[k + count(n, k)] = 1.0;
        } else {
            best.T.real[k + count(n, k)] = 1.0;
        }
    }
    best.B = A.is_complex ? matrix_of(n, n, entries<cplx>(A)) : matrix_of(n, n, entries<double>(A));
    best.blocks = {static_cast<double>(n)};
    best.warnings.clear();
    best.condition = 1.0;
    best.bound = NAN;
    return best;
}

}  // namespace core

Status schur_form(const MatrixIn& A, const Host& host, SchurForm* result) {
    return core::guarded([&] { *result = core::compute_schur_form(A, host); });
}

Status limit_condition(const MatrixIn& A, double target, const Host& host,
                       ConditionLimit* result) {
    return core::guarded([&] { *result = core::search(A, target, host); });
}

}  // namespace velmar_analysis
