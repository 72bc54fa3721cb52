#include "blockdiag/schur/task_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace velmar {
namespace {

// The pool's state. It lives in static storage and is destroyed when the
// module is unloaded or the process ends; its destructor stops and joins the
// threads. `stopped` outlives it (a trivially destructible flag), so that a
// batch started while the process is ending runs on its calling thread.
struct pool_state {
    std::mutex mutex;
    std::condition_variable work_ready;    // pool threads wait here
    std::condition_variable batch_done;    // callers wait here
    std::thread workers[kMaxPoolThreads - 1];
    int worker_count = 0;
    int sleepers = 0;                      // pool threads waiting on work_ready
    std::atomic<unsigned> generation{0};   // counts the batches started
    task_batch* first_open = nullptr;      // open batches, oldest first
    task_batch* last_open = nullptr;
    bool stopping = false;

    pool_state();
    ~pool_state();
};

std::atomic<bool> stopped{false};

pool_state& pool() {
    static pool_state state;
    return state;
}

void run_claimed(task_batch& batch) {
    for (;;) {
        const int k = batch.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= batch.count) return;
        batch.body(batch.context, k);
        batch.finished.fetch_add(1, std::memory_order_release);
    }
}

void unlink(pool_state& p, task_batch& batch) {
    task_batch* previous = nullptr;
    for (task_batch* b = p.first_open; b != nullptr; previous = b, b = b->link) {
        if (b != &batch) continue;
        if (previous != nullptr) previous->link = b->link;
        else p.first_open = b->link;
        if (p.last_open == b) p.last_open = previous;
        break;
    }
    batch.link = nullptr;
    batch.linked = false;
}

// The oldest open batch with a task left and room for one more pool
// thread; batches whose tasks are all claimed leave the list on the way.
task_batch* claimable(pool_state& p) {
    task_batch* b = p.first_open;
    while (b != nullptr) {
        task_batch* following = b->link;
        if (b->next.load(std::memory_order_relaxed) >= b->count) {
            unlink(p, *b);
        } else if (b->helpers < b->helper_limit) {
            return b;
        }
        b = following;
    }
    return nullptr;
}

// How long a pool thread with nothing to do looks for the next batch
// before it sleeps (CPU pause instructions, some tens of microseconds):
// the reduction starts its batches back to back, and waking a sleeping
// thread costs about as long.
constexpr int kSpinPauses = 1000;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

void worker_main(pool_state* p) {
    std::unique_lock<std::mutex> lock(p->mutex);
    for (;;) {
        task_batch* batch = claimable(*p);
        if (batch == nullptr) {
            if (p->stopping) return;
            const unsigned seen = p->generation.load(std::memory_order_relaxed);
            lock.unlock();
            for (int k = 0; k < kSpinPauses; ++k) {
                if (p->generation.load(std::memory_order_acquire) != seen) break;
                cpu_pause();
            }
            lock.lock();
            // Under the lock again: a batch, or the end, may have come
            // while the lock was free.
            if (p->stopping || p->generation.load(std::memory_order_relaxed) != seen) continue;
            ++p->sleepers;
            p->work_ready.wait(lock);
            --p->sleepers;
            continue;
        }
        ++batch->helpers;
        lock.unlock();
        run_claimed(*batch);
        lock.lock();
        if (--batch->helpers == 0 &&
            batch->finished.load(std::memory_order_acquire) == batch->count) {
            p->batch_done.notify_all();
        }
    }
}

// Starts pool threads until there are `wanted`, with every signal blocked
// in them (they inherit the mask of the thread that starts them). A thread
// that cannot be started leaves the pool smaller. Called with the lock held.
void add_workers(pool_state& p, int wanted) {
    if (p.worker_count >= wanted) return;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0;
    while (p.worker_count < wanted) {
        try {
            p.workers[p.worker_count] = std::thread(worker_main, &p);
        } catch (...) {
            break;
        }
        ++p.worker_count;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// fork: the child has only the forking thread, so its pool forgets the
// parent's threads and open batches (the objects are made afresh without
// being destroyed: their threads do not exist in the child).
void before_fork() { pool().mutex.lock(); }
void after_fork_in_parent() { pool().mutex.unlock(); }
void after_fork_in_child() {
    pool_state& p = pool();
    new (&p.mutex) std::mutex;
    new (&p.work_ready) std::condition_variable;
    new (&p.batch_done) std::condition_variable;
    for (int k = 0; k < p.worker_count; ++k) new (&p.workers[k]) std::thread;
    p.worker_count = 0;
    p.sleepers = 0;
    p.first_open = nullptr;
    p.last_open = nullptr;
}

pool_state::pool_state() {
    // glibc removes the handlers of an unloaded library itself.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

pool_state::~pool_state() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        stopped.store(true);
        generation.fetch_add(1, std::memory_order_release);
    }
    work_ready.notify_all();
    for (int k = 0; k < worker_count; ++k) {
        if (workers[k].joinable()) workers[k].join();
    }
}

}  // namespace

void start_batch(task_batch& batch, int threads) {
    batch.next.store(0, std::memory_order_relaxed);
    batch.finished.store(0, std::memory_order_relaxed);
    batch.helpers = 0;
    batch.helper_limit = 0;
    batch.link = nullptr;
    batch.linked = false;
    batch.open = true;
    int helpers = (threads < batch.count ? threads : batch.count) - 1;
    if (helpers > kMaxPoolThreads - 1) helpers = kMaxPoolThreads - 1;
    if (helpers <= 0 || stopped.load()) return;

    pool_state& p = pool();
    int to_wake = 0;
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        if (p.stopping) return;
        add_workers(p, helpers);
        if (p.worker_count == 0) return;
        batch.helper_limit = helpers;
        if (p.last_open != nullptr) p.last_open->link = &batch;
        else p.first_open = &batch;
        p.last_open = &batch;
        batch.linked = true;
        p.generation.fetch_add(1, std::memory_order_release);
        to_wake = std::min(helpers, p.sleepers);
    }
    // Threads still looking for work see the new generation themselves.
    for (int k = 0; k < to_wake; ++k) p.work_ready.notify_one();
}

void finish_batch(task_batch& batch) {
    if (!batch.open) return;
    batch.open = false;
    run_claimed(batch);
    if (batch.helper_limit == 0) return;  // it never reached the pool
    // The tasks still running elsewhere are usually short: look for their
    // end a while before sleeping.
    for (int k = 0; k < kSpinPauses; ++k) {
        if (batch.finished.load(std::memory_order_acquire) == batch.count) break;
        cpu_pause();
    }
    pool_state& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    p.batch_done.wait(lock, [&batch] {
        return batch.helpers == 0 &&
               batch.finished.load(std::memory_order_acquire) == batch.count;
    });
    if (batch.linked) unlink(p, batch);
}

void run_batch(int threads, int count, void (*body)(void* context, int task), void* context) {
    task_batch batch;
    batch.body = body;
    batch.context = context;
    batch.count = count;
    start_batch(batch, threads);
    finish_batch(batch);
}

int pool_thread_count() {
    pool_state& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    return p.worker_count;
}

}  // namespace velmar
