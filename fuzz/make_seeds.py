#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: one file per path through the
module's entry point (in the byte layout of fuzz/input_decoder.h) and a set
of matrix texts for the command-line readers.

    python3 fuzz/make_seeds.py            # rewrites fuzz/corpus/*
"""
import base64
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Indices into the decoder's tables (special_values(), size_values()).
SPECIAL = {"nan": 0, "inf": 2, "-inf": 3, "0": 4, "-0": 5, "denorm": 6, "dblmin": 8,
           "dblmax": 11, "2^500": 14, "2^-500": 16, "1": 20, "1e-8": 26, "1+1e-8": 27}
SIZE = {0: 0, 1: 1, 2: 4, 3: 6, 4: 7, -1: 8, 0.4: 9, 2.7: 10, -0.5: 11, "nan": 12, "inf": 13,
        "2^31": 14, "1e10": 15, 25: 16, 50: 17, 60: 18, 100: 19}

PAL_MIXED, PAL_ORDINARY, PAL_SIZES, PAL_SPECIALS = 0, 1, 2, 3
REAL, COMPLEX, FLAGGED, IMAG_NO_FLAG = 0, 1, 2, 3
GENERAL, UPPER, QUASI, DIAGONAL, HESSENBERG = 0, 1, 2, 3, 4


def ordinary(x):
    """An entry of the ordinary palette: x rounded to a multiple of 1/4096."""
    v = max(-32768, min(32767, int(round(x * 4096))))
    return bytes([0]) + struct.pack("<h", v)


def special(name):
    return bytes([0x40 + (SPECIAL[name] - 0x40 % 31) % 31])


def size(value):
    return bytes([SIZE[value]])


def raw(x):
    return bytes([0xF0]) + struct.pack("<d", x)


def double_array(dims, entries, kind=REAL, pattern=GENERAL, palette=PAL_ORDINARY,
                 subdiagonal_bits=None, imag_entries=None):
    if len(dims) == 2 and dims[0] == 1:
        shape = bytes([1, dims[1]])
    elif len(dims) == 2 and dims[1] == 1:
        shape = bytes([2, dims[0]])
    elif len(dims) == 2 and dims[0] == dims[1]:
        shape = bytes([3, dims[0]])
    elif len(dims) == 2:
        shape = bytes([5, dims[0], dims[1]])
    else:
        shape = bytes([6, len(dims) - 3]) + bytes(dims)
    out = bytes([0x00]) + shape + bytes([kind, pattern, palette])
    if pattern == QUASI:
        out += struct.pack("<I", subdiagonal_bits or 0)
    out += b"".join(entries)
    if imag_entries is not None:
        out += b"".join(imag_entries)
    return out


def large_array(n, kind=REAL, pattern=GENERAL, seed=1, special_share=0):
    """A generated n x n double array (110 <= n <= 208), for A of a three-input call."""
    return bytes([0x00, 0xA5, n - 110, kind, pattern, PAL_MIXED]) + struct.pack("<IB", seed, special_share)


def other_class(class_id, dims, data):
    assert len(dims) == 2 and dims[0] != dims[1] or dims[0] == dims[1]
    return bytes([0xC0 | class_id, 5, dims[0], dims[1], REAL, GENERAL, PAL_MIXED]) + data


def header_only(rows, cols):
    return bytes([0x00, 7]) + struct.pack("<II", rows, cols)


def call(inputs, results, limit=None):
    head = bytes([len(inputs), results])
    head += bytes([0x80]) + struct.pack("<H", limit) if limit is not None else bytes([0])
    return head + b"".join(inputs)


def matrix(n, rng, scale=1.0, upper=False):
    return [ordinary(scale * rng.uniform(-1, 1)) if (not upper or i <= j) else ordinary(0)
            for j in range(n) for i in range(n)]


def gateway_seeds():
    rng = random.Random(6)
    a4 = matrix(4, rng)
    u4 = matrix(4, rng, upper=True)
    seeds = {
        "automatic_4x4": call([double_array([4, 4], a4)], 3),
        "automatic_16x16": call([double_array([16, 16], matrix(16, rng))], 3),
        "automatic_1x1": call([double_array([1, 1], [ordinary(3)])], 3),
        "automatic_empty": call([double_array([0, 0], [])], 3),
        "automatic_bound_one": call([double_array([4, 4], a4), double_array([1, 1], [ordinary(1)])], 3),
        "automatic_bound_nan": call([double_array([4, 4], a4),
                                     double_array([1, 1], [special("nan")], palette=PAL_SPECIALS)], 3),
        "automatic_bound_inf": call([double_array([4, 4], a4),
                                     double_array([1, 1], [special("inf")], palette=PAL_SPECIALS)], 3),
        "automatic_bound_below_one": call([double_array([4, 4], a4), double_array([1, 1], [ordinary(0.5)])], 2),
        "automatic_bound_int8": call([double_array([4, 4], a4), other_class(7, [1, 1], bytes([0]))], 3),
        "automatic_bound_empty": call([double_array([4, 4], a4), double_array([0, 0], [])], 3),
        "automatic_bound_header_only": call([double_array([3, 3], matrix(3, rng)), header_only(5, 70000)], 3),
        "automatic_complex": call([double_array([3, 3], matrix(3, rng), kind=COMPLEX,
                                                        imag_entries=matrix(3, rng))], 3),
        "automatic_flagged_without_imag": call([double_array([3, 3], matrix(3, rng), kind=FLAGGED)], 3),
        "automatic_imag_without_flag": call([double_array([3, 3], matrix(3, rng), kind=IMAG_NO_FLAG,
                                                          imag_entries=matrix(3, rng))], 3),
        "automatic_huge_entries": call([double_array([4, 4], [special("2^500")] * 16,
                                                     palette=PAL_SPECIALS)], 3),
        "automatic_denormal_entries": call([double_array([3, 3], [special("denorm")] * 9,
                                                         palette=PAL_SPECIALS)], 3),
        "automatic_near_overflow": call([double_array([2, 2], [special("dblmax")] * 4,
                                                      palette=PAL_SPECIALS)], 3),
        "automatic_3d_square": call([double_array([2, 1, 2], [ordinary(v) for v in (1, 2, 3, 4)])], 3),
        "automatic_allocation_limit": call([double_array([8, 8], matrix(8, rng))], 3, limit=40),
        "prescribed_upper_2_2": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                      double_array([2, 1], [size(2), size(2)], palette=PAL_SIZES)], 3),
        "prescribed_quasi_blocks": call([double_array([4, 4], matrix(4, rng), pattern=QUASI,
                                                      subdiagonal_bits=0b101),
                                         double_array([0, 0], []),
                                         double_array([1, 2], [size(2), size(2)], palette=PAL_SIZES)], 3),
        "prescribed_cuts_a_2x2_block": call([double_array([3, 3], matrix(3, rng), pattern=QUASI,
                                                          subdiagonal_bits=0b10),
                                             double_array([0, 0], []),
                                             double_array([2, 1], [size(2), size(1)], palette=PAL_SIZES)], 3),
        "prescribed_equal_eigenvalues": call([double_array([2, 2], [ordinary(v) for v in (1, 0, 1, 1)]),
                                              double_array([0, 0], []),
                                              double_array([2, 1], [size(1), size(1)], palette=PAL_SIZES)], 3),
        "prescribed_complex": call([double_array([3, 3], matrix(3, rng, upper=True), kind=COMPLEX,
                                                 pattern=UPPER, imag_entries=matrix(3, rng, upper=True)),
                                    double_array([0, 0], []),
                                    double_array([3, 1], [size(1), size(1), size(1)], palette=PAL_SIZES)], 3),
        "prescribed_complex_sum_n": call([double_array([2, 2], matrix(2, rng, upper=True), kind=COMPLEX,
                                                       pattern=UPPER, imag_entries=matrix(2, rng, upper=True)),
                                          double_array([0, 0], []),
                                          double_array([3, 1], [size(0), size(1), size(1)], palette=PAL_SIZES)], 3),
        "prescribed_odd_sizes": call([double_array([5, 5], matrix(5, rng, upper=True), pattern=UPPER),
                                      double_array([0, 0], []),
                                      double_array([1, 5], [size(4), size(2.7), size(0.4),
                                                            size(-0.5), size(1)], palette=PAL_SIZES)], 3),
        "prescribed_negative_size": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                          double_array([2, 1], [size(1), size(-1)], palette=PAL_SIZES)], 3),
        "prescribed_nan_size": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                     double_array([2, 1], [size(1), size("nan")], palette=PAL_SIZES)], 3),
        "prescribed_too_large_sum": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                          double_array([3, 1], [size(1), size(3), size(3)], palette=PAL_SIZES)], 3),
        "prescribed_3d_list": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                    double_array([1, 2, 2], [size(1)] * 4, palette=PAL_SIZES)], 3),
        "prescribed_int_list": call([double_array([4, 4], u4, pattern=UPPER), double_array([0, 0], []),
                                     other_class(11, [2, 1], struct.pack("<ii", 2, 2))], 3),
        "prescribed_not_triangular": call([double_array([4, 4], a4, pattern=HESSENBERG),
                                           double_array([0, 0], []),
                                           double_array([2, 1], [size(2), size(2)], palette=PAL_SIZES)], 3),
        "prescribed_empty": call([double_array([0, 0], []), double_array([0, 0], []),
                                  double_array([0, 0], [], palette=PAL_SIZES)], 3),
        "prescribed_one_result": call([double_array([4, 4], u4, pattern=UPPER), other_class(4, [1, 3], b"abcdef"),
                                       double_array([2, 1], [size(2), size(2)], palette=PAL_SIZES)], 1),
        "no_inputs": call([], 1),
        "four_inputs": call([double_array([1, 1], [ordinary(1)])] * 4, 1),
        "four_results": call([double_array([1, 1], [ordinary(1)])], 4),
        "non_square": call([double_array([2, 3], [ordinary(1)] * 6)], 3),
        "non_square_header_only": call([header_only(100000, 3)], 3),
        "single_class": call([other_class(6, [2, 2], struct.pack("<4f", 1, 2, 3, 4))], 3),
        "nan_entry": call([double_array([2, 2], [ordinary(1), special("nan"), ordinary(2), ordinary(3)],
                                        palette=PAL_SPECIALS)], 3),
        "inf_imaginary_part": call([double_array([2, 2], [ordinary(1)] * 4, kind=COMPLEX, palette=PAL_SPECIALS,
                                                 imag_entries=[ordinary(0), special("-inf"), ordinary(0),
                                                               ordinary(0)])], 3),
        "zero_results": call([double_array([3, 3], matrix(3, rng))], 0),
        "prescribed_large_blocked_real": call([large_array(120, pattern=UPPER, seed=8), double_array([0, 0], []),
                                               double_array([2, 1], [size(60), size(60)], palette=PAL_SIZES)], 3),
        "prescribed_large_blocked_complex": call([large_array(200, kind=COMPLEX, pattern=UPPER, seed=9),
                                                  double_array([0, 0], []),
                                                  double_array([2, 1], [size(100), size(100)], palette=PAL_SIZES)], 3),
        "prescribed_large_three_blocks": call([large_array(150, pattern=UPPER, seed=10), double_array([0, 0], []),
                                               double_array([3, 1], [size(50), size(50), size(50)], palette=PAL_SIZES)], 3),
        "prescribed_large_extreme_values": call([large_array(150, pattern=UPPER, seed=10, special_share=8),
                                                double_array([0, 0], []),
                                                double_array([1, 1], [size(60)], palette=PAL_SIZES)], 3),
        # Inputs the fuzzer found, kept as it found them: prescribed calls
        # whose solver overflowed without scaling (SCALE = 1) and returned
        # infinities in T, one with a coupling of 3.9e306 beside eigenvalues
        # below 1, one with DBL_MAX entries.
        "found_prescribed_overflow_huge_coupling": base64.b64decode(
            "AwMAAAMEAAIEAQVAAAIAAAATDwcIBMAALA0AxPgNAPAAPe7/Cg//M/D/lX8A9vEAyvgAFQcALy8vLwD7YXAABfj4"
            "SvwA9gMAQ74A8woAAwAAAAEAAQUAAwQALA0vLy8vAPthcAAF+PgvLy8E"),
        "found_prescribed_overflow_max_entries": base64.b64decode(
            "AwMAAAMEAAEAtwEAxAkAAAAAAAADAAAAf/gAtQkA8QUAACgAAAQLAKampqampqampqampqampqampqbKysrKys"
            "rKysrKysrKAAABAAMDAAADBQCGhoaGhgKWhoaGIwMAhoYLZgACAQYG"),
    }
    # The complex automatic mode, with its own generator so that the seeds
    # above stay as they were.
    crng = random.Random(17)
    c4 = matrix(4, crng)
    seeds.update({
        "automatic_complex_16x16": call([double_array([16, 16], matrix(16, crng), kind=COMPLEX,
                                                      imag_entries=matrix(16, crng))], 3),
        "automatic_complex_bound_inf": call([double_array([4, 4], c4, kind=COMPLEX, imag_entries=matrix(4, crng)),
                                             double_array([1, 1], [special("inf")], palette=PAL_SPECIALS)], 3),
        "automatic_complex_bound_below_one": call([double_array([4, 4], c4, kind=COMPLEX,
                                                                imag_entries=matrix(4, crng)),
                                                   double_array([1, 1], [ordinary(0.5)])], 3),
        "automatic_complex_zero_imaginary_parts": call([double_array([5, 5], matrix(5, crng), kind=COMPLEX,
                                                                     imag_entries=[ordinary(0)] * 25)], 3),
        "automatic_complex_huge_entries": call([double_array([4, 4], [special("2^500")] * 16, kind=COMPLEX,
                                                             palette=PAL_SPECIALS,
                                                             imag_entries=[special("2^-500")] * 16)], 3),
        "automatic_complex_allocation_limit": call([double_array([8, 8], matrix(8, crng), kind=COMPLEX,
                                                                 imag_entries=matrix(8, crng))], 3, limit=40),
    })
    return seeds


TEXT_SEEDS = {
    "mm_real": "%%MatrixMarket matrix array real general\n% a comment\n2 2\n1\n2\n3\n4\n",
    "mm_complex": "%%MatrixMarket matrix array complex general\n2 1\n1 -1\n0.5 2e3\n",
    "mm_symmetric": "%%MatrixMarket matrix array real symmetric\n3 3\n1\n2\n3\n4\n5\n6\n",
    "mm_skew": "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n2\n3\n",
    "mm_hermitian": "%%MatrixMarket matrix array complex hermitian\n2 2\n1 0\n2 3\n4 0\n",
    "mm_integer": "%%MatrixMarket matrix array integer general\n1 3\n1\n-2\n3\n",
    "mm_nonfinite": "%%MatrixMarket matrix array double general\n1 3\nInf\n-inf\nNaN\n",
    "mm_empty": "%%MatrixMarket matrix array real general\n0 0\n",
    "mm_truncated": "%%MatrixMarket matrix array real general\n3 3\n1\n2\n",
    "mm_huge_size": "%%MatrixMarket matrix array real general\n2147483647 2147483647\n1\n",
    "mm_out_of_range": "%%MatrixMarket matrix array real general\n1 1\n1e400\n",
    "mm_crlf": "%%MatrixMarket matrix array real general\r\n1 2\r\n-0\r\n4.9e-324\r\n",
    "table_real": "1 2 3\n4 5 6\n7 8 10\n",
    "table_complex": "1+2i 3-4j\n-5i 0.5\n",
    "table_comments": "# comment\n% another\n\n1\t2\n3   4\n",
    "table_ragged": "1 2\n3\n",
    "table_nonfinite": "Inf -Inf\nNaN 1e-320\n",
    "table_stray_text": "1 2\n3 x\n",
    "table_exponents": "1e308 -2.5E-3\n.5 5.\n",
}


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for name, data in gateway_seeds().items():
        write(os.path.join(root, "gateway"), name, data)
    for name, text in TEXT_SEEDS.items():
        write(os.path.join(root, "matrix_text"), name, text.encode())


if __name__ == "__main__":
    main()
