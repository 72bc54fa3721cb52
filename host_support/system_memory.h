// What the operating system can still give this process, for hosts that
// refuse a call up front (hxReserveMemory) instead of letting it run into
// memory that Linux granted without backing (overcommit), where the kernel's
// out-of-memory killer ends the process, or another one, without a message.
// reservation_refusal is the whole of such a host's hxReserveMemory but for
// raising the error.
#ifndef VELMAR_HOST_SUPPORT_SYSTEM_MEMORY_H
#define VELMAR_HOST_SUPPORT_SYSTEM_MEMORY_H

#include <cstddef>
#include <string>

namespace host_support {

struct MemoryBudget {
    // Bytes this process can still obtain under the limit below that
    // leaves the least once the numeric libraries' headroom for a limit of
    // its kind is kept (reservable_bytes); SIZE_MAX when none could be read.
    std::size_t available = static_cast<std::size_t>(-1);
    // What sets `available`: "MemAvailable", "the cgroup's memory.max",
    // "RLIMIT_AS", "RLIMIT_DATA", or "" when nothing limits.
    std::string limited_by;
    // The BLAS threads whose buffers the headroom is kept for.
    std::size_t blas_threads = 1;
};

// The BLAS threads a call's headroom is kept for: `configured` when it is
// positive; else OpenBLAS's current count, when OpenBLAS is in the process;
// else what OPENBLAS_NUM_THREADS or OMP_NUM_THREADS ask for; else every
// processor. A host that contains the module passes the count the module's
// thread scope keeps (velmar::blas_threads_as_configured): inside another
// thread's real automatic call OpenBLAS's current count reads 1, while
// the call being reserved may run at the configured count.
std::size_t headroom_threads(int configured);

// Reads, at the time of the call:
// - MemAvailable of /proc/meminfo (the kernel's estimate of what can be
//   allocated without swapping);
// - the process's cgroup (v2: memory.max less memory.current; v1:
//   memory.limit_in_bytes less memory.usage_in_bytes), when it has a limit;
// - RLIMIT_AS less the address space in use (VmSize), and RLIMIT_DATA less
//   the data segments in use (VmData), when set.
// The headroom for `blas_threads` threads decides which limit leaves least.
MemoryBudget available_memory(std::size_t blas_threads);

// The bytes a call may reserve under `budget`: what is available less the
// headroom kept for the numeric libraries' own buffers (the BLAS allocates
// its per-thread buffers on first use, outside any host allocator): their
// address space under RLIMIT_AS and RLIMIT_DATA, the part of them that is
// touched, for each of the BLAS's threads, under MemAvailable and a
// cgroup's limit; for budget.blas_threads threads.
std::size_t reservable_bytes(const MemoryBudget& budget);

// "12.3 GB", "456 MB", "789 kB" or "12 bytes", in powers of 1000.
std::string format_bytes(std::size_t bytes);

// Reservations below this are let run without a look at the system's
// figures, which take tens of microseconds to read, more than a whole call
// on a small matrix; an allocation that fails still raises
// velmar:OutOfMemory.
constexpr std::size_t kCheckedFromBytes = std::size_t{16} << 20;

// The message with which a host refuses a call that reserves `bytes`
// (hxReserveMemory) under the identifier velmar:OutOfMemory: the call's
// peak first, then what can be obtained and what limits it; "" when the
// call fits, or reserves less than kCheckedFromBytes. `blas_threads` as
// for available_memory.
std::string reservation_refusal(std::size_t bytes, std::size_t blas_threads);

}  // namespace host_support

#endif  // VELMAR_HOST_SUPPORT_SYSTEM_MEMORY_H
