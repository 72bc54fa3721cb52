#include "blockdiag/schur/blas_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// Process-wide, like the setting they guard. Neither std::mutex nor
// std::condition_variable is trivially destructible (a condition
// variable's destructor waits for its waiters in glibc), so both are made
// in static storage that is never destroyed: a scope that ends during the
// process's exit, after the static destructors have run, still finds them.
// The counters are plain integers.
alignas(std::mutex) unsigned char mutex_storage[sizeof(std::mutex)];
alignas(std::condition_variable) unsigned char ended_storage[sizeof(std::condition_variable)];
std::mutex& scope_mutex = *new (mutex_storage) std::mutex;
std::condition_variable& scopes_ended = *new (ended_storage) std::condition_variable;
int open_scopes = 0;  // single_threaded_blas scopes
int saved_count = 1;  // the BLAS's count when the first open scope began

// First come, first served between the two kinds. A thread's outermost
// scope is a call; each kind counts the calls that have come and those
// that have ended. A call waits until every call of the other kind that
// came before it has ended, and no longer: calls of its own kind do not
// hold it up. A call of the other kind that comes after it waits for it in
// turn and so cannot end first, which is why the other kind's count of
// ended calls reaches the figure noted on arrival exactly when the calls
// ahead have ended.
enum scope_kind { one_thread = 0, as_configured = 1 };
std::uint64_t calls_come[2] = {0, 0};
std::uint64_t calls_ended[2] = {0, 0};
int calls_waiting = 0;

thread_local int scopes_on_this_thread = 0;
thread_local int single_scopes_on_this_thread = 0;
thread_local int call_kind_on_this_thread = one_thread;  // that of its outermost scope

// Waits for this call's turn, unless this thread holds a scope already (it
// would wait for itself): the nested scope joins the call it is part of.
void take_turn(std::unique_lock<std::mutex>& lock, scope_kind kind) {
    if (scopes_on_this_thread++ > 0) return;
    call_kind_on_this_thread = kind;
    const int other = 1 - kind;
    const std::uint64_t ahead = calls_come[other];
    ++calls_come[kind];
    if (calls_ended[other] >= ahead) return;
    ++calls_waiting;
    scopes_ended.wait(lock, [other, ahead] { return calls_ended[other] >= ahead; });
    --calls_waiting;
}

// Called with the lock held.
void end_turn() {
    if (--scopes_on_this_thread > 0) return;
    ++calls_ended[call_kind_on_this_thread];
    scopes_ended.notify_all();
}

bool blas_threads_controllable() {
    return openblas_get_num_threads != nullptr && openblas_set_num_threads != nullptr;
}

int capped(int count) {
    if (count < 1) return 1;
    return count < kMaxPoolThreads ? count : kMaxPoolThreads;
}

// fork: the child has only the forking thread. The other threads' scopes
// will never end there, so the child keeps only this thread's own: nobody
// waits for a call that is not there, and when none of its own scopes
// holds the BLAS at one thread, the child's BLAS gets the saved count
// back. The lock is held across the fork only so that the child sees the
// counters whole; no thread holds it while it waits, so the parent's fork
// never waits for a call. The mutex and the condition variable are made
// afresh in the child (waiters of the parent's would otherwise be counted
// there for ever).
void before_fork() { scope_mutex.lock(); }
void after_fork_in_parent() { scope_mutex.unlock(); }
void after_fork_in_child() {
    new (mutex_storage) std::mutex;
    new (ended_storage) std::condition_variable;
    for (int kind = 0; kind < 2; ++kind) {
        calls_come[kind] = 0;
        calls_ended[kind] = 0;
    }
    if (scopes_on_this_thread > 0) calls_come[call_kind_on_this_thread] = 1;
    calls_waiting = 0;
    const bool held_at_one = open_scopes > 0;
    open_scopes = single_scopes_on_this_thread;
    if (held_at_one && open_scopes == 0 && saved_count != 1 && blas_threads_controllable()) {
        openblas_set_num_threads(saved_count);
    }
}

// glibc removes the handlers of an unloaded library itself.
struct fork_handlers {
    fork_handlers() { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }
} const registered_fork_handlers;

}  // namespace

single_threaded_blas::single_threaded_blas() : threads(1) {
    if (!blas_threads_controllable()) return;
    std::unique_lock<std::mutex> lock(scope_mutex);
    take_turn(lock, one_thread);
    ++single_scopes_on_this_thread;
    if (open_scopes++ == 0) {
        saved_count = openblas_get_num_threads();
        if (saved_count != 1) openblas_set_num_threads(1);
    }
    threads = capped(saved_count);
}

single_threaded_blas::~single_threaded_blas() {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    --single_scopes_on_this_thread;
    if (--open_scopes == 0 && saved_count != 1) openblas_set_num_threads(saved_count);
    end_turn();
}

blas_as_configured::blas_as_configured() {
    if (!blas_threads_controllable()) return;
    std::unique_lock<std::mutex> lock(scope_mutex);
    take_turn(lock, as_configured);
}

blas_as_configured::~blas_as_configured() {
    if (!blas_threads_controllable()) return;
    const std::lock_guard<std::mutex> lock(scope_mutex);
    end_turn();
}

int blas_calls_waiting() {
    const std::lock_guard<std::mutex> lock(scope_mutex);
    return calls_waiting;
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
