#include "arrays/matrix_predicates.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmar {
namespace {

std::int64_t row_count(const hxArray* a) { return a->get_dimensions()[0]; }

std::int64_t column_count(const hxArray* a) { return hxGetN(a); }

const double* real_part(const hxArray* a) { return static_cast<const double*>(a->real_data); }

const double* imag_part(const hxArray* a) { return static_cast<const double*>(a->imag_data); }

// Complex for the structure tests: the flag is set and imaginary data exists.
bool has_complex_data(const hxArray* a) { return a->complex_flag && a->imag_data != nullptr; }

// True when data[0 ... count-1] holds no nonzero (a NaN is nonzero). The
// test of each entry is free of branches, so the loop vectorizes.
bool all_zero(const double* data, std::int64_t count) {
    bool nonzero = false;
    for (std::int64_t i = 0; i < count; ++i) nonzero |= data[i] != 0.0;
    return !nonzero;
}

// Entries (i, j) with j + s <= i < m, in the first min(cols, m) columns.
bool zero_below_in(const double* data, std::int64_t m, std::int64_t cols, std::int64_t s) {
    for (std::int64_t j = 0; j < cols && j + s < m; ++j) {
        if (!all_zero(data + j * m + j + s, m - j - s)) return false;
    }
    return true;
}

// Entries (i, j) with 0 <= i <= j - s, for columns s <= j < min(m, cols).
bool zero_above_in(const double* data, std::int64_t m, std::int64_t cols, std::int64_t s) {
    const std::int64_t last = cols < m ? cols : m;
    for (std::int64_t j = s; j < last; ++j) {
        if (!all_zero(data + j * m, j - s + 1)) return false;
    }
    return true;
}

// True when every subdiagonal entry (i + 1, i), i = 0 ... m - 2, is zero in
// the parts that count.
bool subdiagonal_zero(const hxArray* a, std::int64_t m) {
    const std::int64_t cols = column_count(a);
    const double* re = real_part(a);
    const double* im = has_complex_data(a) ? imag_part(a) : nullptr;
    for (std::int64_t i = 0; i + 1 < m && i < cols; ++i) {
        const std::int64_t at = (i + 1) + i * m;
        if (re[at] != 0.0) return false;
        if (im != nullptr && im[at] != 0.0) return false;
    }
    return true;
}

}  // namespace

// A value is non-finite when all its exponent bits are set. Scanned in
// chunks whose test is free of branches (so it vectorizes), stopping after
// the first chunk that holds a non-finite entry.
bool all_finite_values(const double* data, std::size_t count) {
    constexpr std::uint64_t kExponent = 0x7FF0000000000000u;
    constexpr std::size_t kChunk = 512;
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t end = count - start < kChunk ? count : start + kChunk;
        bool found = false;
        for (std::size_t i = start; i < end; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, data + i, sizeof bits);
            found |= (bits & kExponent) == kExponent;
        }
        if (found) return false;
    }
    return true;
}

int is_nan(double x) { return __builtin_isunordered(x, x) ? 1 : 0; }

bool is_inf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint32_t high = static_cast<std::uint32_t>(bits >> 32) & 0x7FFFFFFFu;
    const std::uint32_t low = static_cast<std::uint32_t>(bits);
    return high == 0x7FF00000u && low == 0u;
}

bool all_finite(const hxArray* a) {
    // Counted in 64 bits: an m x n product does not wrap.
    const std::int64_t rows = row_count(a);
    const std::int64_t cols = column_count(a);
    const std::int64_t count = rows > 0 && cols > 0 ? rows * cols : 0;
    const std::size_t entries = static_cast<std::size_t>(count);
    if (!all_finite_values(real_part(a), entries)) return false;
    return a->imag_data == nullptr || all_finite_values(imag_part(a), entries);
}

bool is_zero_below(const hxArray* a, unsigned k) {
    const std::int64_t m = row_count(a);
    const std::int64_t s = static_cast<std::int64_t>(k) + 1;
    if (s >= m) return true;
    const std::int64_t cols = column_count(a);
    if (!zero_below_in(real_part(a), m, cols, s)) return false;
    if (a->imag_data != nullptr && !zero_below_in(imag_part(a), m, cols, s)) return false;
    return true;
}

bool is_zero_above(const hxArray* a, unsigned k) {
    const std::int64_t m = row_count(a);
    const std::int64_t s = static_cast<std::int64_t>(k) + 1;
    if (s >= m) return true;
    const std::int64_t cols = column_count(a);
    if (!zero_above_in(real_part(a), m, cols, s)) return false;
    if (a->imag_data != nullptr && !zero_above_in(imag_part(a), m, cols, s)) return false;
    return true;
}

bool is_upper_triangular(const hxArray* a) { return is_zero_below(a, 0); }

bool is_lower_triangular(const hxArray* a) { return is_zero_above(a, 0); }

bool is_upper_hessenberg(const hxArray* a) { return is_zero_below(a, 1); }

bool is_quasi_triangular(const hxArray* A, const hxArray* E) {
    const std::int64_t m = row_count(A);
    if (E != nullptr) {
        // E is read with A's order, so only an E of exactly that order is
        // a valid descriptor.
        if (row_count(E) != m || column_count(E) != m) return false;
        if (!is_zero_below(E, 1)) return false;
        if (!subdiagonal_zero(E, m)) return false;
    }
    if (!is_zero_below(A, 1)) return false;
    if (has_complex_data(A)) return subdiagonal_zero(A, m);

    const std::int64_t cols = column_count(A);
    const double* re = real_part(A);
    for (std::int64_t t = 0; t + 2 < m && t + 1 < cols; ++t) {
        if (re[(t + 1) + t * m] != 0.0 && re[(t + 2) + (t + 1) * m] != 0.0) return false;
    }
    return true;
}

}  // namespace velmar
