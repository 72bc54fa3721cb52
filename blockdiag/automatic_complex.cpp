#include "blockdiag/automatic_complex.h"

#include <algorithm>
#include <cstdint>

#include "blockdiag/complex_split.h"
#include "blockdiag/modes.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur_stage.h"
#include "gateway/numeric_libraries.h"
#include "gateway/optional_services.h"

namespace velmar {
namespace {

// The work area that zgees and the split use one after the other, in
// doubles: zgees's WORK (LWORK complex elements, the real mode's rule) and
// RWORK (n doubles), or the blocked split's workspace where that is larger.
std::size_t work_area_doubles(int n) {
    const std::size_t schur = 2 * static_cast<std::size_t>(schur_workspace(n)) +
                              static_cast<std::size_t>(n);
    return std::max(schur, complex_split_workspace_size(split_by_size, n));
}

}  // namespace

std::size_t automatic_complex_peak_bytes(int n) {
    const std::size_t order = static_cast<std::size_t>(n);
    // The block sizes, the workspace (the eigenvalues, n complex elements,
    // and the work area) and result 3.
    return order * sizeof(int) + (work_area_doubles(n) + 2 * order) * sizeof(double) +
           order * sizeof(double);
}

void diagonalize_automatic_complex(int result_count, hxArray* results[], int n, double pmax,
                                   double* working, double* transformation) {
    const std::size_t order = static_cast<std::size_t>(n);
    int* block_sizes = static_cast<int*>(hxCalloc(order, sizeof(int)));
    const std::size_t work_doubles = work_area_doubles(n);
    double* workspace =
        static_cast<double*>(hxCalloc(work_doubles + 2 * order, sizeof(double)));
    double* w = workspace;              // the eigenvalues, n complex elements
    double* work = workspace + 2 * order;

    // As in the real mode: A of tiny or huge norm (its largest real or
    // imaginary part outside the safe range) is factored and split as a
    // power-of-two multiple of itself (the Schur stage scales it), and only
    // B is scaled back. The BLAS keeps its configured threads; a real
    // automatic call of another host thread, which sets it to one, waits
    // meanwhile.
    const std::size_t doubles = 2 * order * order;
    const blas_as_configured blas;
    report_stage(gwSTAGE_SCHUR, 0.0);
    int exponent = 0;
    if (automatic_schur_stage(n, true, working, transformation, w, work, work_doubles, &exponent,
                              nullptr) != 0) {
        gwErrMsgIdAndTxt("velmar:UnexpectedFailure", "Schur decomposition of A matrix failed");
    }
    report_stage(gwSTAGE_SCHUR, 1.0);
    report_stage(gwSTAGE_SPLIT, 0.0);

    int block_count = 0;
    split_automatic(split_by_size, n, true, pmax, working, transformation, &block_count,
                    block_sizes, w, work, work_doubles);
    finish_automatic(result_count, results, working, doubles, exponent, block_sizes, block_count);
    hxFree(block_sizes);
    hxFree(workspace);
}

}  // namespace velmar
