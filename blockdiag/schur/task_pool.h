// The module's pool of threads, on which the parallel Schur reduction runs
// its tasks next to the calling thread.
//
// A call hands the pool a batch of independent tasks and the most threads
// that may run them at once, the calling thread included. The calling
// thread runs tasks of its own batch while it waits, so a batch always
// finishes, with as many pool threads as happen to be free (none at all
// after a fork, or when no thread could be started). Which thread runs a
// task never changes what the task computes: every result the reduction
// returns is the same whatever the number of threads.
//
// The pool starts its threads when a batch first needs them, up to
// kMaxPoolThreads - 1 of them, and keeps them, asleep between batches, until
// the module is unloaded (dlclose, or the end of the process), when it
// stops and joins them. Calls from several host threads at once share the
// pool; each batch uses at most its own number of threads. Pool threads
// never receive asynchronous signals (they start with every signal
// blocked), never call a host service and never throw: a task that throws
// ends the process. After a fork the child's pool starts afresh.
//
// The pool's own bookkeeping is static; the threads' stacks and the C++
// runtime's small record of each thread are the only memory the module
// obtains from anything but the host, once per process.
#ifndef VELMAR_BLOCKDIAG_SCHUR_TASK_POOL_H
#define VELMAR_BLOCKDIAG_SCHUR_TASK_POOL_H

#include <atomic>

namespace velmar {

// The most threads one batch runs on, the calling thread included.
constexpr int kMaxPoolThreads = 64;

// A batch of `count` tasks: body(context, k) for k = 0 .. count - 1, in any
// order, concurrently, on any of the batch's threads. The tasks must not
// write what another task of the batch reads or writes, and must not throw.
// The caller owns the batch and everything its tasks touch, and keeps them
// until finish_batch has returned.
struct task_batch {
    void (*body)(void* context, int task) = nullptr;
    void* context = nullptr;
    int count = 0;

    // The pool's bookkeeping, set by start_batch.
    std::atomic<int> next{0};      // the next task to be claimed
    std::atomic<int> finished{0};  // tasks that have run
    int helpers = 0;               // pool threads inside the batch
    int helper_limit = 0;          // the most pool threads inside it at once
    task_batch* link = nullptr;    // the pool's list of open batches
    bool linked = false;
    bool open = false;             // started and not yet finished
};

// Starts `batch` (its body, context and count set) on up to threads - 1
// pool threads; threads <= 1, a count below 2, or a pool that is stopping
// leaves every task to finish_batch on the calling thread. Never throws.
void start_batch(task_batch& batch, int threads);

// Runs the tasks no pool thread has claimed on the calling thread and
// returns when every task of the batch has run. A no-op for a batch that is
// not open.
void finish_batch(task_batch& batch);

// start_batch and finish_batch in one.
void run_batch(int threads, int count, void (*body)(void* context, int task), void* context);

// The threads worth giving a batch of about `flops` floating-point
// operations: all of `threads`, or only the calling thread when the work is
// shorter than waking the pool would take. Which threads run a batch never
// changes its results.
constexpr double kParallelFlops = 5e5;
inline int threads_for(int threads, double flops) { return flops < kParallelFlops ? 1 : threads; }

// Runs task(k) for k = 0 .. count - 1 as one batch on up to `threads`
// threads.
template <typename Task>
void run_tasks(int threads, int count, Task& task) {
    run_batch(threads, count, [](void* context, int k) { (*static_cast<Task*>(context))(k); },
              &task);
}

// A batch that runs while the calling thread does other work, finished when
// the object goes out of scope, also when the calling thread leaves it by an
// exception: no task may outlive the buffers it works on.
template <typename Task>
struct concurrent_tasks {
    concurrent_tasks(int threads, int count, Task& task) {
        batch.body = [](void* context, int k) { (*static_cast<Task*>(context))(k); };
        batch.context = &task;
        batch.count = count;
        start_batch(batch, threads);
    }
    ~concurrent_tasks() { finish_batch(batch); }
    concurrent_tasks(const concurrent_tasks&) = delete;
    concurrent_tasks& operator=(const concurrent_tasks&) = delete;
    // Waits for every task now.
    void finish() { finish_batch(batch); }

    task_batch batch;
};

// The number of pool threads started so far in this process (for tests).
int pool_thread_count();

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_TASK_POOL_H
