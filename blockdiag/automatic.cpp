#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "blockdiag/modes.h"
#include "blockdiag/automatic_complex.h"
#include "blockdiag/block_split.h"
#include "blockdiag/complex_split.h"
#include "arrays/matrix_predicates.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/real_schur.h"
#include "blockdiag/schur_stage.h"
#include "gateway/numeric_libraries.h"
#include "gateway/optional_services.h"

namespace velmar {

// dgees's rule (beside dgees_workspace_size) serves zgees too, counted in
// complex elements.
std::int64_t schur_workspace(int n) { return static_cast<std::int64_t>(dgees_workspace_size(n)); }

namespace {

// The shared work area of the Schur form and the split, the larger of the
// two needs.
std::size_t work_area_doubles(int n) {
    return std::max(real_schur_workspace_size(schur_by_size, n),
                    split_workspace_size(split_by_size, n));
}

void report_schur_progress(void* /*context*/, double fraction) {
    report_stage(gwSTAGE_SCHUR, fraction);
}

}  // namespace

void split_automatic(split_choice choice, int n, bool is_complex, double pmax, double* working,
                     double* transformation, int* block_count, int* block_sizes, double* w,
                     double* work, std::size_t work_doubles, int threads) {
    const std::size_t order = static_cast<std::size_t>(n);
    const int status =
        is_complex ? split_complex_schur_form(choice, n, pmax, working, n, transformation, n,
                                              block_count, block_sizes, w, work, work_doubles)
                   : split_schur_form(choice, n, pmax, working, n, transformation, n, block_count,
                                      block_sizes, w, w + order, work, work_doubles, threads);
    // The split refuses only arguments of this call (INFO = -i), never the
    // data, and then leaves everything as it was: a fault of the module,
    // not a result.
    if (status != 0) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure", "Reduction to block-diagonal form failed.");
    }
    // Under an unbounded condition (an Inf or NaN bound) a split may need a
    // transformation too large to represent; infinities or NaNs are not
    // handed back as T and B. T is checked on its own account: where the
    // update of a right-hand side overflows to +Inf and -Inf in one sum,
    // the piece solved from it is a NaN, which the norm test lets pass (a
    // NaN is not above PMAX). The columns of T that the step updates become
    // NaN, and B stays finite, because a column's block of B is scaled only
    // when the column's norm exceeds the safe minimum, which a NaN norm
    // does not. A column beyond the doubles can also come back finite but
    // destroyed (exactly zero), so every column's norm is checked too.
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t doubles = width * order * order;
    if (!all_finite_values(working, doubles) || !all_finite_values(transformation, doubles) ||
        !columns_of_unit_norm(transformation, n, width)) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                         "Transformation overflowed while decoupling the blocks.");
    }
}

void finish_automatic(int result_count, hxArray* results[], double* working,
                      std::size_t doubles, int exponent, const int* block_sizes,
                      int block_count) {
    // Scaling B back multiplies by 2^-exponent; where B's entries are
    // larger than the doubles can hold, the call fails instead of returning
    // infinities.
    if (exponent != 0) {
        scale_by_power_of_two(working, doubles, -exponent);
        if (!all_finite_values(working, doubles)) {
            gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                             "Block-diagonal form overflowed: B cannot be represented.");
        }
    }
    report_stage(gwSTAGE_SPLIT, 1.0);

    if (result_count > 2) {
        hxArray* sizes = hxCreateDoubleMatrix_730(block_count, 1, 0);
        results[2] = sizes;
        auto* out = static_cast<double*>(sizes->real_data);
        for (int i = 0; i < block_count; ++i) out[i] = static_cast<double>(block_sizes[i]);
    }
}

bool columns_of_unit_norm(const double* t, int n, std::size_t width) {
    const std::size_t column = width * static_cast<std::size_t>(n);
    for (int j = 0; j < n; ++j) {
        const double* tj = t + static_cast<std::size_t>(j) * column;
        double squares = 0.0;  // entries of unit columns are at most one: no overflow
        for (std::size_t i = 0; i < column; ++i) squares += tj[i] * tj[i];
        if (!(std::fabs(std::sqrt(squares) - 1.0) <= 0.5)) return false;
    }
    return true;
}

std::size_t automatic_peak_bytes(int n, bool is_complex) {
    if (is_complex) return automatic_complex_peak_bytes(n);
    const std::size_t order = static_cast<std::size_t>(n);
    // The block sizes, the workspace (WR, WI and the work area) and result 3.
    return order * sizeof(int) + (work_area_doubles(n) + 2 * order) * sizeof(double) +
           order * sizeof(double);
}

void diagonalize_automatic(int input_count, const hxArray* inputs[], int result_count,
                           hxArray* results[], int n, bool is_complex, double* working,
                           double* transformation) {
    // Bound: the caller's non-empty double second input, else 1/sqrt(eps).
    // Any other second input is ignored without a message.
    double bound = 1.0 / std::sqrt(hxGetEps());
    if (input_count == 2) {
        const hxArray* given = inputs[1];
        if (given->class_id == hxDOUBLE_CLASS && !hxIsEmpty(given)) {
            bound = hxGetScalar(given);
            // Strict: a bound of exactly 1 is accepted, and so is a NaN.
            if (bound < 1.0) {
                gwErrMsgIdAndTxt("velmar:InputArguments",
                                 "Upper bound on condition number must be greater than one.");
            }
        }
    }
    const double pmax = std::sqrt(bound);
    if (is_complex) {
        diagonalize_automatic_complex(result_count, results, n, pmax, working, transformation);
        return;
    }

    const std::size_t order = static_cast<std::size_t>(n);
    int* block_sizes = static_cast<int*>(hxCalloc(order, sizeof(int)));
    const std::size_t work_doubles = work_area_doubles(n);
    double* workspace =
        static_cast<double*>(hxCalloc(work_doubles + 2 * order, sizeof(double)));

    // A of tiny or huge norm is factored and split as a power-of-two
    // multiple of itself (the Schur stage scales it), as LAPACK's drivers
    // scale internally: the Schur vectors, the split's decisions and T do
    // not change, and B is scaled back at the end.
    const std::size_t entries = order * order;
    report_stage(gwSTAGE_SCHUR, 0.0);
    double* w = workspace;  // wr, then wi
    double* work = workspace + 2 * order;
    // The Schur form and the split run the BLAS on one thread, the parallel
    // reduction its own tasks on the pool: the results do not depend on the
    // number of threads.
    const single_threaded_blas blas;
    const schur_progress progress{report_schur_progress, nullptr};
    int exponent = 0;
    if (automatic_schur_stage(n, false, working, transformation, w, work, work_doubles,
                              &exponent, &progress) != 0) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed");
    }
    report_stage(gwSTAGE_SCHUR, 1.0);
    report_stage(gwSTAGE_SPLIT, 0.0);

    int block_count = 0;
    split_automatic(split_by_size, n, false, pmax, working, transformation, &block_count,
                    block_sizes, w, work, work_doubles, blas.threads);

    finish_automatic(result_count, results, working, entries, exponent, block_sizes, block_count);
    hxFree(block_sizes);
    hxFree(workspace);
}

}  // namespace velmar
