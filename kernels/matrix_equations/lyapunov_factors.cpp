#include "kernels/matrix_equations/lyapunov_factors.h"

#include <cmath>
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

// Offset, in doubles, of complex element e of a buffer.
std::ptrdiff_t element(std::ptrdiff_t e) { return 2 * e; }

}  // namespace

void continuous_lyapunov_factor(int n, int m, const double* A, double* B, double* U,
                                double* work, int* status) {
    *status = 0;
    if (m == 0) return;
    if (n < 1) return;

    const int one = 1;
    const complex_t unit(1.0, 0.0);
    double* T = work + element(n);  // the coefficient matrix of each step

    for (int k = 0; k < n; ++k) {
        const int nk = n - 1 - k;
        const double* akk = A + at(k, k, n);
        const double re_akk = akk[0];

        // Stability: a real part that is not a number passes.
        if (re_akk >= 0.0) {
            *status = re_akk == 0.0 ? 1 : 2;
            return;
        }

        double* bk = B + at(0, k, m);
        // 2*Re(a_kk)*u^2 = -||b_k||^2.
        const double u = dznrm2_(&m, as_complex(bk), &one) / std::sqrt(-2.0 * re_akk);
        U[at(k, k, n)] = u;
        U[at(k, k, n) + 1] = 0.0;

        if (k == n - 1) return;
        if (u == 0.0) continue;  // row k of the factor is zero, B stays as it is

        double* B2 = B + at(0, k + 1, m);

        // work = -(1/u)*B2^H*b_k - u*a12^H.
        copy_conjugate(nk, A + at(k, k + 1, n), n, work, 1);
        const complex_t alpha(-1.0 / u, 0.0);
        const complex_t beta(-u, 0.0);
        zgemv_("C", &m, &nk, &alpha, as_complex(B2), &m, as_complex(bk), &one, &beta,
               as_complex(work), &one, 1);

        // T = A22 + conj(a_kk)*I; only the upper triangle is used by the solve.
        const double conj_akk[2] = {akk[0], -akk[1]};
        set_scaled_identity(static_cast<unsigned>(nk), conj_akk, T);
        for (int j = 0; j < nk; ++j)
            zaxpy_(&nk, &unit, as_complex(A + at(k + 1, k + 1 + j, n)), &one,
                   as_complex(T + at(0, j, nk)), &one);

        // (A22^H + a_kk*I)*y = work. A singular T means a later diagonal
        // entry with a positive real part, at which the sweep stops anyway.
        int info = 0;
        LAPACK_ztrtrs("U", "C", "N", &nk, &one, as_complex(T), &nk, as_complex(work), &nk,
                      &info);

        // Row k of U right of the diagonal is y^H.
        copy_conjugate(nk, work, 1, U + at(k, k + 1, n), n);

        // The trailing problem's right-hand factor: B2 - (1/u)*b_k*y^H.
        zgerc_(&m, &nk, &alpha, as_complex(bk), &one, as_complex(work), &one, as_complex(B2),
               &m);
    }
}

void givens_retriangularize(int m, int n, double* H) {
    if (m < 1 || n < 1) return;
    const int count = n < m ? n : m - 1;
    const int one = 1;

    for (int i = 0; i < count; ++i) {
        const int r = n - i;
        double* hii = H + at(i, i, m);
        double* hbelow = H + at(i + 1, i, m);

        double c = 0.0;
        complex_t s;
        complex_t unused;
        zlartg_(as_complex(hii), as_complex(hbelow), &c, &s, &unused);
        zrot_(&r, as_complex(hii), &m, as_complex(hbelow), &m, &c, &s);

        // Make the new diagonal entry real and positive by scaling its row
        // with conj(h_ii)/|h_ii|; a zero or NaN modulus leaves the row as is.
        const double d = dznrm2_(&one, as_complex(hii), &one);
        if (d > 0.0) {
            const complex_t phase(hii[0] / d, -hii[1] / d);
            zscal_(&r, &phase, as_complex(hii), &m);
        }
        hii[1] = 0.0;
        hbelow[0] = 0.0;
        hbelow[1] = 0.0;
    }
}

