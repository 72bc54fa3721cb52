// The buffers, the checks of the arguments, the block lists and the memory
// figures of the analysis.
#include "analysis/analysis.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "analysis/core.h"
#include "blockdiag/schur_stage.h"

namespace velmar_analysis {

namespace core {

// Does not return: the checks below rely on that and carry on as if their condition held. The
// identifier is stored as the pointer it is given; every call here passes a string literal.
void fail(const char* identifier, std::string message) {
    throw Failure{identifier, std::move(message)};
}

// Reads only `real`, so m must hold real data: for complex data that pointer is null by the
// header's convention. The empty case returns first because the pointer may then be null too.
template <>
std::vector<double> entries<double>(const MatrixIn& m) {
    const std::size_t size = count(m.rows, m.cols);
    if (size == 0) return {};
    return std::vector<double>(m.real, m.real + size);
}

// Real input is widened with zero imaginary parts, so complex code can take either kind of matrix.
template <>
std::vector<cplx> entries<cplx>(const MatrixIn& m) {
    const std::size_t size = count(m.rows, m.cols);
    if (size == 0) return {};
    if (m.is_complex) return std::vector<cplx>(m.complex, m.complex + size);
    std::vector<cplx> z(size);
    for (std::size_t k = 0; k < size; ++k) z[k] = cplx(m.real[k], 0.0);
    return z;
}

// Takes over the vector without comparing its length with rows*cols; the caller must pass exactly
// that many elements in column-major order.
Matrix matrix_of(int rows, int cols, std::vector<double> real) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.real = std::move(real);
    return m;
}

Matrix matrix_of(int rows, int cols, std::vector<cplx> complex) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.is_complex = true;
    m.complex = std::move(complex);
    return m;
}

bool all_finite(const MatrixIn& m) {
    const std::size_t size = count(m.rows, m.cols);
    if (m.is_complex) {
        for (std::size_t k = 0; k < size; ++k) {
            if (!std::isfinite(m.complex[k].real()) || !std::isfinite(m.complex[k].imag())) {
                return false;
            }
        }
        return true;
    }
    for (std::size_t k = 0; k < size; ++k) {
        if (!std::isfinite(m.real[k])) return false;
    }
    return true;
}

// The shape is tested before the entries, so the element count is never formed from a negative
// order. A 0-by-0 matrix passes.
void require_square_finite(const MatrixIn& m, const char* name) {
    if (m.rows != m.cols || m.rows < 0) {
        fail("velmar:OutputArguments", std::string(name) + " must be a square matrix");
    }
    if (!all_finite(m)) fail("velmar:OutputArguments", "All matrices must have finite entries");
}

void require_module_input(const MatrixIn& A) {
    if (A.rows != A.cols || A.rows < 0) {
        fail("velmar:OutputArguments", "A must be a square matrix of doubles");
    }
    if (!all_finite(A)) fail("velmar:OutputArguments", "All matrices must have finite entries");
}

// The first element is ignored apart from having to be finite, and the first block is whatever the
// others leave. For n = 5 and the list {9, 2.7, 0, 1}, 2.7 counts as 2 and 0 is skipped, so the
// sum is 3, the first block is 5 - 3 = 2 and the result is {2, 2, 1}. An empty list gives {5}.
std::vector<int> sizes_of(int n, BlockList blocks) {
    const std::string bad = "blocks does not describe the blocks of a " + std::to_string(n) +
                            "-by-" + std::to_string(n) + " B";
    std::vector<int> rest;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < blocks.count; ++k) {
        const double x = blocks.data[k];
        if (!std::isfinite(x)) fail("velmar:SizeMismatch", bad);
        if (k == 0) continue;
        // Must come before the cast, since converting a double outside the range of int is
        // undefined. What passes truncates to 0 ... n; -0.5, for example, becomes 0 and is
        // skipped.
        if (x <= -1.0 || x >= static_cast<double>(n) + 1.0) fail("velmar:SizeMismatch", bad);
        const int size = static_cast<int>(std::trunc(x));
        if (size == 0) continue;
        sum += size;
        // Tested after every addition, so the sum is at most n when the loop ends and the first
        // block cannot come out negative.
        if (sum > n) fail("velmar:SizeMismatch", bad);
        rest.push_back(size);
    }
    std::vector<int> sizes;
    const int first = n - static_cast<int>(sum);
    if (first > 0) sizes.push_back(first);
    sizes.insert(sizes.end(), rest.begin(), rest.end());
    return sizes;
}

