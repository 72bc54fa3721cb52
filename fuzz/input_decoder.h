// Turns arbitrary bytes into the inputs of one gwFunction call: counts,
// arrays of any class and shape, entries from the awkward corners of the
// doubles, and an optional allocation limit for the call.
//
// The bytes are read from the front, one field after another; a field past
// the end reads as zero, so every byte string is a valid description. The
// layout (all fields one byte unless said otherwise):
//
//   input count % 6, result count % 6, limit flags (bit 7: limit the call's
//   allocations to 8 * (1 + u16) bytes, u16 read next, little endian)
//   then for each input:
//     class      < 0xC0: double; otherwise the class numbered (byte & 0x0F)
//     shape      0xA5 for A in a three-input call: 8; otherwise % 8. 0: 0x0; 1: 1xN; 2: Nx1; 3, 4: NxN; 5: RxC; 6: a list of 3
//                or 4 dimensions (each % 5); 7: a header-only array whose
//                dimension list claims far more than it holds (two u32
//                dimensions), allowed only where no data is read; 8: a large
//                NxN double array, N = 110 + (byte % 99), whose entries come
//                from a generator (see below), so that the prescribed mode
//                reaches the blocked Sylvester routines. N, R, C are one
//                byte each, % 17.
//     kind % 4   0: real; 1: complex; 2: complex flag without imaginary
//                data; 3: imaginary data without the complex flag
//     pattern % 5  for square doubles: 0 general, 1 upper triangular,
//                2 quasi upper triangular (the next byte's bits choose the
//                nonzero subdiagonal entries), 3 diagonal, 4 Hessenberg
//     palette % 4  0: mixed, 1: ordinary values, 2: block sizes, 3: special
//                values mostly
//     entries    real parts, then imaginary parts; each one selector byte
//                and a payload (see entry()); other classes take raw bytes.
//                A large array reads instead a u32 seed and a byte giving the
//                share of special values; its entries are uniform in [-1, 1]
//                otherwise.
#ifndef VELMAR_FUZZ_INPUT_DECODER_H
#define VELMAR_FUZZ_INPUT_DECODER_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "refhost/reference_host.h"

namespace velmar_fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
    double raw_double() {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(u8()) << (8 * k);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Values that break careless numerical code.
inline const std::vector<double>& special_values() {
    static const std::vector<double> values = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        0.0, -0.0,
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(),
        DBL_MIN, DBL_MIN / 3, -DBL_MIN,
        DBL_MAX, -DBL_MAX, DBL_MAX / 2,
        std::ldexp(1.0, 500), -std::ldexp(1.0, 500), std::ldexp(1.0, -500),
        std::ldexp(1.0, -1000), 1e-300, 1e300,
        1.0, -1.0, 0.5, 2.0, 1.0 + DBL_EPSILON, DBL_EPSILON, 1e-8, 1.0 + 1e-8,
        2147483648.0, -2147483649.0, 1e10,
    };
    return values;
}

// Block-size-like values: small counts, and the fractional, negative,
// non-finite and out-of-range values a size list may hold.
inline const std::vector<double>& size_values() {
    static const std::vector<double> values = {
        0, 1, 1, 1, 2, 2, 3, 4, -1, 0.4, 2.7, -0.5,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        2147483648.0, 1e10, 25, 50, 60, 100,
    };
    return values;
}

enum class Palette { mixed, ordinary, sizes, specials };

inline double entry(ByteReader& in, Palette palette) {
    const std::uint8_t selector = in.u8();
    auto ordinary = [&] { return static_cast<std::int16_t>(in.u16()) / 4096.0; };
    auto special = [&] { return special_values()[selector % special_values().size()]; };
    auto size = [&] { return size_values()[selector % size_values().size()]; };
    switch (palette) {
        case Palette::ordinary:
            return ordinary();
        case Palette::sizes:
            return selector < 0xF0 ? size() : in.raw_double();
        case Palette::specials:
            return selector < 0x40 ? ordinary() : selector < 0xF0 ? special() : in.raw_double();
        case Palette::mixed:
        default:
            if (selector < 0x80) return ordinary();
            if (selector < 0xB0) return special();
            if (selector < 0xE0) return static_cast<double>(selector % 8) - 1.0;
            return in.raw_double();
    }
}

struct DecodedInput {
    refhost::ArrayPtr array;
    bool header_only = false;
};

struct DecodedCall {
    int input_count = 0;
    int result_count = 0;
    std::size_t allocation_limit = 0;  // 0: none
    std::vector<DecodedInput> inputs;
};

// Zeroes what the pattern requires to be zero in a column-major n x n
// matrix.
inline void apply_pattern(std::vector<double>& values, int n, int pattern,
                          std::uint32_t subdiagonal_bits) {
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            double& v = values[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n];
            switch (pattern) {
                case 1: if (i > j) v = 0; break;
                case 2:
                    if (i > j + 1 || (i == j + 1 && ((subdiagonal_bits >> (j % 32)) & 1u) == 0))
                        v = 0;
                    break;
                case 3: if (i != j) v = 0; break;
                case 4: if (i > j + 1) v = 0; break;
                default: break;
            }
        }
    }
    if (pattern == 2) {
        // No two consecutive nonzero subdiagonal entries: quasi triangular.
        for (int j = 1; j + 1 < n; ++j) {
            double& below = values[static_cast<std::size_t>(j + 1) + static_cast<std::size_t>(j) * n];
            const double above = values[static_cast<std::size_t>(j) + static_cast<std::size_t>(j - 1) * n];
            if (above != 0.0) below = 0.0;
        }
    }
}

