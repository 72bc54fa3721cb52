/*
 * Decides whether a memory reservation can be met before it is attempted. A refusal check builds a
 * budget from the kernel's estimate of free memory, the process's cgroup limits and its resource
 * limits, and keeps the source that leaves least once room for the BLAS's buffers is subtracted.
 * The request is then compared with that remainder, and the answer is a message, empty when the
 * call may go ahead. Sources that cannot be read are skipped, so with none readable nothing is
 * refused. No state is kept between calls: each budget is read afresh.
 */
#include "host_support/system_memory.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace host_support {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Room kept for the numeric libraries' own buffers, which no host allocator
// sees: the values measured in docs/errors.md, "Memory: the call's peak".
constexpr std::size_t kAddressSpaceHeadroomBytes = std::size_t{144} << 20;
constexpr std::size_t kAddressSpaceHeadroomPerThreadBytes = std::size_t{160} << 20;
constexpr std::size_t kResidentHeadroomBytes = std::size_t{8} << 20;
constexpr std::size_t kResidentHeadroomPerThreadBytes = std::size_t{16} << 20;

// The headroom kept under a limit of the kind `source` names, for
// `threads` BLAS threads.
std::size_t headroom_for(const std::string& source, std::size_t threads) {
    // Address-space limits count mapped memory, touched or not, hence the larger figures.
    // `threads` must be at least 1, or the unsigned `threads - 1` wraps. With 4 threads this gives
    // 144 + 3 * 160 = 624 MiB, against 8 + 4 * 16 = 72 MiB for the other sources.
    if (source == "RLIMIT_AS" || source == "RLIMIT_DATA") {
        return kAddressSpaceHeadroomBytes + kAddressSpaceHeadroomPerThreadBytes * (threads - 1);
    }
    return kResidentHeadroomBytes + kResidentHeadroomPerThreadBytes * threads;
}

// The value in kB of a "Key:   value kB" line of a /proc file, in bytes.
bool read_kb_field(const char* path, const char* key, std::size_t* bytes) {
    std::ifstream file(path);
    std::string line;
    const std::size_t key_length = std::strlen(key);
    while (std::getline(file, line)) {
        // The colon must follow the key directly, so a key that is merely the beginning of a
        // longer field name does not match.
        if (line.compare(0, key_length, key) != 0 || line.size() <= key_length ||
            line[key_length] != ':') {
            continue;
        }
        unsigned long long kb = 0;
        if (std::sscanf(line.c_str() + key_length + 1, "%llu", &kb) != 1) return false;
        *bytes = static_cast<std::size_t>(kb) * 1024;
        return true;
    }
    return false;
}

// A file holding one number ("max" or a missing file: false).
bool read_number(const std::string& path, std::size_t* value) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text == "max") return false;
    unsigned long long v = 0;
    if (std::sscanf(text.c_str(), "%llu", &v) != 1) return false;
    *value = static_cast<std::size_t>(v);
    return true;
}

// The process's cgroup folder for the memory controller: v2's unified
// hierarchy ("0::/path"), or v1's memory hierarchy ("N:memory:/path").
bool cgroup_folder(std::string* folder, bool* v2) {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t first = line.find(':');
        // `first + 1` would wrap to 0 when no colon was found, so npos is passed on instead. Only
        // the first two colons split the line; later ones stay in the path.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            *folder = "/sys/fs/cgroup" + path;
            *v2 = true;
            return true;
        }
        // A v1 hierarchy can carry several controllers: "5:cpu,memory:/app" yields
        // "/sys/fs/cgroup/memory/app".
        std::stringstream list(controllers);
        std::string name;
        while (std::getline(list, name, ',')) {
            if (name == "memory") {
                *folder = "/sys/fs/cgroup/memory" + path;
                *v2 = false;
                return true;
            }
        }
    }
    return false;
}

// Clamped at 0 because the unsigned difference would wrap to a huge value once usage exceeds the
// limit.
std::size_t remaining(std::size_t limit, std::size_t used) { return limit > used ? limit - used : 0; }

// Takes `source` as the budget's limit when it leaves less than the limit
// so far once each keeps its own headroom.
void lower(MemoryBudget* budget, std::size_t available, const char* source) {
    const std::size_t threads = budget->blas_threads;
    // Raw figures are not comparable across sources. With 4 threads, 1000 MiB of MemAvailable
    // leaves 928 MiB, while 1200 MiB under RLIMIT_AS leaves 576 MiB and so replaces it. On a tie
    // the earlier source stays.
    if (budget->limited_by.empty() ||
        remaining(available, headroom_for(source, threads)) <
            remaining(budget->available, headroom_for(budget->limited_by, threads))) {
        budget->available = available;
        budget->limited_by = source;
    }
}

}  // namespace

