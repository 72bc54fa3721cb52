// One call's work on a thread of its own, for hosts whose own thread must
// stay free to notice an interrupt while the numerical work runs (LAPACK
// cannot be stopped inside a routine): which calls run there, the worker
// itself, the host thread's wait beside it, and the wait for abandoned
// work when the process exits. The Octave and Python hosts share all of it.
//
// The work is a function object that owns, through what it captures,
// everything it reads and writes: the host's thread may give up on it at
// any time (an interrupt), return to its user and free or reuse its own
// memory, while the work runs on until it ends, detached, and then releases
// what it holds on its own thread. So the work must never touch memory the
// host owns, nor call into the host's interpreter.
//
// Header-only, so that every host build (the Python extension, the Octave
// package compiled by mkoctfile) takes it without another source file.
#ifndef VELMAR_HOST_SUPPORT_WORKER_H
#define VELMAR_HOST_SUPPORT_WORKER_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace host_support {

// Calls on matrices of this order and more run on a worker thread: below
// it a call takes a few milliseconds at most, less than an interrupt could
// save, and starting a thread would cost more than the call's own
// bookkeeping.
constexpr std::int64_t kWorkerOrder = 128;

inline bool runs_on_worker(std::int64_t order) { return order >= kWorkerOrder; }

// How often the host's thread looks for an interrupt (and for progress
// reports) while a worker runs.
constexpr std::chrono::milliseconds kPollInterval{50};

// How long a host waits, once it has cancelled a call, for the worker to
// reach the module's next report and end there before the host returns to
// its user and leaves the work to run on detached. The parallel Schur
// reduction reports at least every 0.1 s, so a call stopped there ends
// within this time with everything it held freed.
constexpr std::chrono::milliseconds kStopGrace{250};

class Worker {
public:
    // Starts `work` on a new thread. When no thread can be started, the
    // work runs here, to its end, before the constructor returns (it then
    // cannot be given up on).
    explicit Worker(std::function<void()> work) : shared_(std::make_shared<Shared>()) {
        auto shared = shared_;
        Registry& all = registry();
        {
            std::lock_guard<std::mutex> lock(all.mutex);
            ++all.running;
        }
        auto body = [shared, work = std::move(work)]() mutable {
            work();
            // The work's captures go first, on this thread: an abandoned
            // call's memory comes back as soon as it ends.
            work = nullptr;
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->done = true;
                shared->finished.notify_all();
            }
            Registry& registered = registry();
            std::lock_guard<std::mutex> lock(registered.mutex);
            --registered.running;
            registered.changed.notify_all();
        };
        try {
            thread_ = std::thread(std::move(body));
        } catch (const std::system_error&) {
            body();
        }
    }

    // The work still running, abandoned or not, in this library.
    static int running() {
        Registry& all = registry();
        std::lock_guard<std::mutex> lock(all.mutex);
        return all.running;
    }

    // Waits until no work runs any more, at most `timeout`; true when none
    // does (wait_for_workers_at_exit waits here).
    static bool wait_for_all(std::chrono::milliseconds timeout) {
        Registry& all = registry();
        std::unique_lock<std::mutex> lock(all.mutex);
        return all.changed.wait_for(lock, timeout, [&] { return all.running == 0; });
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Joins finished work; lets unfinished work run on, detached.
    ~Worker() {
        if (!thread_.joinable()) return;
        if (finished_now()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // Waits at most `timeout`; true once the work has ended.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        return shared_->finished.wait_for(lock, timeout, [&] { return shared_->done; });
    }

private:
    struct Registry {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
    };
    // Never destroyed: detached work may outlive the library's static
    // objects. A forked child has none of the parent's work threads, so its
    // registry starts empty (made afresh: the parent's waiters are not
    // there either); otherwise the child's exit would wait for work that
    // never ends there.
    static Registry& registry() {
        static Registry* all = new Registry;
        static const bool reset_in_children =
            pthread_atfork(nullptr, nullptr, [] { new (all) Registry; }) == 0;
        (void)reset_in_children;
        return *all;
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };

    bool finished_now() {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->done;
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Waits on the host's thread until `worker` has ended. Every kPollInterval,
// and once more when the work has ended, calls `look(done)`, where the host
// passes on progress reports and looks for an interrupt. When `look`
// throws (an interrupt, or a progress callback that raised), `cancelled` is
// set, which the host's gwProgress answers by ending the call at the
// module's next report; the worker is given kStopGrace to get there, and
// the exception goes on to the caller (the Worker, destroyed on the way
// out, lets work that has not ended run on, detached, to that report).
// `unlocked(wait)` runs each blocking wait: a host whose interpreter has a
// lock releases it there.
template <typename Look, typename Unlocked>
void wait_for_worker(Worker& worker, std::atomic<bool>& cancelled, Look&& look,
                     Unlocked&& unlocked) {
    try {
        while (true) {
            bool done = false;
            unlocked([&] { done = worker.wait_for(kPollInterval); });
            look(done);
            if (done) return;
        }
    } catch (...) {
        cancelled = true;
        unlocked([&] { worker.wait_for(kStopGrace); });
        throw;
    }
}

// Makes the process's exit wait for work still running, abandoned or not:
// its exit would release the numeric libraries' buffers (OpenBLAS frees
// them at exit) under a routine that still uses them. A host calls it
// before it starts its first worker; later calls do nothing. Inline, so
// each host library keeps one registration of its own.
inline void wait_for_workers_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] {
            if (Worker::running() == 0) return;
            std::fputs("velmar: waiting for interrupted work to reach its next stopping point\n",
                       stderr);
            while (!Worker::wait_for_all(std::chrono::hours(1))) {
            }
        });
    });
}

}  // namespace host_support

#endif  // VELMAR_HOST_SUPPORT_WORKER_H
