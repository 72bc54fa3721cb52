// gwFunction: the module's only exported entry point.
//
// [T, B, blocks] = velmar(A)            automatic mode, default bound
// [T, B, blocks] = velmar(A, bound)     automatic mode, caller's bound
// [T, B, blocks] = velmar(A, [], sizes) prescribed block sizes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arrays/matrix_predicates.h"
#include "blockdiag/modes.h"
#include "gateway/complex_conversion.h"
#include "gateway/host_interface.h"
#include "gateway/optional_services.h"

namespace {

// The largest order whose LAPACK workspace sizes (33*n doubles for dgees)
// still fit the 32-bit integers the libraries take. Every count and byte
// count below is formed in 64 bits, so nothing wraps before this limit.
constexpr std::int32_t kMaxOrder = 2147483647 / 33;

const char kSquareMessage[] = "A must be a square matrix of doubles";

}  // namespace

extern "C" __attribute__((visibility("default"))) void gwFunction(int result_count,
                                                                  hxArray* results[],
                                                                  int input_count,
                                                                  const hxArray* inputs[]) {
    using namespace velmar;

    if (input_count > 3) gwErrMsgIdAndTxt("velmar:InputArguments", "Too many inputs");
    if (result_count > 3) gwErrMsgIdAndTxt("velmar:OutputArguments", "Too many outputs");
    if (input_count < 1) gwErrMsgIdAndTxt("velmar:InputArguments", "Not enough inputs");

    const hxArray* A = inputs[0];
    // The class is tested first: the dimensions of another class are not read.
    if (A->class_id != hxDOUBLE_CLASS) gwErrMsgIdAndTxt("velmar:OutputArguments", kSquareMessage);
    const int n = hxGetN(A);
    if (A->get_dimensions()[0] != n) gwErrMsgIdAndTxt("velmar:OutputArguments", kSquareMessage);
    if (n > kMaxOrder) gwErrMsgIdAndTxt("velmar:OutputArguments", "A is too large");
    if (!all_finite(A)) {
        gwErrMsgIdAndTxt("velmar:OutputArguments", "All matrices must have finite entries");
    }

    // The complex flag alone is not enough: without imaginary data A is real.
    const bool is_complex = A->complex_flag && A->imag_data != nullptr;
    const bool quasi_triangular = is_quasi_triangular(A, nullptr);
    const std::size_t width = is_complex ? 2 : 1;
    const std::size_t entries = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);

    // The call's peak, reserved before anything is allocated: the working
    // matrix and the transformation buffer (for real data result 1 itself)
    // while the mode runs, with the mode's own blocks; afterwards both
    // with results 1 and 2 (for complex data converted beside them) and
    // result 3.
    const std::size_t matrix_bytes = width * entries * sizeof(double);
    std::size_t mode_bytes = 0;
    std::size_t list_bytes = 0;
    if (input_count == 3) {
        const hxArray* list = inputs[2];
        const std::int64_t rows = list->get_dimensions()[0];
        const std::int64_t cols = hxGetN(list);
        const std::int64_t count = rows > 0 && cols > 0 ? rows * cols : 0;
        mode_bytes = prescribed_peak_bytes(n, is_complex, count);
        list_bytes = static_cast<std::size_t>(count) * sizeof(double);
    } else if (n > 0) {
        mode_bytes = automatic_peak_bytes(n, is_complex);
        list_bytes = static_cast<std::size_t>(n) * sizeof(double);
    }
    const std::size_t results_bytes = (is_complex ? 2 : 1) * matrix_bytes + list_bytes;
    reserve_memory(2 * matrix_bytes + std::max(mode_bytes, results_bytes));

    double* transformation;
    double* working;
    if (is_complex) {
        transformation = static_cast<double*>(hxCalloc(2 * entries, sizeof(double)));
        working = interleave_complex(A, n, n);
    } else {
        // T is computed in place in result 1, so it is never copied.
        results[0] = hxCreateDoubleMatrix_730(n, n, 0);
        transformation = static_cast<double*>(results[0]->real_data);
        working = static_cast<double*>(hxCalloc(entries, sizeof(double)));
        if (entries > 0) std::memcpy(working, A->real_data, entries * sizeof(double));
    }

    // Identity start: only the real part of each diagonal entry is written;
    // everything else is already zero.
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        transformation[width * i * (static_cast<std::size_t>(n) + 1)] = 1.0;
    }

    if (input_count == 3) {
        diagonalize_prescribed(input_count, inputs, result_count, results, n, is_complex,
                               quasi_triangular, working, transformation);
    } else if (n > 0) {
        diagonalize_automatic(input_count, inputs, result_count, results, n, is_complex,
                              working, transformation);
    } else if (result_count > 2) {
        // An empty A with one or two inputs runs no mode; its (empty) list of
        // block sizes is a 0x1 column, as the prescribed mode would give.
        results[2] = hxCreateDoubleMatrix_730(0, 1, 0);
    }

    if (is_complex) {
        results[0] = deinterleave_complex(transformation, n, n, n);
        if (result_count > 1) results[1] = deinterleave_complex(working, n, n, n);
        hxFree(transformation);
    } else if (result_count > 1) {
        results[1] = hxCreateDoubleMatrix_730(n, n, 0);
        if (entries > 0) std::memcpy(results[1]->real_data, working, entries * sizeof(double));
    }
    hxFree(working);
}
