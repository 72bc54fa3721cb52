// The two modes of block diagonalization. Both work in place on the entry
// point's working matrix W (a copy of A, ending as B) and transformation
// buffer T (the identity, ending as T), n x n with leading dimension n, one
// double per entry for real data and an interleaved pair for complex data.
// Each creates result 3 itself when three results are requested.
#ifndef VELMAR_BLOCKDIAG_MODES_H
#define VELMAR_BLOCKDIAG_MODES_H

#include "gateway/host_interface.h"

namespace velmar {

// Real Schur form by dgees, then mb03rd under the caller's bound on the
// condition number of T (second input) or the default 1/sqrt(eps).
void diagonalize_automatic(int input_count, const hxArray* inputs[], int result_count,
                           hxArray* results[], int n, bool is_complex, double* working,
                           double* transformation);

// Decoupling along the caller's block sizes (third input) by a
// back-to-front sweep of Sylvester equations; A must be quasi upper
// triangular (upper triangular for complex data).
void diagonalize_prescribed(int input_count, const hxArray* inputs[], int result_count,
                            hxArray* results[], int n, bool is_complex,
                            bool is_quasi_triangular, double* working,
                            double* transformation);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_MODES_H
