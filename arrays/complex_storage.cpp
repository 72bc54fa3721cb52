#include "arrays/complex_storage.h"

#include <cstddef>

#include "gateway/numeric_libraries.h"

namespace velmar {

void copy_conjugate(int n, const double* x, int incx, double* y, int incy) {
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const double* from = x + 2 * k * incx;
        double* to = y + 2 * k * incy;
        // Both parts are read before either is written, so x == y works.
        const double re = from[0];
        const double im = from[1];
        to[0] = re;
        to[1] = -im;
    }
}

void set_scaled_identity(unsigned n, const double* alpha, double* a) {
    if (n == 0) return;
    // alpha is read once, before anything is written.
    const double alpha_re = alpha[0];
    const double alpha_im = alpha[1];
    const std::size_t order = n;
    double* pair = a;
    pair[0] = alpha_re;
    pair[1] = alpha_im;
    pair += 2;
    for (std::size_t d = 1; d < order; ++d) {
        for (std::size_t z = 0; z < order; ++z) {
            pair[0] = 0.0;
            pair[1] = 0.0;
            pair += 2;
        }
        pair[0] = alpha_re;
        pair[1] = alpha_im;
        pair += 2;
    }
}

void conjugate_transpose_in_place(int n, double* a) {
    if (n <= 0) return;
    const std::size_t order = static_cast<std::size_t>(n);
    // Conjugate all n*n entries, column by column: the same pairs in the same
    // order as one pass over the whole matrix, without forming n*n as an int
    // (which overflows from n = 46341 on).
    for (std::size_t j = 0; j < order; ++j) {
        double* column = a + 2 * j * order;
        copy_conjugate(n, column, 1, column, 1);
    }
    const int one = 1;
    complex_t* z = as_complex(a);
    for (int j = 1; j < n; ++j) {
        const std::size_t column = static_cast<std::size_t>(j);
        // Row j, columns 0 ... j-1 (stride n) with column j, rows 0 ... j-1.
        zswap_(&j, z + column, &n, z + column * order, &one);
    }
}

void widen_real_to_complex(double* x, int n) {
    // From the back: w(k) sits at double k, which no later (smaller) k
    // writes, and doubles 2k and 2k+1 hold no w(j) with j < k.
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(n) - 1; k >= 0; --k) {
        const double w = x[k];
        x[2 * k + 1] = 0.0;
        x[2 * k] = w;
    }
}

}  // namespace velmar
