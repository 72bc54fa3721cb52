#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "blockdiag/modes.h"
#include "blockdiag/block_split.h"
#include "arrays/matrix_predicates.h"
#include "blockdiag/range_scaling.h"
#include "gateway/numeric_libraries.h"

namespace velmar {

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

    const std::size_t order = static_cast<std::size_t>(n);
    int* block_sizes = static_cast<int*>(hxCalloc(order, sizeof(int)));
    const int m = n + 6 < 50 ? n + 6 : 50;
    const std::int64_t lwork64 = std::max<std::int64_t>(33 * static_cast<std::int64_t>(n),
                                                        static_cast<std::int64_t>(m) * (m + 2));
    const int lwork = static_cast<int>(lwork64);  // the entry point bounds n so this fits
    // dgees and the split share the work area; the blocked split needs
    // more than dgees from its crossover on.
    const std::size_t work_doubles =
        std::max(static_cast<std::size_t>(lwork64), split_workspace_size(split_by_size, n));
    double* workspace =
        static_cast<double*>(hxCalloc(work_doubles + 2 * order, sizeof(double)));

    if (is_complex) {
        gwErrMsgIdAndTxt("velmar:InputArguments", "Not supported for complex data yet");
    }

    // A of tiny or huge norm is factored and split as a power-of-two
    // multiple of itself, as LAPACK's drivers scale internally: the Schur
    // vectors, the split's decisions and T do not change, and B is scaled
    // back at the end.
    const std::size_t entries = order * order;
    const int exponent = safe_range_exponent(working, entries);
    if (exponent != 0) scale_by_power_of_two(working, entries, exponent);

    double* wr = workspace;
    double* wi = workspace + order;
    double* work = workspace + 2 * order;
    int sdim = 0;
    int info = 0;
    LAPACK_dgees("V", "N", nullptr, &n, working, &n, &sdim, wr, wi, transformation, &n, work,
                 &lwork, nullptr, &info);
    // A nonzero status, or infinities or NaNs in what dgees hands back,
    // is a failed factorization, not a result (the scaling above keeps a
    // finite A from overflowing inside dgees).
    if (info != 0 || !all_finite_values(wr, 2 * order) || !all_finite_values(working, entries) ||
        !all_finite_values(transformation, entries)) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed");
    }

    // The split's status is deliberately not examined (it refuses only
    // arguments these never are, and mb03rd's INFO is not examined either):
    // whatever it leaves in the working matrix, the transformation and the
    // block list is returned, as long as it is finite.
    int block_count = 0;
    split_schur_form(split_by_size, n, pmax, working, n, transformation, n, &block_count,
                     block_sizes, wr, wi, work, work_doubles);
    // Under an unbounded condition (an Inf or NaN bound) a split may need a
    // transformation too large to represent; infinities or NaNs are not
    // handed back as T and B.
    if (!all_finite_values(working, entries) ||
        !all_finite_values(transformation, entries)) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                         "Transformation overflowed while decoupling the blocks.");
    }

    // Scaling B back multiplies by 2^-exponent; where B's entries are
    // larger than the doubles can hold, the call fails instead of returning
    // infinities.
    if (exponent != 0) {
        scale_by_power_of_two(working, entries, -exponent);
        if (!all_finite_values(working, entries)) {
            gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                             "Block-diagonal form overflowed: B cannot be represented.");
        }
    }

    if (result_count > 2) {
        hxArray* sizes = hxCreateDoubleMatrix_730(block_count, 1, 0);
        results[2] = sizes;
        auto* out = static_cast<double*>(sizes->real_data);
        for (int i = 0; i < block_count; ++i) out[i] = static_cast<double>(block_sizes[i]);
    }

    hxFree(block_sizes);
    hxFree(workspace);
}

}  // namespace velmar
