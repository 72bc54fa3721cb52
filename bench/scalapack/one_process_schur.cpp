/*
 * Times two ways of computing a real Schur form A = Q*S*Q^T in one process, measures how accurate
 * a result is, and measures the dgemm rate of the machine. Both reductions overwrite a with S and
 * fill q, so a caller that wants the errors has to keep a copy of A for the check. Matrices are n
 * x n, column-major, with leading dimension n. The BLAS thread count is shared state: the
 * functions that raise it set it to 1 before they return.
 */
#include "bench/scalapack/one_process_schur.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/hessenberg_form.h"
#include "blockdiag/schur/hessenberg_qr.h"
#include "blockdiag/schur/real_schur.h"
#include "gateway/numeric_libraries.h"

namespace scalapack_bench {
namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Widens before multiplying: n = 50000 gives 2.5e9, which a 32-bit int can't hold.
std::size_t square(int n) { return static_cast<std::size_t>(n) * static_cast<std::size_t>(n); }

}  // namespace

void set_blas_threads(int threads) {
    // A null symbol makes this a no-op, and the BLAS then keeps its own thread count.
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
}

// The module's reduction, phase by phase: the calls of the automatic mode's
// parallel_schur (blockdiag/schur/real_schur.cpp) for a matrix that DGEBAL's
// permutation leaves alone and that needs no scaling.
phase_seconds module_schur(int n, double* a, double* q, int threads) {
    // Lives until the function returns, so it spans all three phases; they get their thread count
    // as an argument instead.
    const velmar::single_threaded_blas one_blas_thread;
    const velmar::qr_parameters parameters = velmar::hessenberg_qr_parameters(n);
    std::vector<double> tau(static_cast<std::size_t>(n)), wr(static_cast<std::size_t>(n)),
        wi(static_cast<std::size_t>(n));
    // One buffer serves every phase, hence the larger of the two sizes.
    std::vector<double> work(std::max(velmar::hessenberg_form_workspace(n),
                                      velmar::hessenberg_qr_workspace(n, parameters)));
    phase_seconds seconds;
    const double t0 = now();
    velmar::reduce_to_hessenberg(n, 0, n - 1, a, n, tau.data(), work.data(), work.size(), threads,
                                 nullptr);
    const double t1 = now();
    velmar::form_hessenberg_vectors(n, 0, n - 1, a, n, tau.data(), q, n, work.data(), work.size(),
                                    threads, nullptr);
    // Clears what lies below the subdiagonal, which the QR phase must see as zero. This has to
    // wait until q is formed, because that step still reads a together with tau. For n = 4, column
    // 0 loses rows 2 and 3 and column 1 loses row 3. The time counts towards the vectors phase.
    for (int j = 0; j + 2 < n; ++j) {
        std::fill(a + static_cast<std::ptrdiff_t>(j) * n + j + 2,
                  a + static_cast<std::ptrdiff_t>(j + 1) * n, 0.0);
    }
    const double t2 = now();
    seconds.info = velmar::hessenberg_qr(n, 0, n - 1, a, n, wr.data(), wi.data(), q, n,
                                         work.data(), work.size(), threads, parameters, nullptr);
    const double t3 = now();
    seconds.hessenberg = t1 - t0;
    seconds.vectors = t2 - t1;
    seconds.qr = t3 - t2;
    return seconds;
}

phase_seconds dgees_schur(int n, double* a, double* q, int threads) {
    int lwork = static_cast<int>(velmar::dgees_workspace_size(n));
    std::vector<double> work(static_cast<std::size_t>(lwork)), wr(static_cast<std::size_t>(n)),
        wi(static_cast<std::size_t>(n));
    set_blas_threads(threads);
    phase_seconds seconds;
    int sdim = 0;
    const double t0 = now();
    // With "N" no eigenvalues are sorted, so dgees uses neither the select function nor the
    // logical work array, and both may be null.
    LAPACK_dgees("V", "N", nullptr, &n, a, &n, &sdim, wr.data(), wi.data(), q, &n, work.data(),
                 &lwork, nullptr, &seconds.info);
    // dgees is a single call, so its whole time is booked as qr.
    seconds.qr = now() - t0;
    set_blas_threads(1);
    return seconds;
}

schur_errors check_schur(int n, const double* a, const double* s, const double* q, int threads) {
    set_blas_threads(threads);
    schur_errors errors;
    const double eps = LAPACK_dlamch("P");
    // r starts as a copy of A, so the second dgemm can subtract the product in place.
    std::vector<double> w(square(n)), r(a, a + square(n));
    const double one = 1.0, zero = 0.0, minus_one = -1.0;
    // r := A - (Q*S)*Q^T
    dgemm_("N", "N", &n, &n, &n, &one, q, &n, s, &n, &zero, w.data(), &n, 1, 1);
    dgemm_("N", "T", &n, &n, &n, &minus_one, w.data(), &n, q, &n, &one, r.data(), &n, 1, 1);
    const double a_norm = LAPACK_dlange("1", &n, &n, a, &n, nullptr);
    // Scaled by n, the norm of A and the precision, so values for different orders compare; n and
    // the norm must be nonzero.
    errors.backward = LAPACK_dlange("1", &n, &n, r.data(), &n, nullptr) / (n * a_norm * eps);
    // w := Q^T*Q - I
    LAPACK_dlaset("A", &n, &n, &zero, &one, w.data(), &n);
    dgemm_("T", "N", &n, &n, &n, &one, q, &n, q, &n, &minus_one, w.data(), &n, 1, 1);
    errors.orthogonality = LAPACK_dlange("1", &n, &n, w.data(), &n, nullptr) / (n * eps);
    errors.s_norm = LAPACK_dlange("1", &n, &n, s, &n, nullptr);
    bool structured = true;
    for (int j = 0; j < n && structured; ++j) {
        // Exact comparison: even a rounding-sized entry below the subdiagonal fails the test.
        for (int i = j + 2; i < n; ++i) structured = structured && s[i + std::ptrdiff_t{j} * n] == 0.0;
        // No two adjacent nonzero subdiagonal entries: every block is 1x1 or 2x2.
        if (j + 2 < n && s[j + 1 + std::ptrdiff_t{j} * n] != 0.0 &&
            s[j + 2 + std::ptrdiff_t{j + 1} * n] != 0.0) {
            structured = false;
        }
    }
    errors.quasi_triangular = structured;
    set_blas_threads(1);
    return errors;
}

double dgemm_rate(int n, int threads, int runs) {
    std::vector<double> a(square(n), 0.5), b(square(n), 0.25), c(square(n), 0.0);
    const double one = 1.0, zero = 0.0;
    set_blas_threads(threads);
    double best = 0.0;
    for (int k = 0; k < runs; ++k) {
        const double t0 = now();
        dgemm_("N", "N", &n, &n, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n, 1, 1);
        const double seconds = now() - t0;
        // Counts 2n^3 operations and keeps the fastest run, in units of 1e9 per second: n = 1000
        // in 0.1 s gives 20. Starting from 2.0 keeps the product in double. With runs = 0 the
        // result is 0.
        best = std::max(best, 2.0 * n * static_cast<double>(n) * n / seconds * 1e-9);
    }
    set_blas_threads(1);
    return best;
}

}  // namespace scalapack_bench