// Expects the positive sizes that sizes_of() returns, adding up to the order of B. Only boundaries
// between two blocks are visited, so one block or none needs no test.
void require_whole_pieces(const MatrixIn& B, const std::vector<int>& sizes) {
    std::size_t start = 0;
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) {
        start += static_cast<std::size_t>(sizes[k]);
        // With sizes {2, 3} start is 2, and the entry tested is row 2, column 1 counted from 0:
        // the subdiagonal entry that would tie the two blocks together. The message counts from 1
        // and names rows 2 and 3.
        if (at(B, start, start - 1) != 0.0) {
            fail("velmar:SizeMismatch", "blocks cuts a 2-by-2 diagonal block of B at rows " +
                                            std::to_string(start) + " and " +
                                            std::to_string(start + 1));
        }
    }
}

// For complex data this is the largest real or imaginary part, not the largest modulus: 3+4i
// counts as 4. An infinite entry makes the result infinite, and an empty matrix gives 0 and
// finite.
double largest_magnitude(const MatrixIn& m, bool* finite) {
    const std::size_t size = count(m.rows, m.cols);
    // The standard lets an array of std::complex<double> be read as twice as many doubles, so one
    // loop serves both kinds.
    const double* parts = m.is_complex ? reinterpret_cast<const double*>(m.complex) : m.real;
    const std::size_t doubles = (m.is_complex ? 2 : 1) * size;
    // In eight lanes side by side. x - x is 0 for a finite x and NaN for
    // an infinite or NaN one, so a lane's sum of them is 0 exactly when all
    // its entries are finite; a NaN never wins a comparison, so the largest
    // is that of the other entries, as it is entry after entry.
    constexpr std::size_t kLanes = 8;
    double big[kLanes] = {}, check[kLanes] = {};
    auto take = [&big, &check](std::size_t l, double x) {
        const double a = std::abs(x);
        big[l] = a > big[l] ? a : big[l];
        // Depends on IEEE arithmetic: a build option that assumes there are no NaNs may fold x - x
        // to 0 and lose the finiteness check.
        check[l] += x - x;
    };
    std::size_t k = 0;
    for (; k + kLanes <= doubles; k += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) take(l, parts[k + l]);
    }
    // Fewer than kLanes entries remain here, so l stays within the lanes.
    for (std::size_t l = 0; k < doubles; ++k, ++l) take(l, parts[k]);
    double largest = 0.0;
    bool bad = false;
    for (std::size_t l = 0; l < kLanes; ++l) {
        largest = big[l] > largest ? big[l] : largest;
        bad = bad || check[l] != 0.0;
    }
    *finite = !bad;
    return largest;
}

// frexp writes big as f * 2^e with f in [0.5, 1), so scaling by 2^-e brings it there: 12 = 0.75 *
// 2^4 gives -4. The clamp keeps 2^result a normal double; the largest double therefore scales to
// just under 4 rather than below 1. Zero, NaN and infinity give 0, no scaling.
int unit_exponent_of(double big) {
    if (!(big > 0.0) || !std::isfinite(big)) return 0;
    int exponent = 0;
    std::frexp(big, &exponent);
    return std::clamp(-exponent, -1022, 1022);
}

int unit_exponent(const MatrixIn& m) {
    bool finite = true;
    return unit_exponent_of(largest_magnitude(m, &finite));
}

// c = a*b with a m-by-k and b k-by-w, all packed without gaps. BLAS requires leading dimensions of
// at least 1, so k = 0 is handled here, where the empty product is a zero matrix. Since beta is 0,
// c need not be initialised.
void gemm(int m, int w, int k, const double* a, const double* b, double* c) {
    if (m == 0 || w == 0) return;
    if (k == 0) {
        std::fill(c, c + count(m, w), 0.0);
        return;
    }
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, w, k, 1.0, a, m, b, k, 0.0, c, m);
}

void gemm(int m, int w, int k, const cplx* a, const cplx* b, cplx* c) {
    if (m == 0 || w == 0) return;
    if (k == 0) {
        std::fill(c, c + count(m, w), cplx(0.0));
        return;
    }
    const cplx one(1.0), zero(0.0);
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, w, k, &one, a, m, b, k, &zero, c,
                m);
}

