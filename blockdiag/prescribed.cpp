#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "arrays/matrix_predicates.h"
#include "blockdiag/modes.h"
#include "blockdiag/range_scaling.h"
#include "blockdiag/schur/blas_threads.h"
#include "blockdiag/sylvester_solve.h"
#include "gateway/numeric_libraries.h"
#include "gateway/optional_services.h"

namespace velmar {
namespace {

const char kSizeMismatchId[] = "velmar:SizeMismatch";
const char kSizeMismatchMessage[] = "Specified block sizes not consistent with shape of A.";

// A block size: the element truncated toward zero. Elements that cannot
// become a 32-bit size (NaN, infinite, out of range) give -1, which the
// check below refuses like any negative size.
int truncated_size(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) return -1;
    return static_cast<int>(value);
}

// Every refusal of the list comes before the sweep changes anything or
// warns. The sweep would index outside the matrices for a list whose
// processed sizes (every element but the first) are negative or add up to
// more than n; a sum of exactly n is fine, the last solve then has no rows
// above its block. For real data no block may begin inside a 2x2 diagonal
// block of A: the entry left of a block's first diagonal entry must be zero
// (at row 0 there is none). The blocks are tested from the end of the list,
// the order in which the sweep meets them, on A's own (unscaled) entries.
void check_block_sizes(const hxArray* list, std::int64_t count, int n, bool is_complex,
                       const double* a) {
    if (list->class_id != hxDOUBLE_CLASS) {
        gwErrMsgIdAndTxt("velmar:InputArguments", "Block sizes must be given as doubles");
    }
    if (count > std::numeric_limits<std::int32_t>::max()) {
        gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
    }
    const double* sizes = static_cast<const double*>(list->real_data);
    const std::size_t ld = static_cast<std::size_t>(n);
    std::int64_t l = n;
    for (std::int64_t k = count - 1; k >= 1; --k) {
        const int s = truncated_size(sizes[k]);
        if (s < 0 || s > l) gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
        if (s == 0) continue;
        l -= s;
        const std::size_t top = static_cast<std::size_t>(l);
        if (!is_complex && top > 0 && a[top + (top - 1) * ld] != 0.0) {
            gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
        }
    }
}

// Copies A's diagonal blocks (the blocks of the list, and the first block
// that they leave at the top left) into the working matrix, whose other
// entries the sweep has set to zero. Used after a sweep on a scaled copy:
// B keeps A's diagonal blocks exactly, which scaling back could not promise
// for entries that the scaling pushed below the normal range.
void restore_diagonal_blocks(const hxArray* A, const double* sizes, std::int64_t count, int n,
                             bool is_complex, double* working) {
    const std::size_t ld = static_cast<std::size_t>(n);
    const double* re = static_cast<const double*>(A->real_data);
    const double* im = is_complex ? static_cast<const double*>(A->imag_data) : nullptr;
    auto copy_block = [&](std::size_t top, std::size_t order) {
        for (std::size_t j = top; j < top + order; ++j) {
            for (std::size_t i = top; i < top + order; ++i) {
                const std::size_t at = i + j * ld;
                if (is_complex) {
                    working[2 * at] = re[at];
                    working[2 * at + 1] = im[at];
                } else {
                    working[at] = re[at];
                }
            }
        }
    };
    std::size_t l = ld;
    for (std::int64_t k = count - 1; k >= 1; --k) {
        const std::size_t s = static_cast<std::size_t>(truncated_size(sizes[k]));
        if (s == 0) continue;
        l -= s;
        copy_block(l, s);
    }
    copy_block(0, l);
}

}  // namespace

