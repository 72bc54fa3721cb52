// The module's pool of threads (blockdiag/schur/task_pool.h) and the BLAS
// thread scope (blas_threads.h): every task runs once; a batch never runs
// on more threads than it was given, and on the calling thread alone with
// one; batches of several host threads at once; a batch running beside the
// caller's own work is waited for when that work throws; pool threads block
// every signal; a forked child's pool starts afresh; overlapping scopes set
// the BLAS to one thread and the last one restores it; scopes that keep the
// BLAS's configured threads and one-thread scopes of other threads never
// overlap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

}  // namespace
