// What the velmar command does with a block diagonalization besides
// printing it: the norm of each block's spectral projector beside LAPACK's
// estimate of cond_1(T), an order of the blocks, a search of the bound for
// a limit on cond_1(T), the separation of the spectrum by a region and the
// modal form of a state-space model. The same computations, under the same
// names, are the Python package's and the Octave package's.
//
// Matrices are held in split storage (real and imaginary parts), as the
// reference host keeps them; the routines convert complex data to
// interleaved storage for LAPACK where they must. Failing allocations
// throw std::bad_alloc.
#ifndef VELMAR_CLI_ANALYSIS_H
#define VELMAR_CLI_ANALYSIS_H

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "cli/matrix_io.h"

namespace velmar_cli {

using cplx = std::complex<double>;

// An n-by-n (or rows-by-cols) matrix the command owns, column-major; `im`
// is empty for real data.
struct Dense {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    std::vector<double> re, im;  // im has the size of re when is_complex

    Dense() = default;
    Dense(int r, int c, bool complex_data);
    MatrixView view() const;
    static Dense copy_of(const MatrixView& m);
};

// ---- How far to trust T ------------------------------------------------------

// The number of sign vectors the projector norms are estimated from, and
// the largest block order estimated (larger blocks get exact norms).
constexpr int kProbes = 64;
constexpr int kEstimatedUpTo = 2;

// The n-by-kProbes matrix of +1 and -1, column-major, the same in every
// velmar host: entry (i, j) is +1 when c_i * s_j mod M is at least 2^30,
// with M = 2^31 - 1, c_i = 16807^i mod M and s_j = 48271^j mod M (i, j
// from 1).
std::vector<double> probe_signs(int n);

struct Conditioning {
    double condition = 0.0;               // LAPACK's estimate of cond_1(T)
    std::vector<double> projector_norms;  // per block
};

// LAPACK's estimate of cond_1(T) (dgetrf and dgecon, zgetrf and zgecon,
// exactly as condition_estimate computes it) and, from the same LU
// factors, the 2-norm of each block's spectral projector
// P_k = T(:,k) * inv(T)(k,:). Blocks of order at most kEstimatedUpTo get
// the estimate ||T(:,k) * (inv(T)*G)(k,:)||_2 / sqrt(kProbes) with G the
// probe signs (the true norm times a random factor of mean square 1);
// larger blocks the exact norm from solves with T^H for their rows of
// inv(T). `partition` lists the block orders, adding up to n. For a
// singular T every figure is infinite; for n = 0 the condition is 0.
// Needs one n-by-n scratch matrix (two for complex T).
Conditioning conditioning(const MatrixView& T, const std::vector<int>& partition);

// ---- Ordered blocks ------------------------------------------------------------

enum class OrderKey { real_part, modulus };

// The order of the blocks sorted by their keys (the largest real part, or
// the largest modulus, of each block's eigenvalues), ascending or
// descending; blocks with equal keys keep their order. The result lists
// block indices.
std::vector<int> block_order(const std::vector<std::vector<cplx>>& eigenvalues, OrderKey key,
                             bool descending);

// Applies an order of the blocks as a permutation: T's block columns and
// B's block rows and columns are copied into the new order, nothing is
// computed. `partition` is reordered to match.
void permute_blocks(Dense& T, Dense& B, std::vector<int>& partition,
                    const std::vector<int>& order);

// ---- Schur forms -------------------------------------------------------------------

// The regions of the separation: Re < 0, Re > 0, |z| < 1, |z| > 1.
enum class Region { none, left, right, inside, outside };

struct SchurForm {
    Dense U;                 // the Schur vectors
    Dense S;                 // quasi upper triangular (upper triangular when complex)
    int selected = 0;        // eigenvalues of the region, first on the diagonal
    bool reorder_changed = false;  // dgees/zgees info n+2: eigenvalues moved near the boundary
    bool on_boundary = false;      // an eigenvalue within the tolerance of the boundary
};

// A = U*S*U^H by dgees (real A) or zgees (complex A), with the entries
// below the Schur form cleared. With a region, the eigenvalues in it come
// first (an eigenvalue within n*eps*||A||_1 of the boundary counts as
// outside; a complex pair of real data goes with either of its two);
// `selected` counts them. Throws std::runtime_error when the
// decomposition or the reordering fails.
SchurForm schur_form(const MatrixView& A, Region region);

// U * X for n-by-n U and X, real or complex.
Dense multiply(const Dense& U, const MatrixView& X);

// ---- A limit on cond_1(T) ----------------------------------------------------------

struct Split {
    Dense T, B;
    std::vector<double> blocks;  // as the module returned them
    std::vector<std::string> warnings;  // "identifier: message"
    double condition = 0.0;
    double bound = 0.0;
};

// One call of the module's automatic mode on the Schur form S with a bound:
// T_S, B and the block list (and its warnings) into the Split.
using AutomaticCall = std::function<Split(const Dense& S, double bound)>;

// The finest split (the most blocks; the smaller estimate among equals)
// among the trials of a search of the bound whose LAPACK estimate of
// cond_1(T), T = U*T_S, is at most target: the first trial at bound =
// target, then bisection of log(bound) between one that met the target
// and one that did not, within 1 and min(2^104, (n*target)^2), until the
// two are within a factor 2 or after 8 trials. When none met it, the
// identity: T = I, B = A, one block, condition 1, bound NaN.
Split limit_condition(const MatrixView& A, const SchurForm& schur, double target,
                      const AutomaticCall& call);

// ---- The modal form ---------------------------------------------------------------------

// T^-1 * B by an LU factorization of T (dgesv, zgesv), for n-by-m B.
Dense solve(const MatrixView& T, const MatrixView& B);

// ---- The separation's conditioning -----------------------------------------------------

// sqrt(1 + ||R||_F^2) for the coupling R = T(0:first-1, first:n-1) of a
// two-block T from the prescribed mode: the norm LAPACK's dtrsen uses for
// the separation's spectral projector.
double separation_projector(const MatrixView& T, int first);

}  // namespace velmar_cli

#endif  // VELMAR_CLI_ANALYSIS_H
