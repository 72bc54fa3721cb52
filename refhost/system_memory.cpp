#include "refhost/system_memory.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace refhost {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Kept free for the numeric libraries' own buffers, which they allocate on
// first use (OpenBLAS: a buffer per thread for its level-3 kernels) and
// which no host allocator sees.
constexpr std::size_t kLibraryHeadroomBytes = std::size_t{256} << 20;

// The value in kB of a "Key:   value kB" line of a /proc file, in bytes.
bool read_kb_field(const char* path, const char* key, std::size_t* bytes) {
    std::ifstream file(path);
    std::string line;
    const std::size_t key_length = std::strlen(key);
    while (std::getline(file, line)) {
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
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            *folder = "/sys/fs/cgroup" + path;
            *v2 = true;
            return true;
        }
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

void lower(MemoryBudget* budget, std::size_t available, const char* source) {
    if (available < budget->available) {
        budget->available = available;
        budget->limited_by = source;
    }
}

std::size_t remaining(std::size_t limit, std::size_t used) { return limit > used ? limit - used : 0; }

}  // namespace

MemoryBudget available_memory() {
    MemoryBudget budget;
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
            const std::size_t slash = at.find_last_of('/');
            if (slash == std::string::npos || slash < std::strlen("/sys/fs/cgroup")) break;
            at.resize(slash);
        }
    }

    struct rlimit limit {};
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
    if (budget.available == kUnlimited) return kUnlimited;
    return remaining(budget.available, kLibraryHeadroomBytes);
}

std::string format_bytes(std::size_t bytes) {
    char text[64];
    const double b = static_cast<double>(bytes);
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

}  // namespace refhost
