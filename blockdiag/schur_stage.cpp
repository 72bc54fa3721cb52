#include "blockdiag/schur_stage.h"

#include <cstddef>

#include "arrays/matrix_predicates.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/real_schur.h"
#include "gateway/numeric_libraries.h"

namespace velmar {

std::size_t schur_stage_workspace_size(int n, bool is_complex) {
    if (!is_complex) return real_schur_workspace_size(schur_by_size, n);
    return 2 * dgees_workspace_size(n) + static_cast<std::size_t>(n < 0 ? 0 : n);
}

int automatic_schur_stage(int n, bool is_complex, double* a, double* vs, double* w,
                          double* work, std::size_t work_doubles, int* exponent,
                          const schur_progress* progress) {
    const std::size_t order = static_cast<std::size_t>(n);
    const std::size_t doubles = (is_complex ? 2 : 1) * order * order;

    // A of tiny or huge norm is factored as a power-of-two multiple of
    // itself, as LAPACK's drivers scale internally: the Schur vectors do
    // not change, and the caller scales B back.
    *exponent = safe_range_exponent(a, doubles);
    if (*exponent != 0) scale_by_power_of_two(a, doubles, *exponent);

    int info = 0;
    if (!is_complex) {
        // The BLAS on one thread, the parallel reduction its own tasks on
        // the pool: the results do not depend on the number of threads.
        const single_threaded_blas blas;
        info = real_schur_form(schur_by_size, n, a, n, w, w + order, vs, n, work, work_doubles,
                               blas.threads, progress);
    } else {
        // The BLAS keeps its configured threads; a real automatic call of
        // another host thread, which sets it to one, waits meanwhile.
        const blas_as_configured blas;
        const int lwork = static_cast<int>(dgees_workspace_size(n));
        double* rwork = work + 2 * static_cast<std::size_t>(lwork);
        int sdim = 0;
        LAPACK_zgees("V", "N", nullptr, &n, as_complex(a), &n, &sdim, as_complex(w),
                     as_complex(vs), &n, as_complex(work), &lwork, rwork, nullptr, &info);
    }
    // A nonzero status, or infinities or NaNs in what the Schur form hands
    // back, is a failed factorization, not a result (the scaling above
    // keeps a finite A from overflowing inside the factorization).
    if (info != 0 || !all_finite_values(w, 2 * order) || !all_finite_values(a, doubles) ||
        !all_finite_values(vs, doubles)) {
        return info != 0 ? info : 1;
    }
    return 0;
}

}  // namespace velmar
