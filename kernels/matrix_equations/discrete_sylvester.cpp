#include "kernels/matrix_equations/discrete_sylvester.h"

#include <cstddef>

#include "arrays/complex_storage.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

// Offset, in doubles, of entry (i, j) of a matrix with leading dimension ld
// in interleaved complex storage.
std::ptrdiff_t at(int i, int j, int ld) {
    return 2 * (static_cast<std::ptrdiff_t>(i) +
                static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(ld));
}

// W (order r, leading dimension r) := s*I + scale*M, upper triangle only,
// with M upper triangular of leading dimension ldm.
void shifted_triangle(int r, double s, const complex_t& scale, const double* M, int ldm,
                      double* W) {
    const int one = 1;
    const double shift[2] = {s, 0.0};
    set_scaled_identity(static_cast<unsigned>(r), shift, W);
    for (int c = 0; c < r; ++c) {
        const int length = c + 1;
        zaxpy_(&length, &scale, as_complex(M + at(0, c, ldm)), &one, as_complex(W + at(0, c, r)),
               &one);
    }
}

// Solves the upper triangular system W*x = x of order r in place; returns
// the INFO of the solve.
int solve_triangle(int r, const double* W, double* x) {
    const int one = 1;
    int info = 0;
    LAPACK_ztrtrs("U", "N", "N", &r, &one, as_complex(W), &r, as_complex(x), &r, &info);
    return info;
}

}  // namespace

void solve_discrete_sylvester(int n, int m, int s, const double* A, const double* B,
                              double* X, double* work, int* status) {
    if (n == 0 || m == 0) return;
    *status = 0;

    const int L = n > m ? n : m;
    const double shift = static_cast<double>(s);
    const int one = 1;
    const complex_t minus_one(-1.0, 0.0);
    double* W = work;
    double* V = work + 2 * static_cast<std::ptrdiff_t>(L) * L;

    const int corners = (n < m ? n : m) - 1;
    for (int k = 1; k <= corners; ++k) {
        const int i = n - k;
        const int j = m - k;
        const double* alpha = A + at(i, i, n);
        const double* beta = B + at(j, j, m);
        const double* a12 = A + at(0, i, n);
        const double* b12 = B + at(0, j, m);
        double* x = X + at(i, j, n);
        double* column = X + at(0, j, n);
        double* row = X + at(i, 0, n);

        // Corner: (alpha*conj(beta) + s)*x = C(i, j).
        const double z[2] = {(shift + alpha[0] * beta[0]) + alpha[1] * beta[1],
                             beta[0] * alpha[1] - alpha[0] * beta[1]};
        if (z[0] == 0.0 && z[1] == 0.0) {
            *status = 1;
            return;
        }
        ztrsv_("U", "N", "N", &one, as_complex(z), &one, as_complex(x), &one, 1, 1, 1);
        const complex_t xv(x[0], x[1]);
        const complex_t minus_x = -xv;
        zgerc_(&i, &j, &minus_x, as_complex(a12), &one, as_complex(b12), &one, as_complex(X),
               &n);

        // Column: (conj(beta)*A11 + s*I)*column = C(0 ... i-1, j) - conj(beta)*x*a12.
        const complex_t conj_beta(beta[0], -beta[1]);
        shifted_triangle(i, shift, conj_beta, A, n, W);
        const complex_t minus_conj_beta_x = -conj_beta * xv;
        zaxpy_(&i, &minus_conj_beta_x, as_complex(a12), &one, as_complex(column), &one);
        *status = solve_triangle(i, W, column);
        if (*status != 0) return;

        // X11 -= A11*column*b12^H; W is free again and holds A11*column.
        zcopy_(&i, as_complex(column), &one, as_complex(work), &one);
        ztrmv_("U", "N", "N", &i, as_complex(A), &n, as_complex(work), &one, 1, 1, 1);
        zgerc_(&i, &j, &minus_one, as_complex(work), &one, as_complex(b12), &one, as_complex(X),
               &n);

        // Row: (conj(alpha)*B11 + s*I)*row^H = C(i, 0 ... j-1)^H - conj(alpha*x)*b12.
        const complex_t conj_alpha(alpha[0], -alpha[1]);
        shifted_triangle(j, shift, conj_alpha, B, m, W);
        copy_conjugate(j, row, n, V, 1);
        const complex_t minus_conj_alpha_x = -std::conj(complex_t(alpha[0], alpha[1]) * xv);
        zaxpy_(&j, &minus_conj_alpha_x, as_complex(b12), &one, as_complex(V), &one);
        *status = solve_triangle(j, W, V);
        if (*status != 0) return;

        // X11 -= a12*(B11*row^H)^H, then the row part is stored.
        zcopy_(&j, as_complex(V), &one, as_complex(work), &one);
        ztrmv_("U", "N", "N", &j, as_complex(B), &m, as_complex(work), &one, 1, 1, 1);
        zgerc_(&i, &j, &minus_one, as_complex(a12), &one, as_complex(work), &one, as_complex(X),
               &n);
        copy_conjugate(j, V, 1, row, n);
    }

    if (n >= m) {
        // First column: (conj(B(0, 0))*A(0 ... q-1, 0 ... q-1) + s*I)*x = c.
        const int q = n - m + 1;
        const complex_t conj_b00(B[0], -B[1]);
        shifted_triangle(q, shift, conj_b00, A, n, W);
        *status = solve_triangle(q, W, X);
    } else {
        // First row: (conj(A(0, 0))*B(0 ... p-1, 0 ... p-1) + s*I)*x^H = c^H.
        const int p = m - n + 1;
        const complex_t conj_a00(A[0], -A[1]);
        shifted_triangle(p, shift, conj_a00, B, m, W);
        copy_conjugate(p, X, n, V, 1);
        *status = solve_triangle(p, W, V);
        copy_conjugate(p, V, 1, X, n);
    }
}

}  // namespace velmar
