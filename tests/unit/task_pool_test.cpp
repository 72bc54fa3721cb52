// The module's pool of threads (blockdiag/schur/task_pool.h) and the BLAS
// thread scope (blas_threads.h): every task runs once; a batch never runs
// on more threads than it was given, and on the calling thread alone with
// one; batches of several host threads at once; a batch running beside the
// caller's own work is waited for when that work throws; pool threads block
// every signal; a forked child's pool starts afresh; overlapping scopes set
// the BLAS to one thread and the last one restores it; scopes that keep the
// BLAS's configured threads and one-thread scopes of other threads never
// overlap, and are admitted first come, first served; a child forked while
// another thread holds a scope waits for none and has the BLAS's count back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/schur/task_pool.h"
#include "gateway/numeric_libraries.h"

namespace {

TEST(TaskPool, EveryTaskRunsOnceOnAtMostItsThreads) {
    for (int threads : {1, 2, 5}) {
        for (int count : {0, 1, 7, 500}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " tasks");
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            std::atomic<int> running{0};
            std::atomic<int> most{0};
            std::mutex mutex;
            std::set<std::thread::id> seen;
            auto task = [&](int k) {
                const int now = ++running;
                int previous = most.load();
                while (now > previous && !most.compare_exchange_weak(previous, now)) {
                }
                if (count < 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    seen.insert(std::this_thread::get_id());
                }
                ++runs[static_cast<std::size_t>(k)];
                --running;
            };
            velmar::run_tasks(threads, count, task);
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
            EXPECT_LE(most.load(), threads);
            EXPECT_LE(static_cast<int>(seen.size()), threads);
            if (threads == 1 && count > 0) {
                EXPECT_EQ(seen.size(), 1u);
                EXPECT_EQ(*seen.begin(), std::this_thread::get_id());
            }
        }
    }
}

TEST(TaskPool, BatchesOfSeveralHostThreadsAtOnce) {
    constexpr int kCallers = 4;
    constexpr int kBatches = 40;
    std::vector<long> sums(kCallers, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([c, &sums] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<long> part(64, 0);
                auto task = [&part, b](int k) { part[static_cast<std::size_t>(k)] = k + b; };
                velmar::run_tasks(3, 64, task);
                for (long v : part) sums[static_cast<std::size_t>(c)] += v;
            }
        });
    }
    for (auto& t : callers) t.join();
    const long expected = kBatches * (63 * 64 / 2) + 64L * (kBatches * (kBatches - 1) / 2);
    for (long s : sums) EXPECT_EQ(s, expected);
}

// The caller's own work runs while the tasks do; when it throws, leaving
// the scope waits for every task before the exception goes on.
TEST(TaskPool, ConcurrentTasksAreWaitedForWhenTheCallerThrows) {
    std::vector<std::atomic<int>> done(16);
    auto task = [&done](int k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done[static_cast<std::size_t>(k)] = 1;
    };
    try {
        velmar::concurrent_tasks<decltype(task)> running(4, 16, task);
        throw std::runtime_error("the caller's work failed");
    } catch (const std::runtime_error&) {
        for (const auto& d : done) EXPECT_EQ(d.load(), 1);
    }
}

TEST(TaskPool, PoolThreadsBlockEverySignal) {
    std::atomic<int> unblocked{0};
    std::atomic<int> on_pool{0};
    const std::thread::id caller = std::this_thread::get_id();
    auto task = [&](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (std::this_thread::get_id() == caller) return;
        ++on_pool;
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (!sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM)) ++unblocked;
    };
    velmar::run_tasks(4, 64, task);
    EXPECT_GT(on_pool.load(), 0);
    EXPECT_EQ(unblocked.load(), 0);
}

