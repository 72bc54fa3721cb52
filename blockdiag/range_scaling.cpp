#include "blockdiag/range_scaling.h"

#include <cmath>

namespace velmar {

int safe_range_exponent(const double* data, std::size_t count) {
    // Eight independent running maxima, so that the scan is not one long
    // chain of dependent comparisons: it costs about a memory pass.
    constexpr std::size_t kLanes = 8;
    double lane[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const double magnitude = std::fabs(data[i + k]);
            lane[k] = magnitude > lane[k] ? magnitude : lane[k];
        }
    }
    for (; i < count; ++i) {
        const double magnitude = std::fabs(data[i]);
        lane[0] = magnitude > lane[0] ? magnitude : lane[0];
    }
    double largest = 0.0;
    for (double m : lane) largest = m > largest ? m : largest;
    const double smallest_safe = std::ldexp(1.0, kSafeRangeLowExponent);
    const double largest_safe = std::ldexp(1.0, kSafeRangeHighExponent);
    if (largest == 0.0 || (largest >= smallest_safe && largest <= largest_safe)) return 0;
    // largest = m * 2^e with m in [0.5, 1).
    int e = 0;
    std::frexp(largest, &e);
    // Beyond BIGNUM: down to m * 2^459, in [2^458, 2^459). Below SMLNUM: up
    // to m * 2^-458, in [2^-459, 2^-458).
    return largest > largest_safe ? kSafeRangeHighExponent - e : kSafeRangeLowExponent + 1 - e;
}

void scale_by_power_of_two(double* data, std::size_t count, int k) {
    // 2^k is a normal double for |k| <= 1022, so one multiplication per
    // value is the exact scaling wherever the product stays normal.
    const double factor = std::ldexp(1.0, k);
    for (std::size_t i = 0; i < count; ++i) data[i] *= factor;
}

}  // namespace velmar
