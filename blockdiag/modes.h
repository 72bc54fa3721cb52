// The two modes of block diagonalization. Both work in place on the entry
// point's working matrix W (a copy of A, ending as B) and transformation
// buffer T (the identity, ending as T), n x n with leading dimension n, one
// double per entry for real data and an interleaved pair for complex data.
// Each creates result 3 itself when three results are requested.
#ifndef VELMAR_BLOCKDIAG_MODES_H
#define VELMAR_BLOCKDIAG_MODES_H

#include "blockdiag/block_split.h"
#include "gateway/host_interface.h"

#include <cstddef>
#include <cstdint>

namespace velmar {

// The most bytes each mode holds at once in its own hxCalloc blocks and in
// result 3, on top of the entry point's working matrix and transformation
// buffer, for an n x n A (complex or real); `list_count` is the element
// count of the prescribed mode's block-size list. The entry point adds its
// own storage and reserves the sum with hxReserveMemory before it
// allocates anything.
std::size_t automatic_peak_bytes(int n, bool is_complex);
std::size_t prescribed_peak_bytes(int n, bool is_complex, std::int64_t list_count);

// The LAPACK workspace of the Schur form for an n x n A: dgees's LWORK, and
// zgees's counted in complex elements (the rule and its reasons are beside
// dgees_workspace_size, in blockdiag/schur/real_schur.h).
std::int64_t schur_workspace(int n);

// The real Schur form (dgees below kParallelSchurMinOrder, the module's
// own parallel reduction from it on: blockdiag/schur/real_schur.h), then
// the split with mb03rd's decisions (mb03rd itself below
// kBlockedSplitMinOrder, the blocked split from it on:
// blockdiag/block_split.h) under the caller's bound (second input) or the
// default 1/sqrt(eps); for complex A the complex Schur form by zgees, then
// the split with MB03RZ's decisions (blockdiag/automatic_complex.h). Every
// elementary step of the split has entries of at most sqrt(bound) in
// magnitude, which limits each step, not the condition number of T.
void diagonalize_automatic(int input_count, const hxArray* inputs[], int result_count,
                           hxArray* results[], int n, bool is_complex, double* working,
                           double* transformation);

// True when every column of the n x n transformation t (width 1: real;
// 2: interleaved complex) has 2-norm within 0.5 of one. The split leaves
// every column of unit norm; under an unbounded condition (an Inf or NaN
// bound) a column too large to represent can come back finite but
// destroyed (exactly zero was seen), which this refuses.
bool columns_of_unit_norm(const double* t, int n, std::size_t width);

// The end of the automatic mode, real or complex, after the split: B (the
// `doubles` values of the working matrix) scaled back by 2^-exponent, which
// fails with "velmar:UnexpectedFailure" and "Block-diagonal form
// overflowed: B cannot be represented." where it leaves infinities; the
// split stage's last report; result 3 from the block sizes when asked for.
void finish_automatic(int result_count, hxArray* results[], double* working,
                      std::size_t doubles, int exponent, const int* block_sizes,
                      int block_count);

// The automatic mode's split of the Schur form, real or complex, and the
// checks of what it leaves: split_schur_form (real) or
// split_complex_schur_form (complex, interleaved storage) with the
// implementation `choice` resolves to, on the working matrix (the Schur
// form, ending as B) and the transformation buffer (the Schur vectors,
// ending as T), both n x n with leading dimension n, the workspace
// work[0 ... work_doubles-1] and the outputs block_count and block_sizes.
// w receives the eigenvalues along B's diagonal in 2n doubles, as the
// Schur stage hands them over (schur_stage.h): real, wr[0 ... n-1] then
// wi[0 ... n-1]; complex, n interleaved elements. The real split may run
// its final product on up to `threads` threads of the pool (the results do
// not depend on it); the complex one ignores `threads`. Fails with
// "velmar:UnexpectedFailure" and "Reduction to block-diagonal form
// failed." when the split refuses one of these arguments (nothing is
// split then), and with "Transformation overflowed while decoupling the
// blocks." when it leaves infinities or NaNs in B or T, or a column of T
// whose norm is not near one (columns_of_unit_norm).
void split_automatic(split_choice choice, int n, bool is_complex, double pmax, double* working,
                     double* transformation, int* block_count, int* block_sizes, double* w,
                     double* work, std::size_t work_doubles, int threads = 1);

// Decoupling along the caller's block sizes (third input) by a
// back-to-front sweep of Sylvester equations; A must be quasi upper
// triangular (upper triangular for complex data).
void diagonalize_prescribed(int input_count, const hxArray* inputs[], int result_count,
                            hxArray* results[], int n, bool is_complex,
                            bool is_quasi_triangular, double* working,
                            double* transformation);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_MODES_H
