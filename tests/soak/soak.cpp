// A million small calls through the reference host, mixing successes (both
// modes, real and complex), the close-eigenvalue warning, errors raised at
// every stage of a call (argument checks, after the mode's allocations, in
// the middle of an allocation, inside a LAPACK routine) and checking that
// the process's resident memory stays flat: after a warm-up it may not grow
// by more than a small allowance, whatever the number of calls. Every call's
// outcome is checked as well, and a call that leaves anything held fails.
//
//   velmar_soak [calls]     default 1000000
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"
#include "refhost/xerbla.h"

namespace {

// The second field of statm is the resident size in pages, so it is multiplied by the page size to
// give bytes. This relies on Linux's /proc.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One entry of the rotation in main. The warning count is compared exactly for failing calls as
// well as successful ones, so an entry that expects an error also states how many warnings come
// with it.
struct Kind {
    const char* name;
    std::function<refhost::Outcome()> call;
    const char* error_identifier;  // nullptr: must succeed
    std::size_t warnings;
};

// Ends the whole run with status 1 at the first mismatch. Because it does not return, the checks
// in the loop need no else branches after it.
[[noreturn]] void fail(const char* kind, const std::string& why) {
    std::fprintf(stderr, "velmar_soak: %s: %s\n", kind, why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    // Loaded once and captured by reference in the lambdas below, so the loop measures repeated
    // calls into one loaded module, not repeated loading.
    const refhost::Module module(VELMAR_MODULE_PATH);
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Values are listed column by column, and the arrays are built once and reused by every round,
    // so the inputs themselves add nothing to memory growth.
    auto general3 = refhost::make_real(3, 3, {4, 1, -2, 0.5, 3, 1, 2, -1, 1});
    auto general2 = refhost::make_real(2, 2, {1, 2, 3, 4});
    auto bound2 = refhost::make_scalar(2.0);
    auto bound_low = refhost::make_scalar(0.5);
    auto repeated = refhost::make_real(3, 3, {1, 0, 0, 2, 1, 0, 3, 4, 1});  // one eigenvalue three times
    auto quasi3 = refhost::make_real(3, 3, {1, 0, 0, 2, 3, -4, 5, 6, 3});     // 2x2 block in rows 1-2
    auto complex2 = refhost::make_complex(2, 2, {1, 0, 2, 3}, {1, 0, -1, 0.5});
    auto complex3 = refhost::make_complex(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    auto non_square = refhost::make_real(2, 3, {1, 2, 3, 4, 5, 6});
    auto with_nan = refhost::make_real(2, 2, {1, nan, 0, 1});
    auto empty = refhost::make_real(0, 0);
    auto ones = refhost::make_real(3, 1, {1, 1, 1});
    // Blocks of sizes 2 and 1 put a boundary between rows 1 and 2, which is where quasi3 has its
    // 2x2 block.
    auto cut = refhost::make_real(2, 1, {2, 1});
    auto large = refhost::make_real(12, 12, std::vector<double>(144, 1.0));
    // Eigenvalues 0, 1, 1 + 2^-40 coupled by 2^940, 2^990 and 2^50: under an
    // Inf bound every step is finite but T needs 2^1030.
    const std::vector<double> overflowing_re = {0, 0, 0, std::ldexp(1.0, 940), 1, 0,
                                                std::ldexp(1.0, 990), std::ldexp(1.0, 50), 1 + std::ldexp(1.0, -40)};
    auto overflowing = refhost::make_complex(3, 3, overflowing_re, std::vector<double>(9, 0.0));
    auto unbounded = refhost::make_scalar(std::numeric_limits<double>::infinity());

    // The lambdas hold references to the locals above, so those arrays must outlive this table.
    // Adding or removing an entry changes how often each kind runs.
    const std::vector<Kind> kinds = {
        {"automatic 3x3", [&] { return module.call(3, {general3.get()}); }, nullptr, 0},
        {"automatic 2x2 with a bound", [&] { return module.call(2, {general2.get(), bound2.get()}); },
         nullptr, 0},
        {"prescribed with repeated eigenvalues",
         [&] { return module.call(3, {repeated.get(), empty.get(), ones.get()}); }, nullptr, 2},
        {"prescribed complex", [&] { return module.call(3, {complex2.get(), empty.get(), ones.get()}); },
         nullptr, 0},
        {"too many inputs",
         [&] { return module.call(1, {general2.get(), general2.get(), general2.get(), general2.get()}); },
         "velmar:InputArguments", 0},
        {"non-square", [&] { return module.call(3, {non_square.get()}); }, "velmar:OutputArguments", 0},
        {"non-finite", [&] { return module.call(3, {with_nan.get()}); }, "velmar:OutputArguments", 0},
        {"bound below one", [&] { return module.call(3, {general2.get(), bound_low.get()}); },
         "velmar:InputArguments", 0},
        {"block cuts a 2x2 block", [&] { return module.call(3, {quasi3.get(), empty.get(), cut.get()}); },
         "velmar:SizeMismatch", 0},
        {"automatic complex 3x3", [&] { return module.call(3, {complex3.get()}); }, nullptr, 0},
        {"complex whose transformation overflows (after the mode's allocations)",
         [&] { return module.call(3, {overflowing.get(), unbounded.get()}); }, "velmar:UnexpectedFailure", 0},
        {"allocation refused in the middle of a call",
         [&] {
             // The limit is 2304 bytes, the size of two real 12x12 matrices. It must be lifted
             // again before returning, otherwise the next kinds in the rotation would run under it
             // and could fail with the wrong identifier.
             refhost::set_allocation_limit(12 * 12 * 8 * 2);
             refhost::Outcome out = module.call(3, {large.get()});
             refhost::set_allocation_limit(0);
             return out;
         },
         refhost::kOutOfMemoryId, 0},
        {"argument error inside LAPACK",
         [&] {
             // The output slot is filled before the LAPACK call, so the error arrives while the
             // host already holds a 4x4 matrix for this call.
             return refhost::invoke([](hxArray** slots) {
                 slots[0] = hxCreateDoubleMatrix_730(4, 4, 0);
                 // An order of -1 is the argument that dgees rejects. The routine reports it
                 // through xerbla before doing any work, so the one-element dummies are enough.
                 int n = -1, one = 1, sdim = 0, lwork = 8, info = 0;
                 double a = 0, wr = 0, wi = 0, vs = 0, work[8];
                 LAPACK_dgees("V", "N", nullptr, &n, &a, &one, &sdim, &wr, &wi, &vs, &one, work, &lwork,
                              nullptr, &info);
             });
         },
         refhost::kLibraryArgumentId, 0},
    };

    // With the default million calls, warm-up is 50000 calls and later samples are taken at
    // 100000, 150000 and so on up to 1000000, which makes 19 samples. The floor of 1 keeps the
    // modulo below from dividing by zero.
    const long warmup = calls / 20;
    const long sample_every = calls / 20 > 0 ? calls / 20 : 1;
    std::size_t baseline = 0, highest = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
        // Kinds run in strict rotation, so successes and errors alternate in a fixed pattern and a
        // failure recurs at the same call number.
        const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
        const refhost::Outcome out = kind.call();
        if (kind.error_identifier == nullptr) {
            if (out.failed) fail(kind.name, "failed: " + out.error_identifier + ": " + out.error_message);
            if (out.leaked()) fail(kind.name, "left blocks or arrays held");
        } else if (!out.failed || out.error_identifier != kind.error_identifier) {
            fail(kind.name, "expected " + std::string(kind.error_identifier) + ", got " +
                                (out.failed ? out.error_identifier : std::string("success")));
        }
        if (out.warnings.size() != kind.warnings) fail(kind.name, "unexpected warning count");
        // The baseline is read once, right after the last warm-up call, when first-use allocations
        // of the kinds have already happened.
        if (i + 1 == warmup) baseline = resident_bytes();
        if (i + 1 > warmup && (i + 1) % sample_every == 0) {
            const std::size_t now = resident_bytes();
            // Keeping the maximum rather than the last reading means that a rise which later falls
            // back still counts.
            if (now > highest) highest = now;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With no later sample, the baseline stands in and the growth comes out as zero.
    if (highest == 0) highest = baseline;
    // Both sizes are converted before subtracting, because an unsigned difference would wrap to a
    // huge value if memory shrank after warm-up.
    const double growth_kib = (static_cast<double>(highest) - static_cast<double>(baseline)) / 1024.0;
    std::printf("velmar_soak: %ld calls in %.1f s (%.2f us per call); resident memory after warm-up "
                "%.1f MiB, highest later %.1f MiB, growth %.0f KiB\n",
                calls, seconds, 1e6 * seconds / static_cast<double>(calls),
                static_cast<double>(baseline) / 1048576.0, static_cast<double>(highest) / 1048576.0,
                growth_kib);
    // A leak of even 8 bytes a call would be about 7 MiB over the measured
    // calls; the allowance covers allocator noise.
    constexpr double kAllowanceKib = 1024;
    // The figures are printed before this test, so a failing run still shows its full
    // measurements.
    if (growth_kib > kAllowanceKib) {
        std::fprintf(stderr, "velmar_soak: resident memory grew by %.0f KiB (allowance %.0f KiB)\n",
                     growth_kib, kAllowanceKib);
        return 1;
    }
    return 0;
}
