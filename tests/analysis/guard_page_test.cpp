// The analysis core with every buffer it allocates ending at an unmapped
// page, so that a read one element past any of them (by the core itself or
// by the BLAS it calls) ends the test with SIGSEGV instead of passing
// unseen. OpenBLAS 0.3.21's complex zgemv reads one stride past the vector
// of a row reflector, which zgesvd places at the end of its matrix; the
// exact projector norms of complex blocks of order 3 and more reach it.
//
// Inside a guarded_scope every operator new of this process takes a
// mapping of its own: the block is placed flush against a PROT_NONE page
// (its size rounded up to 16 bytes, the alignment operator new owes), and
// operator delete finds it in a fixed table and unmaps it. Outside a scope,
// and for blocks the table cannot hold, it is malloc and free.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "analysis/analysis.h"

namespace {

struct guarded_block {
    void* block = nullptr;
    void* base = nullptr;
    std::size_t length = 0;
};

constexpr int kMaxGuarded = 1 << 14;
guarded_block guarded[kMaxGuarded];
std::mutex guard_mutex;
bool guarding = false;

// A block of `size` bytes flush against a PROT_NONE page, or false.
bool guarded_allocation(std::size_t size, guarded_block* g) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + 15) / 16 * 16;
    const std::size_t data_pages = (rounded + page - 1) / page;
    const std::size_t length = (data_pages + 1) * page;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    char* guard = static_cast<char*>(base) + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        munmap(base, length);
        return false;
    }
    g->block = guard - rounded;
    g->base = base;
    g->length = length;
    return true;
}

void* allocate(std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        if (guarding) {
            for (guarded_block& g : guarded) {
                if (g.block != nullptr) continue;
                if (guarded_allocation(size, &g)) return g.block;
                break;
            }
        }
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) {
    if (block == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        for (guarded_block& g : guarded) {
            if (g.block != block) continue;
            munmap(g.base, g.length);
            g = guarded_block();
            return;
        }
    }
    std::free(block);
}

// Every allocation inside it is guarded.
struct guarded_scope {
    guarded_scope() {
        std::lock_guard<std::mutex> lock(guard_mutex);
        guarding = true;
    }
    ~guarded_scope() {
        std::lock_guard<std::mutex> lock(guard_mutex);
        guarding = false;
    }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace {

namespace va = velmar_analysis;
using cplx = std::complex<double>;

// The block in a guarded allocation really ends at an unreadable page.
TEST(GuardPages, ABlockEndsAtAnUnmappedPage) {
    // The BLAS's threads are running: the child re-runs the test from the
    // start instead of forking from inside it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<cplx>* v = nullptr;
    {
        guarded_scope scope;
        v = new std::vector<cplx>(5);
    }
    const cplx* end = v->data() + v->size();
    EXPECT_DEATH({ volatile double x = reinterpret_cast<const volatile double*>(end)[0]; (void)x; }, "");
    delete v;
}

// Conditioning of real and complex T with blocks of every order from 1 to
// 9 (orders 3 and more take the exact norm through the SVD), each buffer of
// the core flush against a guard page.
TEST(GuardPages, ConditioningReadsNothingPastItsBuffers) {
    const std::vector<int> sizes = {4, 3, 1, 5, 6, 2, 7, 8, 9};
    std::vector<double> blocks(sizes.begin(), sizes.end());
    int n = 0;
    for (int r : sizes) n += r;
    std::mt19937 rng(41);
    std::normal_distribution<double> normal;
    std::vector<double> real_t(static_cast<std::size_t>(n) * n);
    std::vector<cplx> complex_t(real_t.size());
    for (std::size_t k = 0; k < real_t.size(); ++k) {
        real_t[k] = normal(rng);
        complex_t[k] = cplx(normal(rng), normal(rng));
    }
    for (int k = 0; k < n; ++k) {
        real_t[k + static_cast<std::size_t>(n) * k] += 3.0;
        complex_t[k + static_cast<std::size_t>(n) * k] += 3.0;
    }
    for (bool complex_data : {false, true}) {
        SCOPED_TRACE(complex_data ? "complex" : "real");
        const va::MatrixIn t = complex_data ? va::complex_matrix(n, n, complex_t.data())
                                            : va::real_matrix(n, n, real_t.data());
        va::Conditioning got;
        bool ok = false;
        {
            guarded_scope scope;
            ok = va::conditioning(t, va::BlockList{blocks.data(), blocks.size()}, &got).ok();
        }
        ASSERT_TRUE(ok);
        ASSERT_EQ(got.projector_norms.size(), sizes.size());
        for (double figure : got.projector_norms) EXPECT_TRUE(std::isfinite(figure) && figure >= 1.0);
        EXPECT_TRUE(std::isfinite(got.condition) && got.condition >= 1.0);
    }
}

}  // namespace
