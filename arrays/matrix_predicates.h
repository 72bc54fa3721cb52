// Structure and finiteness predicates on host arrays. They only read.
//
// Entry (i, j) of an array with m rows is element i + j*m of its real data
// and, when present, of its imaginary data. A double is zero when it
// compares equal to 0.0 (so -0.0 is zero and a NaN never is); a complex
// entry is zero when both parts are.
//
// The band predicates address entries with the row count m. When the array
// has fewer than m columns the scans stop at its last column, so nothing
// outside the array is read.
#ifndef VELMAR_ARRAYS_MATRIX_PREDICATES_H
#define VELMAR_ARRAYS_MATRIX_PREDICATES_H

#include <cstddef>

#include "gateway/host_interface.h"

namespace velmar {

int is_nan(double x);
bool is_inf(double x);

// True when no real and no imaginary entry of a is an infinity or a NaN.
bool all_finite(const hxArray* a);

// True when no value of data[0 ... count-1] is an infinity or a NaN.
bool all_finite_values(const double* data, std::size_t count);

// True when every entry (i, j) with i > j + k is zero.
bool is_zero_below(const hxArray* a, unsigned k);
// True when every entry (i, j) with j > i + k is zero.
bool is_zero_above(const hxArray* a, unsigned k);

bool is_upper_triangular(const hxArray* a);
bool is_lower_triangular(const hxArray* a);
bool is_upper_hessenberg(const hxArray* a);

// True when A is quasi upper triangular (real: 1x1 and 2x2 diagonal blocks,
// no two consecutive nonzero subdiagonal entries) or upper triangular
// (complex), and E, when not null, is upper triangular. E is read with A's
// order, so an E of any other order is not a valid descriptor: false.
bool is_quasi_triangular(const hxArray* A, const hxArray* E);

}  // namespace velmar

#endif  // VELMAR_ARRAYS_MATRIX_PREDICATES_H