void discrete_lyapunov_factor(int n, int m, const double* A, double* B, double* U,
                              double* work, int* status) {
    *status = 0;
    if (m == 0 || n < 1) return;

    const int one = 1;

    // B := R of B = Q*R; TAU in work(0 ... n-1), the rest is QR workspace.
    {
        const int lwork = 2 * n * (n + 1);
        int info = 0;
        LAPACK_zgeqrf(&m, &n, as_complex(B), &m, as_complex(work),
                      as_complex(work + element(n)), &lwork, &info);
    }

    double* W0 = work;
    double* W1 = work + element(n);
    double* W2 = work + element(2 * static_cast<std::ptrdiff_t>(n));
    double* W3 = work + element(3 * static_cast<std::ptrdiff_t>(n));

    for (int k = 0; k < n; ++k) {
        const int nk = n - 1 - k;
        const double* akk = A + at(k, k, n);

        // Stability: a modulus that is not a number passes.
        const double modulus = dznrm2_(&one, as_complex(akk), &one);
        if (modulus >= 1.0) {
            *status = modulus == 1.0 ? 1 : 2;
            return;
        }

        // u^2*(1 - |a_kk|^2) = |b|^2, b the pivot of the current block.
        double* b = B + at(0, k, m);
        const double u = dznrm2_(&one, as_complex(b), &one) / std::sqrt(1.0 - modulus * modulus);
        U[at(k, k, n)] = u;
        U[at(k, k, n) + 1] = 0.0;

        if (nk == 0) return;

        double* c = B + at(0, k + 1, m);  // the top row of the block right of the pivot
        if (u != 0.0) {
            // W0 = a12^H, W1 = c^H, W2 = (b/u)*c^H + u*a_kk*a12^H.
            copy_conjugate(nk, A + at(k, k + 1, n), n, W0, 1);
            copy_conjugate(nk, c, m, W1, 1);
            zcopy_(&nk, as_complex(W1), &one, as_complex(W2), &one);
            const complex_t b_over_u(b[0] / u, b[1] / u);
            zscal_(&nk, &b_over_u, as_complex(W2), &one);
            const complex_t u_akk(u * akk[0], u * akk[1]);
            zaxpy_(&nk, &u_akk, as_complex(W0), &one, as_complex(W2), &one);

            // T = I - conj(a_kk)*A22; only the upper triangle is used.
            const double identity_scale[2] = {1.0, 0.0};
            set_scaled_identity(static_cast<unsigned>(nk), identity_scale, W3);
            const complex_t minus_conj_akk(-akk[0], akk[1]);
            for (int j = 0; j < nk; ++j)
                zaxpy_(&nk, &minus_conj_akk, as_complex(A + at(k + 1, k + 1 + j, n)), &one,
                       as_complex(W3 + at(0, j, nk)), &one);

            // (I - a_kk*A22^H)*y = W2. A singular T means a later diagonal
            // entry of modulus above 1, at which the sweep stops anyway.
            int info = 0;
            LAPACK_ztrtrs("U", "C", "N", &nk, &one, as_complex(W3), &nk, as_complex(W2), &nk,
                          &info);

            // Row k of U right of the diagonal is y^H.
            copy_conjugate(nk, W2, 1, U + at(k, k + 1, n), n);

            // New top row of the block: a_kk*c - b*a12 - (b/u)*y^H*A22.
            const complex_t conj_akk(akk[0], -akk[1]);
            zscal_(&nk, &conj_akk, as_complex(W1), &one);
            const complex_t minus_conj_b(-b[0], b[1]);
            zaxpy_(&nk, &minus_conj_b, as_complex(W0), &one, as_complex(W1), &one);
            const complex_t minus_conj_b_over_u(-b[0] / u, b[1] / u);
            const complex_t unit(1.0, 0.0);
            zgemv_("C", &nk, &nk, &minus_conj_b_over_u, as_complex(A + at(k + 1, k + 1, n)), &n,
                   as_complex(W2), &one, &unit, as_complex(W1), &one, 1);
            copy_conjugate(nk, W1, 1, c, m);
        }

        // The block without its first column, with the new top row, is upper
        // Hessenberg; rotate it back to triangular form.
        givens_retriangularize(m, nk, c);
    }
}

}  // namespace velmar