TEST(TaskPool, AForkedChildRunsBatchesWithAFreshPool) {
    auto warm = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    velmar::run_tasks(4, 16, warm);
    ASSERT_GT(velmar::pool_thread_count(), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = velmar::pool_thread_count() == 0 ? 0 : 1;
        std::vector<int> runs(100, 0);
        auto task = [&runs](int k) { ++runs[static_cast<std::size_t>(k)]; };
        velmar::run_tasks(4, 100, task);
        for (int r : runs) status |= r == 1 ? 0 : 2;
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlasThreads, OverlappingScopesSetOneThreadAndTheLastRestores) {
    if (openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    {
        const velmar::single_threaded_blas outer;
        EXPECT_EQ(outer.threads, 3);
        EXPECT_EQ(openblas_get_num_threads(), 1);
        {
            const velmar::single_threaded_blas inner;
            EXPECT_EQ(inner.threads, 3);  // the count saved by the first scope
            EXPECT_EQ(velmar::configured_blas_threads(), 3);
            EXPECT_EQ(velmar::blas_threads_as_configured(), 3);  // not the 1 it is held at
        }
        EXPECT_EQ(openblas_get_num_threads(), 1);
    }
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(before);
}

TEST(BlasThreads, ScopesOfTheTwoKindsOnTwoThreadsNeverOverlap) {
    if (openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    std::atomic<bool> entered{false};
    std::atomic<int> count_inside{0};
    std::thread other;
    {
        const velmar::blas_as_configured configured;
        other = std::thread([&] {
            const velmar::single_threaded_blas one;
            count_inside = openblas_get_num_threads();
            entered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(entered);                      // waits for the configured scope
        EXPECT_EQ(openblas_get_num_threads(), 3);  // which still sees its count
        {
            const velmar::single_threaded_blas nested;  // this thread holds a scope: no wait
            EXPECT_EQ(nested.threads, 3);
        }
    }
    other.join();  // leaving the configured scope let the other thread in
    EXPECT_TRUE(entered);
    EXPECT_EQ(count_inside, 1);
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(before);
}

// Polls until `count` scopes wait for the other kind (a few seconds at most).
bool calls_waiting_become(int count) {
    for (int k = 0; k < 5000; ++k) {
        if (velmar::blas_calls_waiting() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(BlasThreads, AWaitingCallOfTheOtherKindHoldsBackLaterOnes) {
    if (openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    std::atomic<bool> one_entered{false};
    std::atomic<bool> one_left{false};
    std::atomic<bool> later_entered{false};
    std::atomic<bool> later_entered_before_one_left{false};
    std::thread one;
    std::thread later;
    {
        const velmar::blas_as_configured first;
        std::thread same_kind([] { const velmar::blas_as_configured beside; });
        same_kind.join();  // nobody waits: a call of the same kind shares at once
        one = std::thread([&] {
            const velmar::single_threaded_blas scope;
            one_entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            one_left = true;
        });
        ASSERT_TRUE(calls_waiting_become(1));
        later = std::thread([&] {
            const velmar::blas_as_configured scope;
            later_entered_before_one_left = !one_left;
            later_entered = true;
        });
        ASSERT_TRUE(calls_waiting_become(2));  // behind the waiting call, not beside `first`
        EXPECT_FALSE(one_entered);
        EXPECT_FALSE(later_entered);
    }
    one.join();
    later.join();
    EXPECT_TRUE(one_entered);
    EXPECT_TRUE(later_entered);
    EXPECT_FALSE(later_entered_before_one_left);
    EXPECT_EQ(velmar::blas_calls_waiting(), 0);
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(before);
}

// Forks while `hold` keeps a scope open on another thread; the child runs
// `child` under an alarm and exits with its status.
template <typename Scope, typename Child>
void fork_while_another_thread_holds(Child child) {
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        const Scope scope;
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(child());
    }
    release = true;
    holder.join();
    ASSERT_GE(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlasThreads, AChildForkedDuringAnotherThreadsScopeWaitsForNone) {
    if (openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    // The other thread held the BLAS at one: the child has its count back,
    // and scopes of both kinds begin there at once.
    fork_while_another_thread_holds<velmar::single_threaded_blas>([] {
        int status = openblas_get_num_threads() == 3 ? 0 : 1;
        { const velmar::blas_as_configured configured; }
        {
            const velmar::single_threaded_blas one;
            status |= one.threads == 3 && openblas_get_num_threads() == 1 ? 0 : 2;
        }
        status |= openblas_get_num_threads() == 3 ? 0 : 4;
        return status;
    });
    EXPECT_EQ(openblas_get_num_threads(), 3);
    fork_while_another_thread_holds<velmar::blas_as_configured>([] {
        int status = velmar::blas_calls_waiting() == 0 ? 0 : 1;
        { const velmar::single_threaded_blas one; }
        return status | (openblas_get_num_threads() == 3 ? 0 : 2);
    });
    openblas_set_num_threads(before);
}

// ThreadSanitizer keeps the parent's threads on its books in a forked
// child and takes a thread started there for one of them ("dup thread with
// used id"); the part of the next test that starts one is left out under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST(BlasThreads, AChildForkedInsideAScopeKeepsIt) {
    if (openblas_get_num_threads == nullptr) GTEST_SKIP() << "not OpenBLAS";
    const int before = openblas_get_num_threads();
    openblas_set_num_threads(3);
    std::optional<velmar::single_threaded_blas> scope;
    scope.emplace();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        int status = openblas_get_num_threads() == 1 ? 0 : 1;  // still held at one
        std::atomic<bool> entered{false};
        std::thread other;
        if (!kThreadSanitizer) {
            other = std::thread([&entered] {
                const velmar::blas_as_configured configured;
                entered = true;
            });
            // The other kind waits for this thread's scope in the child too.
            while (velmar::blas_calls_waiting() != 1) std::this_thread::yield();
            status |= entered ? 2 : 0;
        }
        scope.reset();
        if (other.joinable()) other.join();
        status |= entered == !kThreadSanitizer && openblas_get_num_threads() == 3 ? 0 : 4;
        _exit(status);
    }
    scope.reset();
    ASSERT_GE(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(openblas_get_num_threads(), 3);
    openblas_set_num_threads(before);
}

}  // namespace
