// Conversions between the host's split complex storage and the interleaved
// (real, imaginary) storage that the double-complex LAPACK routines take.
#ifndef VELMAR_GATEWAY_COMPLEX_CONVERSION_H
#define VELMAR_GATEWAY_COMPLEX_CONVERSION_H

#include "gateway/host_interface.h"

namespace velmar {

// A new zero-filled hxCalloc buffer of ld x ncols complex elements holding
// a's entries with leading dimension ld. Without imaginary data the
// imaginary parts are +0.0. The caller releases it with hxFree.
// Preconditions: ld >= a's row count, ncols >= a's column count.
double* interleave_complex(const hxArray* a, int ld, int ncols);

// A new complex rows x cols host array built from an interleaved buffer
// with leading dimension ld. The buffer is neither changed nor released.
hxArray* deinterleave_complex(const double* buffer, int ld, int rows, int cols);

}  // namespace velmar

#endif  // VELMAR_GATEWAY_COMPLEX_CONVERSION_H
