#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "blockdiag/modes.h"
#include "blockdiag/sylvester_solve.h"
#include "gateway/numeric_libraries.h"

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

// The sweep would index outside the matrices for a list whose processed
// sizes (every element but the first) are negative or add up to more than
// n, so such a list is refused before anything is changed. A sum of
// exactly n is fine: the last solve then has no rows above its block.
void check_block_sizes(const hxArray* list, std::int64_t count, int n) {
    if (list->class_id != hxDOUBLE_CLASS) {
        gwErrMsgIdAndTxt("velmar:InputArguments", "Block sizes must be given as doubles");
    }
    if (count > std::numeric_limits<std::int32_t>::max()) {
        gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
    }
    const double* sizes = static_cast<const double*>(list->real_data);
    std::int64_t total = 0;
    for (std::int64_t k = count - 1; k >= 1; --k) {
        const int s = truncated_size(sizes[k]);
        if (s < 0) gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
        total += s;
        if (total > n) gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
    }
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

        // Real data: a block may not begin inside a 2x2 diagonal block. At
        // row 0 there is nothing to the left to test.
        if (!is_complex && l > 0 && working[top + (top - 1) * ld] != 0.0) {
            gwErrMsgIdAndTxt(kSizeMismatchId, kSizeMismatchMessage);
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
        if (scale != 1.0) {
            // The solver scaled X down to keep it representable; undoing
            // that can overflow (or, for a zero SCALE, give 0/0). T would
            // then hold infinities or NaNs for finite data, so the call
            // fails instead of returning them.
            bool representable = true;
            for (std::size_t j = top; j < top + static_cast<std::size_t>(s); ++j) {
                double* t = transformation + width * j * ld;
                for (std::size_t i = 0; i < width * top; ++i) {
                    t[i] /= scale;
                    representable &= std::isfinite(t[i]);
                }
            }
            if (!representable) {
                gwErrMsgIdAndTxt("velmar:UnexpectedFailure",
                                 "Transformation overflowed while decoupling the blocks.");
            }
        }
    }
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
    check_block_sizes(list, count, n);
    const double* sizes = static_cast<const double*>(list->real_data);

    decouple_blocks(sylvester_by_size, sizes, count, n, is_complex, working, transformation);

    if (result_count > 2) {
        hxArray* out = hxCreateDoubleMatrix_730(static_cast<std::int32_t>(count), 1, 0);
        results[2] = out;
        auto* copy = static_cast<double*>(out->real_data);
        for (std::int64_t k = 0; k < count; ++k) copy[k] = sizes[k];
    }
}

}  // namespace velmar
