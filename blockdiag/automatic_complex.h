// The automatic mode for complex A: the complex Schur form by zgees, then its
// split into diagonal blocks (blockdiag/complex_split.h) under the bound the
// mode has read and checked.
#ifndef VELMAR_BLOCKDIAG_AUTOMATIC_COMPLEX_H
#define VELMAR_BLOCKDIAG_AUTOMATIC_COMPLEX_H

#include <cstddef>

#include "gateway/host_interface.h"

namespace velmar {

// The most bytes the complex path holds at once in its own hxCalloc blocks
// and in result 3, for an n x n A (n > 0): the block sizes, one workspace
// (the eigenvalues, and zgees's work areas or the split's, whichever is
// larger) and the block-size result.
std::size_t automatic_complex_peak_bytes(int n);

// Works in place on the entry point's interleaved working matrix (A, ending
// as B) and transformation buffer (ending as T), n x n with leading
// dimension n, n > 0; pmax = sqrt(bound). Creates result 3 when three
// results are requested. Failures leave through gwErrMsgIdAndTxt: the
// Schur error when zgees fails or hands back infinities or NaNs, the
// overflow errors when T or B cannot be represented.
void diagonalize_automatic_complex(int result_count, hxArray* results[], int n, double pmax,
                                   double* working, double* transformation);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_AUTOMATIC_COMPLEX_H
