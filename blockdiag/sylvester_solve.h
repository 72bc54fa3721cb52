// The Sylvester solves of the prescribed mode, and the choice between the
// two LAPACK routines that solve them.
//
// Each block's coupling equation A11*X - X*A22 = scale*C is solved either by
// dtrsyl/ztrsyl (unblocked, level 2) or by dtrsyl3/ztrsyl3 (blocked, level
// 3, LAPACK 3.11 and later). Both solve the same equation, with the same
// meaning of INFO (1: common or very close eigenvalues, perturbed values
// used) and of SCALE. The blocked routine is used where the loaded LAPACK has
// it and the equation is large enough for it to be faster; the choice can be
// forced so that tests can run the same equations through both.
#ifndef VELMAR_BLOCKDIAG_SYLVESTER_SOLVE_H
#define VELMAR_BLOCKDIAG_SYLVESTER_SOLVE_H

#include <cstdint>

namespace velmar {

enum sylvester_choice {
    sylvester_by_size,    // blocked where available and both orders reach the crossover
    sylvester_unblocked,  // dtrsyl / ztrsyl
    sylvester_blocked,    // dtrsyl3 / ztrsyl3 where available, else dtrsyl / ztrsyl
};

// The crossover: the blocked routine is chosen when both M and N are at least
// this large. Below it the blocked routines either hand the whole equation
// to the unblocked one themselves (one block each way: 48 rows for real
// data, 24 for complex data, by LAPACK's block size for them) or gain too
// little to repay their workspace query and extra passes. Measured on
// OpenBLAS 0.3.21 with one thread (docs/PERFORMANCE.md).
constexpr int kBlockedSylvesterMinOrderReal = 64;
constexpr int kBlockedSylvesterMinOrderComplex = 48;

// True when the LAPACK the module runs against has dtrsyl3 and ztrsyl3.
bool blocked_sylvester_available();

// The routine `choice` resolves to for an M x N equation: sylvester_blocked
// or sylvester_unblocked.
sylvester_choice resolve_sylvester_choice(sylvester_choice choice, bool is_complex, int m,
                                          int n);

// Solves A*X - X*B = scale*C (ISGN = -1, no transposes) for the m x n X,
// which overwrites C. A is m x m and B n x n, quasi upper triangular for real
// data and upper triangular for complex data (interleaved pairs). The
// blocked routine's workspace comes from hxCalloc and goes back before the
// return, so this must run inside a host call.
void solve_sylvester(sylvester_choice choice, bool is_complex, int m, int n, const double* a,
                     int lda, const double* b, int ldb, double* c, int ldc, double* scale,
                     int* info);

// The back-to-front sweep of the prescribed mode over the processed block
// sizes sizes[count-1] ... sizes[1] (already checked: non-negative after
// truncation, adding up to at most n): moves each block's coupling into T,
// checks a real block's start, solves, warns on a positive INFO and divides
// by SCALE. Every equation is solved with `choice`.
void decouple_blocks(sylvester_choice choice, const double* sizes, std::int64_t count, int n,
                     bool is_complex, double* working, double* transformation);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SYLVESTER_SOLVE_H
