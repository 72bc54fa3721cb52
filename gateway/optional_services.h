// The two services a host may leave out: hxReserveMemory and gwProgress.
//
// Hosts written to the module's first interface provide neither, and must
// still load the module under RTLD_NOW. The module therefore refers to
// both weakly: where the host lacks one, its address is null and the
// module goes without it. The module calls them only through the two
// functions below, never by name.
#ifndef VELMAR_GATEWAY_OPTIONAL_SERVICES_H
#define VELMAR_GATEWAY_OPTIONAL_SERVICES_H

#include <cstddef>
#include <cstdint>

#include "gateway/host_interface.h"

extern "C" {
void hxReserveMemory(std::size_t bytes) __attribute__((weak));
void gwProgress(std::int32_t stage, double fraction) __attribute__((weak));
}

namespace velmar {

// hxReserveMemory when the host has it; without it a call is checked by
// its allocations alone.
inline void reserve_memory(std::size_t bytes) {
    if (hxReserveMemory != nullptr) hxReserveMemory(bytes);
}

// gwProgress when the host has it; without it nothing is reported and
// nothing can stop the call before its end.
inline void report_stage(std::int32_t stage, double fraction) {
    if (gwProgress != nullptr) gwProgress(stage, fraction);
}

}  // namespace velmar

#endif  // VELMAR_GATEWAY_OPTIONAL_SERVICES_H