// Takes the first positive answer: the configured count, the loaded OpenBLAS, the environment,
// then the processor count. The result is at least 1.
std::size_t headroom_threads(int configured) {
    if (configured > 0) return static_cast<std::size_t>(configured);
    using Query = int (*)();
    // Looked up at run time, so this code needs no link dependency on OpenBLAS; with another BLAS
    // the symbol is absent and the search moves on.
    if (void* query = dlsym(RTLD_DEFAULT, "openblas_get_num_threads")) {
        const int threads = reinterpret_cast<Query>(query)();
        if (threads > 0) return static_cast<std::size_t>(threads);
    }
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"}) {
        const char* value = std::getenv(name);
        // strtol gives 0 for text that does not start with a number, which falls through to the
        // next variable; "4,2" counts as 4.
        const long threads = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
        if (threads > 0) return static_cast<std::size_t>(threads);
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? processors : 1;
}

MemoryBudget available_memory(std::size_t blas_threads) {
    MemoryBudget budget;
    // Raised to at least 1 before any call to lower(), whose headroom computation relies on it.
    budget.blas_threads = blas_threads > 0 ? blas_threads : 1;
    std::size_t bytes = 0;
    if (read_kb_field("/proc/meminfo", "MemAvailable", &bytes)) lower(&budget, bytes, "MemAvailable");

    std::string folder;
    bool v2 = false;
    if (cgroup_folder(&folder, &v2)) {
        std::size_t limit = 0;
        std::size_t used = 0;
        // A limit in a parent cgroup also binds; walking up the folders
        // finds the tightest one that this process can read.
        for (std::string at = folder; at.size() >= std::strlen("/sys/fs/cgroup");) {
            const bool have_limit = read_number(at + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), &limit);
            const bool have_used = read_number(at + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), &used);
            // cgroup v1 reports "no limit" as a huge page-aligned number.
            if (have_limit && have_used && limit < (std::size_t{1} << 62)) {
                lower(&budget, remaining(limit, used), "the cgroup's memory.max");
            }
            // Drops the last path component. From "/sys/fs/cgroup/a/b" the folders tried are that
            // one, "/sys/fs/cgroup/a" and "/sys/fs/cgroup", after which the last slash lies inside
            // the prefix and the loop ends.
            const std::size_t slash = at.find_last_of('/');
            if (slash == std::string::npos || slash < std::strlen("/sys/fs/cgroup")) break;
            at.resize(slash);
        }
    }

    struct rlimit limit {};
    // The soft limit is the one enforced. It is paired with the usage it governs, VmSize here and
    // VmData below, and ignored if that usage cannot be read.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        read_kb_field("/proc/self/status", "VmSize", &bytes)) {
        lower(&budget, remaining(static_cast<std::size_t>(limit.rlim_cur), bytes), "RLIMIT_AS");
    }
    if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        read_kb_field("/proc/self/status", "VmData", &bytes)) {
        lower(&budget, remaining(static_cast<std::size_t>(limit.rlim_cur), bytes), "RLIMIT_DATA");
    }
    return budget;
}

std::size_t reservable_bytes(const MemoryBudget& budget) {
    // An empty `limited_by` means no source was readable, so `available` holds no measurement.
    if (budget.limited_by.empty()) return kUnlimited;
    return remaining(budget.available, headroom_for(budget.limited_by, budget.blas_threads));
}

std::string format_bytes(std::size_t bytes) {
    char text[64];
    const double b = static_cast<double>(bytes);
    // Units are decimal, unlike the binary headroom constants: 144 MiB prints as "151 MB".
    if (b >= 1e9) {
        std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    } else if (b >= 1e6) {
        std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
    } else if (b >= 1e3) {
        std::snprintf(text, sizeof text, "%.0f kB", b / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes", bytes);
    }
    return text;
}

std::string reservation_refusal(std::size_t bytes, std::size_t blas_threads) {
    // Small requests return before any /proc or cgroup file is opened.
    if (bytes < kCheckedFromBytes) return {};
    const MemoryBudget budget = available_memory(blas_threads);
    const std::size_t reservable = reservable_bytes(budget);
    // An unlimited budget always returns here, so `limited_by` is never empty in the message
    // below.
    if (bytes <= reservable) return {};
    return "Out of memory: the call needs " + format_bytes(bytes) + " at its peak, and " +
           format_bytes(reservable) + " can be obtained (" + budget.limited_by +
           ", less room for the numeric libraries).";
}

}  // namespace host_support
