/*
 * Each direction copies column by column, stepping by the leading dimension on the interleaved
 * side and by the row count on the host side, so padding rows never reach a host array.
 */
#include "gateway/complex_conversion.h"

#include <cstddef>

namespace velmar {

double* interleave_complex(const hxArray* a, int ld, int ncols) {
    const std::size_t lead = static_cast<std::size_t>(ld);
    // Zero filling matters: padding, surplus columns and absent imaginary parts are never written
    // below.
    auto* buffer = static_cast<double*>(
        hxCalloc(2 * lead * static_cast<std::size_t>(ncols), sizeof(double)));
    const std::size_t rows = static_cast<std::size_t>(a->get_dimensions()[0]);
    const std::size_t cols = static_cast<std::size_t>(hxGetN(a));
    const double* re = static_cast<const double*>(a->real_data);
    const double* im = static_cast<const double*>(a->imag_data);
    for (std::size_t j = 0; j < cols; ++j) {
        // Two doubles per element: with ld = 3, column 1 starts at double 6.
        double* pair = buffer + 2 * j * lead;
        const double* re_column = re + j * rows;
        for (std::size_t i = 0; i < rows; ++i) pair[2 * i] = re_column[i];
        if (im != nullptr) {
            const double* im_column = im + j * rows;
            for (std::size_t i = 0; i < rows; ++i) pair[2 * i + 1] = im_column[i];
        }
    }
    return buffer;
}

hxArray* deinterleave_complex(const double* buffer, int ld, int rows, int cols) {
    hxArray* out = hxCreateDoubleMatrix_730(rows, cols, 1);
    auto* re = static_cast<double*>(out->real_data);
    auto* im = static_cast<double*>(out->imag_data);
    const std::size_t lead = static_cast<std::size_t>(ld);
    const std::size_t r = static_cast<std::size_t>(rows);
    for (std::size_t j = 0; j < static_cast<std::size_t>(cols); ++j) {
        const double* pair = buffer + 2 * j * lead;
        for (std::size_t i = 0; i < r; ++i) {
            // With rows = 2 and ld = 3, entry (1,1) comes from doubles 8 and 9 and lands at index
            // 3.
            re[i + j * r] = pair[2 * i];
            im[i + j * r] = pair[2 * i + 1];
        }
    }
    return out;
}

}  // namespace velmar
