#include "blockdiag/schur/blas_threads.h"

#include <mutex>

#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// Process-wide, like the setting they guard. Trivially destructible apart
// from the mutex, so that a scope ending during the process's exit still
// finds them.
std::mutex scope_mutex;
int open_scopes = 0;
int saved_count = 1;  // the BLAS's count when the first open scope began

bool blas_threads_controllable() {
    return openblas_get_num_threads != nullptr && openblas_set_num_threads != nullptr;
}

int capped(int count) {
    if (count < 1) return 1;
    return count < kMaxPoolThreads ? count : kMaxPoolThreads;
}

}  // namespace

single_threaded_blas::single_threaded_blas() : threads(1) {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (open_scopes++ == 0) {
        saved_count = openblas_get_num_threads();
        if (saved_count != 1) openblas_set_num_threads(1);
    }
    threads = capped(saved_count);
}

single_threaded_blas::~single_threaded_blas() {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    if (--open_scopes == 0 && saved_count != 1) openblas_set_num_threads(saved_count);
}

int configured_blas_threads() {
    if (!blas_threads_controllable()) return 1;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    return capped(open_scopes > 0 ? saved_count : openblas_get_num_threads());
}

}  // namespace velmar
