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
    sylvester_by_size,    // blocked where available and the equation is past the crossover
    sylvester_unblocked,  // dtrsyl / ztrsyl
    sylvester_blocked,    // dtrsyl3 / ztrsyl3 where available, else dtrsyl / ztrsyl
};

// The crossover. The blocked routines split each order into blocks of
// LAPACK's block size for them (at least 48 rows for real data, 24 for
// complex data) and hand an equation whose smaller order does not exceed it
// to the unblocked routine whole; above it they pay a workspace query and
// extra passes (norms, scaling bounds) that only a large enough equation
// repays. The work of a solve grows as M*N*(M+N), so the blocked routine is
// chosen when the smaller order exceeds the block size and M*N*(M+N)
// reaches the crossover. The values come from the Sylvester crossover table
// of docs/PERFORMANCE.md (OpenBLAS 0.3.21, one thread).
constexpr int kBlockedSylvesterMinOrderReal = 49;
constexpr int kBlockedSylvesterMinOrderComplex = 25;
constexpr double kBlockedSylvesterMinWorkReal = 3.0e5;
constexpr double kBlockedSylvesterMinWorkComplex = 2.5e6;

// The size rule alone: true when an M x N equation is large enough for the
// blocked routine to be faster.
inline bool blocked_sylvester_pays(bool is_complex, int m, int n) {
    const int smaller = m < n ? m : n;
    const double work = static_cast<double>(m) * static_cast<double>(n) *
                        (static_cast<double>(m) + static_cast<double>(n));
    return is_complex ? smaller >= kBlockedSylvesterMinOrderComplex &&
                            work >= kBlockedSylvesterMinWorkComplex
                      : smaller >= kBlockedSylvesterMinOrderReal &&
                            work >= kBlockedSylvesterMinWorkReal;
}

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
// sizes sizes[count-1] ... sizes[1], already checked (non-negative after
// truncation, adding up to at most n, and for real data no block starting
// inside a 2x2 diagonal block): moves each block's coupling into T, solves,
// warns on a positive INFO, divides by SCALE and fails with the overflow
// error when a block's columns of T are not finite. Every equation is
// solved with `choice`.
void decouple_blocks(sylvester_choice choice, const double* sizes, std::int64_t count, int n,
                     bool is_complex, double* working, double* transformation);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SYLVESTER_SOLVE_H
