#include "blockdiag/schur/blas_threads.h"

#include <condition_variable>
#include <mutex>

#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// Process-wide, like the setting they guard. Trivially destructible apart
// from the mutex, so that a scope ending during the process's exit still
// finds them.
std::mutex scope_mutex;
std::condition_variable scopes_ended;
int open_scopes = 0;        // single_threaded_blas scopes
int configured_scopes = 0;  // blas_as_configured scopes
int saved_count = 1;        // the BLAS's count when the first open scope began
thread_local int scopes_on_this_thread = 0;

// Waits until no scope of the other kind is open, unless this thread holds
// a scope already (it would wait for itself).
void wait_for_none(std::unique_lock<std::mutex>& lock, const int& others) {
    if (scopes_on_this_thread == 0) scopes_ended.wait(lock, [&others] { return others == 0; });
    ++scopes_on_this_thread;
}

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
    std::unique_lock<std::mutex> lock(scope_mutex);
    wait_for_none(lock, configured_scopes);
    if (open_scopes++ == 0) {
        saved_count = openblas_get_num_threads();
        if (saved_count != 1) openblas_set_num_threads(1);
    }
    threads = capped(saved_count);
}

single_threaded_blas::~single_threaded_blas() {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    --scopes_on_this_thread;
    if (--open_scopes == 0) {
        if (saved_count != 1) openblas_set_num_threads(saved_count);
        scopes_ended.notify_all();
    }
}

blas_as_configured::blas_as_configured() {
    if (!blas_threads_controllable()) return;
    std::unique_lock<std::mutex> lock(scope_mutex);
    wait_for_none(lock, open_scopes);
    ++configured_scopes;
}

blas_as_configured::~blas_as_configured() {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    --scopes_on_this_thread;
    if (--configured_scopes == 0) scopes_ended.notify_all();
}

int configured_blas_threads() {
    if (!blas_threads_controllable()) return 1;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    return capped(open_scopes > 0 ? saved_count : openblas_get_num_threads());
}

int blas_threads_as_configured() {
    if (!blas_threads_controllable()) return 0;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    return open_scopes > 0 ? saved_count : openblas_get_num_threads();
}

}  // namespace velmar
