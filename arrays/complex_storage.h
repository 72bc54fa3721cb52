// In-place and strided operations on interleaved complex storage: (real,
// imaginary) double pairs, entry (i, j) of a matrix with leading dimension
// ld at pair i + j*ld. Every buffer is the caller's; nothing is allocated.
#ifndef VELMAR_ARRAYS_COMPLEX_STORAGE_H
#define VELMAR_ARRAYS_COMPLEX_STORAGE_H

namespace velmar {

// y(k*incy) = conj(x(k*incx)) for k = 0 ... n-1, in that order. The sign of
// the imaginary part is flipped, so +0.0 becomes -0.0. With x == y and
// incx == incy it conjugates in place. Requires n >= 0, positive increments.
void copy_conjugate(int n, const double* x, int incx, double* y, int incy);

// The n x n matrix a (leading dimension n) becomes alpha*I: alpha (a
// (real, imaginary) pair, read once before anything is written) on the
// diagonal, +0.0 in both parts elsewhere. Nothing is read from a. n = 0
// writes nothing.
void set_scaled_identity(unsigned n, const double* alpha, double* a);

// Replaces the n x n matrix a (leading dimension n) by its conjugate
// transpose. n <= 0 does nothing.
void conjugate_transpose_in_place(int n, double* a);

// The first n doubles of x (which has room for 2n) become n complex
// elements with +0.0 imaginary parts. n <= 0 does nothing.
void widen_real_to_complex(double* x, int n);

}  // namespace velmar

#endif  // VELMAR_ARRAYS_COMPLEX_STORAGE_H