inline DecodedInput decode_input(ByteReader& in, int position, bool prescribed) {
    const std::uint8_t class_byte = in.u8();
    const hxClassID class_id =
        class_byte < 0xC0 ? hxDOUBLE_CLASS : static_cast<hxClassID>(class_byte & 0x0F);
    // Large arrays are kept rare (one byte value, not one of the values the
    // fuzzer's mutations favour, only for A and only in the prescribed mode,
    // which is the one with a path that only they reach): a call with one
    // costs a hundred small ones.
    const std::uint8_t shape_byte = in.u8();
    const bool large = shape_byte == 0xA5 && position == 0 && prescribed && class_id == hxDOUBLE_CLASS;
    int shape = large ? 8 : shape_byte % 8;
    // Only A (refused as non-square before its data is read) and the bound
    // (of which one element is read) may claim more than they hold.
    if (shape == 7 && position > 1) shape = 5;

    std::vector<std::int32_t> dims;
    auto small = [&] { return static_cast<std::int32_t>(in.u8() % 17); };
    switch (shape) {
        case 0: dims = {0, 0}; break;
        case 1: dims = {1, small()}; break;
        case 2: dims = {small(), 1}; break;
        case 3:
        case 4: { const std::int32_t n = small(); dims = {n, n}; break; }
        case 5: { const std::int32_t r = small(); dims = {r, small()}; break; }
        case 8: { const std::int32_t n = 110 + in.u8() % 99; dims = {n, n}; break; }
        case 6: {
            const int count = 3 + in.u8() % 2;
            for (int d = 0; d < count; ++d) dims.push_back(in.u8() % 5);
            break;
        }
        default: {
            const auto big = [&] { return static_cast<std::int32_t>(in.u32() & 0x7FFFFFFF); };
            std::int32_t rows = big();
            std::int32_t cols = big();
            if (rows == cols) rows = cols == 0 ? 1 : cols - 1;
            DecodedInput decoded;
            decoded.array = refhost::make_header_only({rows, cols});
            decoded.array->class_id = class_id;
            decoded.header_only = true;
            return decoded;
        }
    }

    const int kind = in.u8() % 4;
    const int pattern = in.u8() % 5;
    const Palette palette = static_cast<Palette>(in.u8() % 4);
    std::size_t count = 1;
    for (std::int32_t d : dims) count *= static_cast<std::size_t>(d);

    DecodedInput decoded;
    if (class_id != hxDOUBLE_CLASS) {
        std::vector<unsigned char> bytes(count * refhost::element_size(class_id));
        for (auto& b : bytes) b = in.u8();
        std::vector<unsigned char> imag;
        if (kind == 1 || kind == 3) {
            imag.resize(bytes.size() == 0 ? 1 : bytes.size());
            for (auto& b : imag) b = in.u8();
        }
        decoded.array = refhost::make_array(class_id, dims, bytes, kind == 1 || kind == 2, imag);
        return decoded;
    }

    const bool square = dims.size() == 2 && dims[0] == dims[1];
    const std::uint32_t subdiagonal_bits = pattern == 2 ? in.u32() : 0;
    std::uint64_t state = 0;
    unsigned special_share = 0;
    if (shape == 8) {
        state = in.u32();
        special_share = in.u8();
    }
    auto generated = [&] {  // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        if ((z & 0xFF) < special_share / 8) return special_values()[(z >> 8) % special_values().size()];
        return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    };
    auto values = [&] {
        std::vector<double> v(count);
        for (double& x : v) x = shape == 8 ? generated() : entry(in, palette);
        if (square) apply_pattern(v, dims[0], pattern, subdiagonal_bits);
        return v;
    };
    auto as_bytes = [](const std::vector<double>& v) {
        std::vector<unsigned char> bytes(v.size() * sizeof(double));
        if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
        return bytes;
    };
    const std::vector<double> re = values();
    std::vector<unsigned char> imag_bytes;
    if (kind == 1 || kind == 3) {
        std::vector<double> im = values();
        if (im.empty()) im.push_back(0.0);  // an empty complex array still has its imaginary part
        imag_bytes = as_bytes(im);
    }
    decoded.array =
        refhost::make_array(hxDOUBLE_CLASS, dims, as_bytes(re), kind == 1 || kind == 2, imag_bytes);
    return decoded;
}

inline DecodedCall decode_call(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    DecodedCall call;
    call.input_count = in.u8() % 6;
    call.result_count = in.u8() % 6;
    if (in.u8() & 0x80) call.allocation_limit = 8 * (1 + static_cast<std::size_t>(in.u16()));
    for (int k = 0; k < call.input_count; ++k) {
        call.inputs.push_back(decode_input(in, k, call.input_count == 3));
    }
    return call;
}

}  // namespace velmar_fuzz

#endif  // VELMAR_FUZZ_INPUT_DECODER_H
