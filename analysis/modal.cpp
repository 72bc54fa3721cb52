// The modal form of a state-space model.
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/core.h"

namespace velmar_analysis {
namespace core {

namespace {

std::string shape(const MatrixIn& m) {
    return std::to_string(m.rows) + "-by-" + std::to_string(m.cols);
}

// Overloads for both element types, so that solved can call one name. LAPACK overwrites t with the
// LU factors and x with the solution; n is the leading dimension of both.
void gesv(int n, int m, double* t, int* piv, double* x, int& info) {
    LAPACK_dgesv(&n, &m, t, &n, piv, x, &n, &info);
}
void gesv(int n, int m, cplx* t, int* piv, cplx* x, int& info) {
    LAPACK_zgesv(&n, &m, t, &n, piv, x, &n, &info);
}

bool finite(double x) { return std::isfinite(x); }
bool finite(cplx x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }

// inv(T)*B by an LU solve (false when T is singular or an entry is not
// finite), in element type S.
template <typename S>
bool solved(const MatrixIn& T, const MatrixIn& B, Matrix* bm) {
    const int n = T.rows, m = B.cols;
    // x starts as the right-hand side B, and gesv turns it into inv(T)*B in place.
    std::vector<S> x = entries<S>(B);
    int info = 0;
    // LAPACK wants a leading dimension of at least 1, so an empty system would come back as an
    // argument error. Skipping the call leaves info at 0, and the empty result counts as solved.
    if (n > 0 && m > 0) {
        std::vector<int> piv(static_cast<std::size_t>(n));
        std::vector<S> lu = entries<S>(T);
        gesv(n, m, lu.data(), piv.data(), x.data(), info);
    }
    // Both tests are needed: info reports an exactly zero pivot, in which case x is no solution
    // although its entries may be finite, while a nearly singular T gives info 0 and can still
    // overflow.
    bool ok = info == 0;
    for (const S& v : x) ok = ok && finite(v);
    *bm = matrix_of(n, m, std::move(x));
    return ok;
}

// C*T (false when an entry is not finite), in element type S.
template <typename S>
bool times_t(const MatrixIn& C, const MatrixIn& T, Matrix* cm) {
    const int n = T.rows, p = C.rows;
    const std::vector<S> c = entries<S>(C);
    const std::vector<S> t = entries<S>(T);
    std::vector<S> y(count(p, n));
    // The inner dimension is n, the order of T: a 2-by-3 C and a 3-by-3 T call gemm(2, 3, 3) and
    // fill a 2-by-3 y.
    gemm(p, n, n, c.data(), t.data(), y.data());
    bool ok = true;
    for (const S& v : y) ok = ok && finite(v);
    *cm = matrix_of(p, n, std::move(y));
    return ok;
}

// Zero columns in B or zero rows in C pass, so a model may lack inputs or outputs. The shapes are
// settled before all_finite goes through the entries.
void require_model(const MatrixIn& B, const MatrixIn& C, int n) {
    if (B.rows != n || B.cols < 0) {
        fail("velmar:SizeMismatch", "B must be " + std::to_string(n) +
                                        "-by-any (the input matrix, one row per state), not " +
                                        shape(B));
    }
    if (C.cols != n || C.rows < 0) {
        fail("velmar:SizeMismatch", "C must be any-by-" + std::to_string(n) +
                                        " (the output matrix, one column per state), not " +
                                        shape(C));
    }
    if (!all_finite(B) || !all_finite(C)) {
        fail("velmar:OutputArguments", "All matrices must have finite entries");
    }
}

// Each product is complex when one of its own factors is, so a real T and B with a complex C give
// a real Bm and a complex Cm. The outputs are written before the checks throw, so after a failure
// they hold nothing usable.
void products(const MatrixIn& T, const MatrixIn& B, const MatrixIn& C, Matrix* bm, Matrix* cm) {
    const bool bm_ok = T.is_complex || B.is_complex ? solved<cplx>(T, B, bm)
                                                    : solved<double>(T, B, bm);
    if (!bm_ok) {
        fail("velmar:UnexpectedFailure", "Modal form overflowed: inv(T)*B cannot be represented.");
    }
    const bool cm_ok = T.is_complex || C.is_complex ? times_t<cplx>(C, T, cm)
                                                    : times_t<double>(C, T, cm);
    if (!cm_ok) {
        fail("velmar:UnexpectedFailure", "Modal form overflowed: C*T cannot be represented.");
    }
}

Modal modal(const MatrixIn& A, const MatrixIn& B, const MatrixIn& C, const ModalRequest& request,
            const Host& host) {
    require_module_input(A);
    const int n = A.rows;
    require_model(B, C, n);
    Modal r;
    Matrix T, Am;
    std::vector<double> blocks;
    // Both branches leave the same four things: T, the block-diagonal Am, the block sizes as
    // doubles and the warnings. The rest need not know which split was asked for.
    if (request.split == ModalSplit::limit) {
        ConditionLimit limit = search(A, request.target, host);
        T = std::move(limit.T);
        Am = std::move(limit.B);
        blocks = std::move(limit.blocks);
        r.warnings = std::move(limit.warnings);
    } else {
        ModuleRequest call;
        call.A = A;
        if (request.split == ModalSplit::prescribed) {
            call.mode = ModuleMode::prescribed;
            call.sizes = request.sizes;
        } else if (request.have_bound) {
            call.mode = ModuleMode::automatic;
            call.bound = request.bound;
        }
        ModuleResult m = call_module(host, call, n);
        T = std::move(m.T);
        Am = std::move(m.B);
        blocks = std::move(m.blocks);
        r.warnings = std::move(m.warnings);
    }
    std::vector<int> sizes;
    if (request.order) {
        // The views point into T and Am, so these are replaced after ordered has returned its own
        // matrices.
        Ordered o = ordered(T.view(), Am.view(), BlockList{blocks.data(), blocks.size()},
                            request.key, request.descending);
        T = std::move(o.T);
        Am = std::move(o.B);
        sizes = std::move(o.sizes);
    } else {
        sizes = sizes_of(n, BlockList{blocks.data(), blocks.size()});
    }
    r.blocks.assign(sizes.begin(), sizes.end());
    // This has to follow the reordering, so that the rows of Bm and the columns of Cm match the
    // final states, and precede the move of T, whose storage the view uses.
    products(T.view(), B, C, &r.Bm, &r.Cm);
    r.Am = std::move(Am);
    r.T = std::move(T);
    return r;
}

}  // namespace
}  // namespace core

Status modal_coordinates(const MatrixIn& A, const MatrixIn& B, const MatrixIn& C,
                         const ModalRequest& request, const Host& host, Modal* result) {
    // The assignment happens after modal returns, so a failure inside it leaves *result untouched.
    return core::guarded([&] { *result = core::modal(A, B, C, request, host); });
}

Status modal_products(const MatrixIn& T, const MatrixIn& B, const MatrixIn& C, Matrix* Bm,
                      Matrix* Cm) {
    return core::guarded([&] {
        // Here T comes from the caller and not from the module, so its shape and entries are
        // checked before T.rows serves as the state count.
        core::require_square_finite(T, "T");
        core::require_model(B, C, T.rows);
        core::products(T, B, C, Bm, Cm);
    });
}

}  // namespace velmar_analysis