void decouple_blocks(sylvester_choice choice, const double* sizes, std::int64_t count, int n,
                     bool is_complex, double* working, double* transformation) {
    const std::size_t width = is_complex ? 2 : 1;  // doubles per entry
    const std::size_t ld = static_cast<std::size_t>(n);
    int l = n;
    for (std::int64_t k = count - 1; k >= 1; --k) {
        const int s = truncated_size(sizes[k]);
        if (s == 0) continue;
        l -= s;

        // Move the coupling A12 (rows 0 ... l-1 of the block's columns) into
        // T as the right-hand side -A12, and clear it in W.
        const std::size_t top = static_cast<std::size_t>(l);
        for (std::size_t j = top; j < top + static_cast<std::size_t>(s); ++j) {
            double* w = working + width * j * ld;
            double* t = transformation + width * j * ld;
            for (std::size_t i = 0; i < width * top; ++i) {
                t[i] = -w[i];
                w[i] = 0.0;
            }
        }

        // A11*X - X*A22 = scale*C: A11 is the leading l x l part of W, A22
        // the block's own diagonal block, C (receiving X) rows 0 ... l-1 of
        // the block's columns of T.
        double scale = 1.0;
        int info = 0;
        const std::size_t corner = width * (top + top * ld);
        solve_sylvester(choice, is_complex, l, s, working, n, working + corner, n,
                        transformation + width * top * ld, n, &scale, &info);
        if (info > 0) {
            gwWarnMsgIdAndTxt(
                "velmar:InaccurateResult",
                "Some blocks have common or very close eigenvalues. Results may be inaccurate.");
        }

        // The solver may scale X down to keep it representable (SCALE < 1,
        // even 0), and undoing that can overflow or give 0/0; its
        // intermediate products can also overflow without any scaling. T
        // would then hold infinities or NaNs for finite data, so every
        // block's columns are checked after its solve and the call fails
        // instead of returning them.
        bool representable = true;
        for (std::size_t j = top; j < top + static_cast<std::size_t>(s); ++j) {
            double* t = transformation + width * j * ld;
            if (scale != 1.0) {
                for (std::size_t i = 0; i < width * top; ++i) t[i] /= scale;
            }
            representable = representable && all_finite_values(t, width * top);
        }
        if (!representable) {
            gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                             "Transformation overflowed while decoupling the blocks.");
        }
    }
}

std::size_t prescribed_peak_bytes(int n, bool /*is_complex*/, std::int64_t list_count) {
    // Result 3, and the workspace of the largest blocked Sylvester solve:
    // dtrsyl3 and ztrsyl3 cut each order into blocks of at least 8 and take
    // an integer per block and a table of scale factors of at most
    // 2 * (blocks of the larger order)^2 doubles.
    const std::size_t blocks = static_cast<std::size_t>(n) / 8 + 2;
    const std::size_t count = list_count > 0 ? static_cast<std::size_t>(list_count) : 0;
    return count * sizeof(double) + (2 * blocks * blocks + 2) * sizeof(double) +
           (2 * blocks + 2) * sizeof(int);
}

void diagonalize_prescribed(int /*input_count*/, const hxArray* inputs[], int result_count,
                            hxArray* results[], int n, bool is_complex,
                            bool is_quasi_triangular, double* working,
                            double* transformation) {
    if (!is_quasi_triangular) {
        gwErrMsgIdAndTxt("velmar:OutputArguments",
                         "A must be quasi upper triangular when block sizes are specified.");
    }

    const hxArray* list = inputs[2];
    const std::int64_t rows = list->get_dimensions()[0];
    const std::int64_t cols = hxGetN(list);
    const std::int64_t count = rows > 0 && cols > 0 ? rows * cols : 0;
    // The working matrix is still an unchanged copy of A here.
    check_block_sizes(list, count, n, is_complex, working);
    const double* sizes = static_cast<const double*>(list->real_data);

    // A of tiny or huge norm is decoupled as a power-of-two multiple of
    // itself; T is the same for every multiple, and B is A's diagonal
    // blocks, copied back from A afterwards.
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t values = width * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    const int exponent = safe_range_exponent(working, values);
    if (exponent != 0) scale_by_power_of_two(working, values, exponent);

    // The BLAS keeps its configured threads; a real automatic call of
    // another host thread, which sets it to one, waits meanwhile.
    const blas_as_configured blas;
    report_stage(gwSTAGE_DECOUPLE, 0.0);
    decouple_blocks(sylvester_by_size, sizes, count, n, is_complex, working, transformation);
    report_stage(gwSTAGE_DECOUPLE, 1.0);

    if (exponent != 0) restore_diagonal_blocks(inputs[0], sizes, count, n, is_complex, working);

    if (result_count > 2) {
        hxArray* out = hxCreateDoubleMatrix_730(static_cast<std::int32_t>(count), 1, 0);
        results[2] = out;
        auto* copy = static_cast<double*>(out->real_data);
        for (std::int64_t k = 0; k < count; ++k) copy[k] = sizes[k];
    }
}

}  // namespace velmar
