// The analysis of a block diagonalization, once for every host: the
// eigenvalues of each diagonal block, how far to trust T (LAPACK's estimate
// of cond_1(T) and the norm of each block's spectral projector), an order
// of the blocks, the search of the bound for a limit on cond_1(T), the modal
// form of a state-space model, the separation of the spectrum by a region,
// and the data of a picture with its rules. The velmar command, the Python
// package and the Octave package call these functions; they keep only the
// conversion of their arguments, their help texts, their result types and
// their drawing.
//
// Conventions of every function here:
// - Plain buffers in: matrices column-major with leading dimension `rows`,
//   real data as doubles, complex data as interleaved std::complex<double>
//   (what NumPy's complex128 and Octave's complex matrices hold).
// - Results and a Status out. Nothing throws across this interface: a
//   failing allocation is the status "velmar:OutOfMemory", any other
//   exception inside is "velmar:UnexpectedFailure". On a failure the result
//   object is left in an unspecified but valid state.
// - Messages carry no function name: a host that names its caller (Octave's
//   "velmar_conditioning: ...") puts the name in front.
// - The host's services come in as function pointers with a context
//   pointer, each returning 0 on success and nonzero when the host's own
//   code failed (a Python exception, an Octave error, the module's error of
//   a call). The function then stops at once and returns the status
//   kCallbackFailed; the host re-raises the failure it saved in its context.
// - No global state: calls on different threads are independent.
// - Identifiers are velmar's: velmar:InputArguments, velmar:OutputArguments
//   (A not square or not finite, as the module says it), velmar:SizeMismatch,
//   velmar:OutOfMemory, velmar:UnexpectedFailure; warnings are
//   velmar:InaccurateResult with the module's own warnings passed through.
#ifndef VELMAR_ANALYSIS_ANALYSIS_H
#define VELMAR_ANALYSIS_ANALYSIS_H

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace velmar_analysis {

using cplx = std::complex<double>;

// ---- Buffers, status, warnings ----------------------------------------------------------

// A rows-by-cols matrix the caller owns, column-major. Real data:
// `is_complex` false and `real` at rows*cols doubles; complex data:
// `is_complex` true and `complex` at rows*cols elements. The pointer may be
// null when rows*cols is 0.
struct MatrixIn {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    const double* real = nullptr;
    const cplx* complex = nullptr;
};

MatrixIn real_matrix(int rows, int cols, const double* data);
MatrixIn complex_matrix(int rows, int cols, const cplx* data);

// A matrix the core returns, column-major: `real` holds rows*cols doubles
// for real data (and `complex` is empty), `complex` rows*cols elements for
// complex data (and `real` is empty).
struct Matrix {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    std::vector<double> real;
    std::vector<cplx> complex;

    MatrixIn view() const;
};

// The outcome of a call: an empty identifier is success.
struct Status {
    std::string identifier;
    std::string message;
    bool ok() const { return identifier.empty(); }
};

// The status of a call that a host callback stopped (it returned nonzero):
// the message is only for a host that has nothing saved to re-raise.
constexpr const char* kCallbackFailed = "velmar:CallbackFailed";

// A warning for the host to issue, in the order the computation met them.
struct Warning {
    std::string identifier;
    std::string message;
};

// A block list as the module returns or takes one: `count` doubles at
// `data` (null when count is 0). See partition().
struct BlockList {
    const double* data = nullptr;
    std::size_t count = 0;
};

// ---- Blocks --------------------------------------------------------------------------------

// The diagonal blocks that a block list describes for an n-by-n matrix, as
// the module reads its lists: every element but the first, truncated toward
// zero, zeros skipped, and in front the first block that they leave (when it
// is not empty). A list of the automatic mode, which adds up to n, describes
// itself. velmar:SizeMismatch ("blocks does not describe the blocks of a
// N-by-N B") when an element is not finite, one but the first is at most -1,
// or the others add up to more than n. n = 0 and an empty list: no blocks.
Status partition(int n, BlockList blocks, std::vector<int>* sizes);

// The eigenvalues of each diagonal block of the n-by-n B, block after
// block (values[0 ... n-1], with `sizes` from partition()). A quasi upper
// triangular block (as every block of the module's B is) gives them from
// its diagonal: its 1x1 pieces exactly, its 2x2 pieces in closed form on
// entries scaled by a power of two (no entry is squared, nothing forms
// 2^1024: entries up to the largest double give their representable
// eigenvalues), in the order of the diagonal: a real pair of real data the
// one on the side of (a - d) first, a complex conjugate pair with the
// positive imaginary part first, a complex block's pair computed without
// cancellation. Any other block goes to dgeev or zgeev without vectors (NaNs
// when the QR algorithm fails). velmar:OutputArguments when B is not
// square ("B must be a square matrix") or has an infinite or NaN entry ("All
// matrices must have finite entries"); velmar:SizeMismatch when the list
// does not describe its blocks, and when a block boundary cuts a 2x2
// diagonal block (a nonzero entry of B just left of a block's first
// diagonal entry: "blocks cuts a 2-by-2 diagonal block of B at rows K and
// K+1", K from 1), as the prescribed mode refuses such a list.
struct BlockValues {
    std::vector<int> sizes;
    std::vector<cplx> values;
};
Status block_eigenvalues(const MatrixIn& B, BlockList blocks, BlockValues* result);

// ---- How far to trust T ---------------------------------------------------------------

// The number of sign vectors the projector norms are estimated from, and
// the largest block order estimated (larger blocks get exact norms).
constexpr int kProbes = 64;
constexpr int kEstimatedUpTo = 2;

// The n-by-kProbes matrix of +1 and -1, column-major: entry (i, j) is +1
// when c_i * s_j mod M is at least 2^30, with M = 2^31 - 1,
// c_i = 16807^i mod M and s_j = 48271^j mod M (i, j from 1). Written to
// signs[0 ... n*kProbes-1].
void probe_signs(int n, double* signs);

// How far to trust T, for the n-by-n T and a block list of it:
// - condition: LAPACK's estimate of cond_1(T) from dgetrf and dgecon
//   (zgetrf and zgecon), never above the true cond_1(T) by more than
//   rounding and usually within a factor 3 of it;
// - projector_norms[k]: the 2-norm of block k's spectral projector
//   P_k = T(:,k) * inv(T)(k,:), from the same LU factors. Blocks of order at
//   most kEstimatedUpTo get the estimate ||R_k * (inv(T)*G)(k,:)||_2 /
//   sqrt(kProbes) with R_k the triangular factor of T(:,k) and G the probe
//   signs (the true norm times a random factor of mean square 1, at least
//   1); larger blocks the exact norm, the largest singular value of
//   R_k * R_Y^H with R_Y the triangular factor of inv(T)^H(:,k).
// The figures are invariant under T -> c*T: T is scaled by a power of two
// to a largest entry near 1 before it is factored, so a T of entries near
// the overflow or underflow threshold gives the figures of its unit-scaled
// copy. From order 256 on, with a BLAS of several threads, the call runs
// up to 4 threads of its own (joined before it returns) for the copy of T
// and for the estimates beside dgecon, by fixed ranges: the figures do not
// depend on their number. A singular T (dgetrf's INFO > 0, or dgecon's
// reciprocal 0): every figure is infinite. n = 0: condition 0, no norms.
// velmar:OutputArguments when T is not square ("T must be a square
// matrix") or has an infinite or NaN entry; velmar:SizeMismatch when the
// list does not describe its blocks.
struct Conditioning {
    std::vector<int> sizes;
    double condition = 0.0;
    std::vector<double> projector_norms;
};
Status conditioning(const MatrixIn& T, BlockList blocks, Conditioning* result);

// LAPACK's estimate of cond_1(T) alone (the `condition` of conditioning()),
// for a T that the caller knows to be finite and square.
Status condition_estimate(const MatrixIn& T, double* condition);

// ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps) for n-by-n A, T and B,
// each real or complex, computed on copies scaled by powers of two so that
// neither overflow nor underflow spoils it; the denominator is kept at
// least DBL_MIN/eps. 0 for n = 0.
Status scaled_residual(const MatrixIn& A, const MatrixIn& T, const MatrixIn& B, double* ratio);

// ---- Ordered blocks ----------------------------------------------------------------------

// The key of a block: the largest real part of its eigenvalues, their
// largest modulus, or the host's function of them. A key function gets the
// block's `count` eigenvalues (as block_eigenvalues() gives them) and
// writes the key; it returns nonzero when it failed.
enum class KeyKind { real_part, modulus, function };
using KeyFunction = int (*)(void* context, const cplx* values, int count, double* key);
struct OrderKey {
    KeyKind kind = KeyKind::real_part;
    KeyFunction function = nullptr;  // for KeyKind::function
    void* context = nullptr;
};

// The same block diagonalization with its blocks sorted by their keys,
// ascending or descending; blocks with equal keys keep their order in both
// directions. The order is applied as a permutation: T's block columns and
// B's block rows and columns are copied, nothing is computed. `order` lists
// the old block index (from 0) of each new block, `sizes` the new partition,
// `keys` each old block's key. T and B may differ in being complex (the
// matrices keep their own kind). Errors: those of block_eigenvalues() for
// B; velmar:SizeMismatch when T is not n-by-n like B; velmar:OutputArguments
// when T has an infinite or NaN entry; velmar:InputArguments when a key is
// NaN ("The key of a block is NaN: keys must be ordered"); kCallbackFailed.
struct Ordered {
    Matrix T, B;
    std::vector<int> sizes;
    std::vector<int> order;
    std::vector<double> keys;
};
Status order_blocks(const MatrixIn& T, const MatrixIn& B, BlockList blocks, const OrderKey& key,
                    bool descending, Ordered* result);

// ---- The module, as the host calls it ----------------------------------------------------

// What the host's call of the module (gwFunction through the host's own
// array types) is asked for: [T, B, blocks] = velmar(A) when mode is
// automatic_default, velmar(A, bound) when automatic, and velmar(A, [],
// sizes) (the list as one column) when prescribed.
enum class ModuleMode { automatic_default, automatic, prescribed };
struct ModuleRequest {
    MatrixIn A;
    ModuleMode mode = ModuleMode::automatic_default;
    double bound = 0.0;
    BlockList sizes;
};

// What the host hands back: T and B (n-by-n, complex exactly when the
// module returned complex results), the block list as the module returned
// it, and the module's warnings of that call in order.
struct ModuleResult {
    Matrix T, B;
    std::vector<double> blocks;
    std::vector<Warning> warnings;
};

// The host's services. `call` makes one module call (returns 0, or nonzero
// when it failed: the host saved the module's error, or its own).
// `progress`, which may be null, receives the fraction done (0 to 1) of the
// analysis's own Schur reduction of orders from 1000 on, at least every
// 0.1 s of it; a nonzero return stops the call with kCallbackFailed (a
// host's interrupt).
using ModuleCall = int (*)(void* context, const ModuleRequest& request, ModuleResult* result);
using ProgressFunction = int (*)(void* context, double fraction);
struct Host {
    ModuleCall call = nullptr;
    ProgressFunction progress = nullptr;
    void* context = nullptr;
};

// ---- The Schur form of the analysis ----------------------------------------------------

// The Schur form that the module's automatic mode computes for the same A
// (blockdiag/schur_stage.h: dgees with the module's workspace rule below
// order 1000 and the module's own reduction from 1000 on for real A, zgees
// for complex A), on A scaled by 2^exponent into the safe range:
// 2^exponent * A = U*S*U^H with S quasi upper triangular, exactly zero
// below its 1x1 and 2x2 blocks (upper triangular, zero below the diagonal,
// when complex). Every search trial hands S itself to the module, so a
// trial at bound b splits the very form that velmar(A, b) splits.
// Errors: those of A as for limit_condition(); velmar:UnexpectedFailure
// "Schur decomposition of A matrix failed"; kCallbackFailed (progress).
// n = 0: empty U and S, exponent 0.
struct SchurForm {
    Matrix U, S;
    int exponent = 0;
};
Status schur_form(const MatrixIn& A, const Host& host, SchurForm* result);

// ---- A limit on cond_1(T) -----------------------------------------------------------------

// The finest automatic split whose estimate of cond_1(T) is at most
// `target`, by a search of the bound. A is brought to its SchurForm once;
// each trial at bound b asks the host for velmar(S, b), forms T = U*T_S and
// B = 2^-exponent * B_S (exactly, by a power of two) and takes LAPACK's
// estimate of cond_1(T) (condition_estimate()). The bounds it tries, at
// most kSearchTrials of them, each bisection on log(bound), that is at the
// geometric middle sqrt(low)*sqrt(high), while its two ends are more than
// a factor 2 apart:
// 1. b = target, capped at the ceiling min(2^104, (n*target)^2) (formed
//    without overflow for every finite target);
// 2. when it met the target: the ceiling, and when that did not, bisection
//    between the last bound that met the target and the last that did not;
// 3. when it did not: downward, b^(1/2), b^(1/4), ... while above 2, then
//    1, until one meets the target (bisection then between it and the
//    failed bound above it); when none does, the estimate not being
//    monotone in the bound, the middles of the widest gaps between the
//    failed bounds (the upper gap first among equal ones), until one meets
//    it (bisection again) or every gap is within a factor 2.
// Of the trials that met the target it returns the one with the most
// blocks, the smaller estimate among equals, the first trial among equal
// both. When none met it: T = I, B = A, one block [n], condition 1 and
// bound NaN. warnings: the module's warnings of the trial returned (none
// for the identity). trials: the number of module calls made.
// n = 0: empty T and B, no blocks, condition 0, bound target, no call.
// Errors: velmar:OutputArguments ("A must be a square matrix of doubles",
// "All matrices must have finite entries"); velmar:InputArguments when
// target is NaN or below 1 ("The condition target must be at least 1
// (cond(T) is never below 1)."); velmar:UnexpectedFailure ("Schur
// decomposition of A matrix failed", or a module result of the wrong
// shape); kCallbackFailed.
constexpr int kSearchTrials = 8;
struct ConditionLimit {
    Matrix T, B;
    std::vector<double> blocks;
    double condition = 0.0;
    double bound = 0.0;
    std::vector<Warning> warnings;
    int trials = 0;
};
Status limit_condition(const MatrixIn& A, double target, const Host& host,
                       ConditionLimit* result);

// ---- Separation by a region -------------------------------------------------------------

// The region of the first block: left (Re z < 0), right (Re z > 0), inside
// (|z| < 1), outside (|z| > 1), or the host's function, which writes
// nonzero to *in_region for an eigenvalue of the first block (and returns
// nonzero when it failed). For the four regions an eigenvalue within the
// tolerance n*eps*||A||_1 of the boundary (|Re z| or ||z| - 1| at most it)
// counts as outside the region, with a warning. For real A a complex
// conjugate pair goes to the first block when either of the two is in the
// region (the function is asked about both).
enum class RegionKind { left, right, inside, outside, function };
using RegionFunction = int (*)(void* context, cplx z, int* in_region);
struct Region {
    RegionKind kind = RegionKind::left;
    RegionFunction function = nullptr;  // for RegionKind::function
    void* context = nullptr;
};

// The spectrum of A separated into the eigenvalues in the region and the
// rest. The analysis's SchurForm of A is reordered by dtrsen (ztrsen) with
// the region's eigenvalues first (as dgees with SORT = "S" reorders its own
// form), the host's prescribed call velmar(S, [], [first, n-first])
// decouples the two blocks, and T = U*T_S, B = 2^-exponent * B_S, so that
// B = inv(T)*A*T holds for A itself; blocks = [first, n - first] as the
// module returned them. Warnings (velmar:InaccurateResult), in this order:
// - "Reordering the Schur form changed eigenvalues near the boundary of the
//   region. Results may be inaccurate." when an eigenvalue after the
//   reordering is no longer on its side (dgees's INFO = n+2);
// - "An eigenvalue lies on the boundary of the region: it was not counted
//   in it. Results may be inaccurate." (not for a function);
// - the module's warnings of the prescribed call;
// - "The two parts of the spectrum are too close to separate well: the
//   spectral projector exceeds 2^26. Results may be inaccurate." when
//   sqrt(1 + ||R||_F^2) for the coupling R = T_S(0:first-1, first:n-1)
//   exceeds 2^26 (the norm dtrsen uses for the separation).
// n = 0: empty results, first 0, blocks empty, no call. Errors: those of A
// as for limit_condition(); velmar:UnexpectedFailure ("The eigenvalues
// could not be reordered: they are too close to separate.", dtrsen's
// INFO = 1); kCallbackFailed.
struct Separation {
    Matrix T, B;
    std::vector<double> blocks;
    int first = 0;
    std::vector<Warning> warnings;
};
Status split_by_region(const MatrixIn& A, const Region& region, const Host& host,
                       Separation* result);

// ---- The modal form --------------------------------------------------------------------------

// How the modal form gets its T: velmar(A) or velmar(A, bound) (automatic),
// limit_condition(A, target) (limit), velmar(A, [], sizes) (prescribed);
// then, with `order`, the blocks sorted as order_blocks() sorts them.
enum class ModalSplit { automatic, limit, prescribed };
struct ModalRequest {
    ModalSplit split = ModalSplit::automatic;
    bool have_bound = false;  // automatic: false is velmar(A)
    double bound = 0.0;
    double target = 0.0;  // limit
    BlockList sizes;      // prescribed
    bool order = false;
    OrderKey key;
    bool descending = false;
};

// The modal form of x' = A x + B u, y = C x (D, unchanged, stays with the
// host): Am = inv(T)*A*T (the module's B), Bm = inv(T)*B by an LU solve
// with T (dgesv, zgesv; inv(T) is not formed), Cm = C*T, with the blocks of
// Am (whole numbers adding up to n). Shapes: A n-by-n, B n-by-m, C p-by-n;
// a mismatch is velmar:SizeMismatch naming the argument ("B must be
// N-by-any (the input matrix, one row per state), not R-by-C", "C must be
// any-by-N (the output matrix, one column per state), not R-by-C"). A
// result with an infinity or a NaN is refused, as the module never returns
// infinities: velmar:UnexpectedFailure "Modal form overflowed: inv(T)*B
// cannot be represented." (or "C*T"). warnings: the module's (or the
// search's) warnings. Errors also: those of A, of the split and of the
// order; velmar:OutputArguments for an infinite or NaN entry of B or C;
// kCallbackFailed.
struct Modal {
    Matrix Am, Bm, Cm, T;
    std::vector<double> blocks;
    std::vector<Warning> warnings;
};
Status modal_coordinates(const MatrixIn& A, const MatrixIn& B, const MatrixIn& C,
                         const ModalRequest& request, const Host& host, Modal* result);

// The modal form's products for a T the caller already has: Bm = inv(T)*B
// and Cm = C*T, with the checks and refusals of modal_coordinates() (T
// square and finite; B n-by-m and C p-by-n, finite; the products finite).
Status modal_products(const MatrixIn& T, const MatrixIn& B, const MatrixIn& C, Matrix* Bm,
                      Matrix* Cm);

// ---- A picture -------------------------------------------------------------------------------

// The rules of the picture of a block diagonalization, which every host
// draws: the command's SVG, Python's Matplotlib figure and Octave's. The
// hosts keep only the drawing (colours, marker shapes, layout, their
// toolkit's calls); what is drawn where, and every text but the axis
// labels, comes from here.

// The largest number of cells per side of the |B| panel: a larger B is
// drawn in cells of several entries, each showing the largest |entry| in
// it, so that a picture stays small for any n.
constexpr int kPictureCells = 128;

// "a" or "an" before the number n as it is read aloud: a number starts
// with its leading group of three digits, and "eight", "eleven",
// "eighteen", "eighty-...", "eight hundred ..." take "an" ("an 8", "an 11",
// "an 18", "an 80", "an 800", "an 18000"; "a 1", "a 100", "a 1100").
const char* article(long long n);

// The title of the picture: "velmar: 5 blocks of an 8-by-8 matrix" ("1
// block", "0 blocks"), with article(n).
std::string picture_title(long long blocks, long long n);

// The row and column ticks of the |B| panel of an n-by-n B, numbered from
// 1: the multiples of the smallest step among 1, 2, 5, 10, 20, 50, ... that
// leaves at most eight of them in 1 ... n (none when n < 1). A host puts
// tick t at the middle of row or column t.
std::vector<int> index_ticks(int n);

// Eigenvalues that fall on one point of the picture: within 1/200 of the
// real axis range in x and of the imaginary axis range in y, linked by
// chains of such neighbours. A host rings each group at its centre with
// the count "xN" (members.size()): shapes alone cannot separate the
// eigenvalues of one block, nor of two blocks that share a shape.
struct CoincidentGroup {
    double x = 0.0, y = 0.0;   // the mean of the members' positions, in the axes' units
    std::vector<int> members;  // indices into PictureData::values, ascending; two or more
};

// What the picture of B with its blocks draws, every number finite but
// the positions of eigenvalues that are not:
// - sizes, values: as block_eigenvalues() gives them (the values as they
//   are: they may be as large as B's entries);
// - unit_exponent: the spectrum's axes are in units of 10^unit_exponent,
//   e = floor(log10 L) for the largest |real or imaginary part| L of the
//   finite eigenvalues when L is at least 1e4 or below 1e-2, else 0 (a
//   host shows "(x10^e)" in its axis labels when e is not 0);
// - x, y: each eigenvalue's real and imaginary part in those units
//   (computed as two representable factors, as 10^-e itself can overflow
//   or underflow), NaN for an eigenvalue that is not finite, which is not
//   drawn;
// - real_range, imag_range: the spectrum's axis ranges [lo, hi] in those
//   units: the finite positions' least and largest, each widened by 8 % of
//   the largest of the two spans and of the positions' |x| and |y| (by 1
//   when that is 0: both [-1, 1] when nothing is drawn);
// - not_finite: the number of eigenvalues that are not finite; note: the
//   text a host writes in the spectrum panel, "N eigenvalues not finite:
//   not drawn" ("1 eigenvalue"), "no eigenvalues" when there are none,
//   else empty;
// - coincident: the groups of coincident eigenvalues, ordered by their
//   first member;
// - title: picture_title() of the number of blocks and n; ticks:
//   index_ticks(n);
// - cells, cell_log10: B in cells x cells cells, cells = min(n,
//   max_cells) (hosts pass kPictureCells); cell (i, j), column-major,
//   holds the entries (r, s) of B with floor(r*cells/n) = i and
//   floor(s*cells/n) = j, so that a host draws each cell over n/cells rows
//   and columns of B and every entry falls in the cell drawn over it. The
//   cell holds log10 of its largest |entry|, computed without overflow,
//   and NaN where every entry is exactly zero (drawn blank);
// - log10_range: the colour range of the cells, the least and the largest
//   finite cell value, the largest raised to the least + 1 when they are
//   within 1e-12 of each other (one magnitude: a colour range of one
//   decade); [0, 1] when no cell is finite.
// n = 0: no values, groups, ticks or cells, both axes [-1, 1], the note
// "no eigenvalues", the title "velmar: 0 blocks of a 0-by-0 matrix".
// Errors: those of block_eigenvalues(); velmar:InputArguments when
// max_cells < 1.
struct PictureData {
    std::vector<int> sizes;
    std::vector<cplx> values;
    int unit_exponent = 0;
    std::vector<double> x, y;
    double real_range[2] = {-1.0, 1.0};
    double imag_range[2] = {-1.0, 1.0};
    int not_finite = 0;
    std::string note;
    std::vector<CoincidentGroup> coincident;
    std::string title;
    std::vector<int> ticks;
    int cells = 0;
    std::vector<double> cell_log10;
    double log10_range[2] = {0.0, 1.0};
};
Status picture_data(const MatrixIn& B, BlockList blocks, int max_cells, PictureData* result);

// ---- Memory -------------------------------------------------------------------------------------

// An upper bound of the bytes that one call of `function` allocates at
// its peak for an n-by-n A (or B, or T), complex or not, with `columns` the
// largest other dimension (the inputs and outputs of the modal form, 0
// otherwise), results included, the host's module calls not included; the
// largest std::size_t when that does not fit. Hosts refuse a call whose
// figure exceeds what they can give with velmar:OutOfMemory before it
// allocates anything.
enum class Function {
    partition,
    schur_form,
    block_eigenvalues,
    conditioning,
    order_blocks,
    limit_condition,
    split_by_region,
    modal_coordinates,
    picture_data,
    scaled_residual
};
std::size_t peak_bytes(Function function, int n, bool is_complex, int columns = 0);

}  // namespace velmar_analysis

#endif  // VELMAR_ANALYSIS_ANALYSIS_H