// A failed host call leaves as CallbackStop, apart from Failure, because the host holds the real
// error.
ModuleResult call_module(const Host& host, const ModuleRequest& request, int n) {
    if (host.call == nullptr) fail("velmar:InputArguments", "The host gave no module call.");
    ModuleResult r;
    if (host.call(host.context, request, &r) != 0) throw CallbackStop{};
    // Compares the storage with the shape as well, so later code can index n*n elements of the
    // kind that is_complex names. The block list is not checked here.
    auto fits = [n](const Matrix& m) {
        return m.rows == n && m.cols == n &&
               (m.is_complex ? m.complex.size() : m.real.size()) == count(n, n);
    };
    if (!fits(r.T) || !fits(r.B)) {
        fail("velmar:UnexpectedFailure", "The module returned results of the wrong shape.");
    }
    return r;
}

}  // namespace core

MatrixIn real_matrix(int rows, int cols, const double* data) {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.real = data;
    return m;
}

MatrixIn complex_matrix(int rows, int cols, const cplx* data) {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.is_complex = true;
    m.complex = data;
    return m;
}

// The view borrows the vectors' storage: it is valid only while this matrix lives and its vectors
// are not resized.
MatrixIn Matrix::view() const {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.is_complex = is_complex;
    m.real = real.empty() ? nullptr : real.data();
    m.complex = complex.empty() ? nullptr : complex.data();
    return m;
}

// The assignment happens after sizes_of() returns, so a refused list leaves *sizes as it was.
Status partition(int n, BlockList blocks, std::vector<int>* sizes) {
    return core::guarded([&] { *sizes = core::sizes_of(n, blocks); });
}

namespace {

// Sums and products of byte counts that saturate at the largest size.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Dividing first detects the overflow without causing it; a = 0 is excluded because of that
// division.
std::size_t times(std::size_t a, std::size_t b) {
    if (a != 0 && b > kAll / a) return kAll;
    return a * b;
}

std::size_t plus(std::size_t a, std::size_t b) { return b > kAll - a ? kAll : a + b; }

}  // namespace

// Bytes are summed with saturating arithmetic, so an order too large to count gives the largest
// size instead of wrapping to a small one. For order_blocks with real n = 1000: 3 * 8,000,000 for
// the matrices, 128,000 for vectors and 512,000 for 64 entries per row, 24,640,000 in all.
std::size_t peak_bytes(Function function, int n, bool is_complex, int columns) {
    if (n < 0 || columns < 0) return kAll;
    const std::size_t order = static_cast<std::size_t>(n);
    const std::size_t element = is_complex ? sizeof(cplx) : sizeof(double);
    const std::size_t square = times(times(order, order), element);
    // Vectors of n entries: eigenvalues, pivots, sizes, keys and the like.
    const std::size_t vectors = times(order, 8 * sizeof(cplx));
    const std::size_t probes = times(times(order, kProbes), element + sizeof(double));
    // The workspace size is counted in doubles even for complex data, hence sizeof(double) and not
    // element.
    const std::size_t schur = plus(
        times(square, 4), times(velmar::schur_stage_workspace_size(n, is_complex), sizeof(double)));
    const std::size_t model = times(times(order, static_cast<std::size_t>(columns)), 4 * sizeof(cplx));
    switch (function) {
        case Function::partition: return vectors;
        case Function::block_eigenvalues: return plus(plus(square, vectors), times(order, 64 * element));
        case Function::conditioning:
            // The scaled copy, its LU factors, the probes, a large block's columns.
            return plus(plus(times(square, 4), probes), vectors);
        case Function::schur_form: return plus(schur, vectors);
        case Function::order_blocks: return plus(plus(times(square, 3), vectors), times(order, 64 * element));
        case Function::limit_condition:
            // The Schur form, the trial's T_S, B_S, T, scaled B and LU, the best one.
            return plus(plus(schur, times(square, 8)), vectors);
        case Function::split_by_region: return plus(plus(schur, times(square, 6)), vectors);
        case Function::modal_coordinates:
            return plus(plus(plus(schur, times(square, 10)), vectors), model);
        case Function::picture_data:
            // A block's copy for its eigenvalues, the cells, the groups.
            return plus(plus(plus(square, vectors), times(order, 64 * element)),
                        times(times(std::min(order, std::size_t{kPictureCells}),
                                    std::min(order, std::size_t{kPictureCells})),
                              sizeof(double)));
        case Function::scaled_residual: return plus(times(square, 2), times(times(order, 128), 8 * sizeof(double)));
    }
    // Reached only by a value outside the enumeration, which gets the figure that no host can
    // grant.
    return kAll;
}

}  // namespace velmar_analysis
