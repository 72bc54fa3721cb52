// Dense reference arithmetic for the tests: plain column-major matrices,
// products, 1-norms and the scaled residual ratios the tests compare with
// one threshold, the way LAPACK's own tests do.
#ifndef VELMAR_TESTS_SUPPORT_NUMERIC_CHECKS_H
#define VELMAR_TESTS_SUPPORT_NUMERIC_CHECKS_H

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gateway/host_interface.h"
#include "refhost/reference_host.h"

namespace testing_support {

using cplx = std::complex<double>;

// The module shared library of this build, loaded once for the test
// process, as a host loads it.
const refhost::Module& loaded_module();

// The one threshold for every scaled residual ratio.
constexpr double kResidualThreshold = 30.0;

template <typename T>
struct Mat {
    int rows = 0;
    int cols = 0;
    std::vector<T> a;  // column-major, leading dimension rows

    Mat() = default;
    Mat(int r, int c) : rows(r), cols(c), a(static_cast<std::size_t>(r) * c, T(0)) {}
    T& operator()(int i, int j) { return a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows]; }
    const T& operator()(int i, int j) const {
        return a[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows];
    }
};
using RMat = Mat<double>;
using CMat = Mat<cplx>;

template <typename T> Mat<T> identity(int n);
template <typename T> Mat<T> multiply(const Mat<T>& x, const Mat<T>& y);
template <typename T> Mat<T> subtract(const Mat<T>& x, const Mat<T>& y);
template <typename T> Mat<T> conjugate_transpose(const Mat<T>& x);
// The 1-norm: the largest column sum of moduli.
template <typename T> double norm1(const Mat<T>& x);
// The Frobenius norm.
template <typename T> double normf(const Mat<T>& x);

// ||A*T - T*B||_1 / (n * ||A||_1 * ||T||_1 * eps), with the denominator
// floored at DBL_MIN/eps (so A = 0 passes only with T*B = 0) and computed
// on power-of-two multiples of A, B and T (so entries near the overflow or
// underflow threshold give the ratio of the exact data); 0 for n = 0.
template <typename T> double similarity_residual(const Mat<T>& A, const Mat<T>& Tm, const Mat<T>& B);
// ||Q^H*Q - I||_1 / (n * eps).
template <typename T> double orthogonality_residual(const Mat<T>& Q);

// kappa_1(T) = ||T||_1 * ||T^-1||_1, the inverse from LAPACK's LU
// factorization with partial pivoting (dgetrf/dgetri, zgetrf/zgetri);
// infinite when T has an infinite or NaN entry or a zero pivot; 1 for n = 0.
template <typename T> double condition1(const Mat<T>& Tm);

// The companion of similarity_residual, which is 0 for T = 0 and small for
// a singular T: what T itself must be. Every entry finite, cond_1(T)
// finite, and with unit_columns (where the mode promises it: the automatic
// mode scales every column of T) every column of unit 2-norm, that is
// |‖t_j‖_2 - 1| / (n * eps) below the threshold. Returns "" for such a T,
// otherwise the first defect found, for the test's message:
// EXPECT_EQ(transformation_defect(T, true), "").
template <typename T> std::string transformation_defect(const Mat<T>& Tm, bool unit_columns);

// Random matrices with entries uniform in [-1, 1] (both parts for complex).
RMat random_real(int rows, int cols, std::mt19937& rng);
CMat random_complex(int rows, int cols, std::mt19937& rng);

// The interleaved double storage of complex test data, as the kernels take it.
inline double* raw(CMat& x) { return reinterpret_cast<double*>(x.a.data()); }
inline double* raw(std::vector<cplx>& x) { return reinterpret_cast<double*>(x.data()); }

// Host arrays from test matrices, and back.
refhost::ArrayPtr to_host(const RMat& x);
refhost::ArrayPtr to_host(const CMat& x);
RMat real_from_host(const hxArray* array);
CMat complex_from_host(const hxArray* array);  // real arrays give zero imaginary parts
std::vector<double> column_from_host(const hxArray* array);

// Test matrices: an orthogonal matrix (modified Gram-Schmidt, applied twice,
// on a random one); Q*D*Q^T for a random orthogonal Q; the block-diagonal
// matrix of the given blocks; the 2x2 block [a b; -b a] with eigenvalues
// a +- bi; the n x n Jordan block; the diagonal matrix of the values.
RMat random_orthogonal(int n, std::mt19937& rng);
RMat orthogonal_similarity(const RMat& d, std::mt19937& rng);
RMat block_diagonal(const std::vector<RMat>& blocks);
RMat rotation_block(double a, double b);
RMat jordan(int n, double lambda);
RMat diagonal_matrix(const std::vector<double>& values);
// Kahan's upper triangular matrix diag(1, s, s^2, ...) * (I - c * strict
// upper ones), s = sqrt(1 - c^2): distinct eigenvalues that the default
// bound splits into 1x1 blocks with an ill-conditioned T.
RMat kahan(int n, double c);
// V*D*V^-1 with cond(V) = cond: V = U*Sigma*W^T for random orthogonal U and
// W, singular values spread geometrically from 1 to 1/cond.
RMat conditioned_similarity(const RMat& d, double cond, std::mt19937& rng);

// A column of block sizes as integers.
std::vector<int> as_sizes(const std::vector<double>& column);

// True when B is exactly zero outside the diagonal blocks of the given
// orders (which must add up to n).
template <typename T> bool zero_outside_blocks(const Mat<T>& B, const std::vector<int>& sizes);

}  // namespace testing_support

#endif  // VELMAR_TESTS_SUPPORT_NUMERIC_CHECKS_H
