// Power-of-two scaling of a working matrix into the range where the
// factorizations and the Sylvester solvers work at full accuracy.
//
// LAPACK's drivers (dgees, dgeev) scale A by a constant when its largest
// entry lies outside [SMLNUM, BIGNUM], SMLNUM = sqrt(safe minimum)/eps and
// BIGNUM = 1/SMLNUM: below it the solvers replace pivots smaller than their
// safe minimum and lose the answer, above it intermediate norms overflow.
// velmar does the same around all of its numerical work, but with a power
// of two: multiplying by 2^k is exact as long as no entry underflows, and
// a similarity transformation T does not change when A is scaled, so only
// B has to be scaled back. With IEEE doubles SMLNUM = 2^-459 and
// BIGNUM = 2^459.
#ifndef VELMAR_BLOCKDIAG_RANGE_SCALING_H
#define VELMAR_BLOCKDIAG_RANGE_SCALING_H

#include <cstddef>

namespace velmar {

// The bounds of the range, as powers of two: [2^kSafeRangeLowExponent,
// 2^kSafeRangeHighExponent].
constexpr int kSafeRangeLowExponent = -459;
constexpr int kSafeRangeHighExponent = 459;

// The exponent k such that 2^k * max|data[i]| lies inside the safe range
// (within a factor of two of the boundary it was beyond), or 0 when the
// largest magnitude is already inside it, or when every value is zero.
// For interleaved complex data pass both parts: the largest part decides.
// data[0 ... count-1] must be finite; nothing is written.
int safe_range_exponent(const double* data, std::size_t count);

// data[i] := 2^k * data[i] for i = 0 ... count-1. Exact, except that
// values pushed below the normal range lose their low bits; |k| <= 1022.
void scale_by_power_of_two(double* data, std::size_t count, int k);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_RANGE_SCALING_H
