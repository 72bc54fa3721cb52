#include "kernels/matrix_equations/hermitian_congruence.h"

#include <cstddef>
#include <cstring>

#include "gateway/numeric_libraries.h"

namespace velmar {

void hermitian_congruence(const char* job, int n, int m, const double* X, double* P,
                          double* R, double* work) {
    if (n < 1 || m < 1) return;

    const std::ptrdiff_t order = m;
    const std::ptrdiff_t size = n;

    // P' = the upper triangle of P with its diagonal made real and halved.
    for (std::ptrdiff_t i = 0; i < order; ++i) P[2 * (i + i * order) + 1] = 0.0;
    const complex_t half(0.5, 0.0);
    const int diagonal_step = m + 1;
    zscal_(&m, &half, as_complex(P), &diagonal_step);

    const int one = 1;
    const int count = n * m;
    zcopy_(&count, as_complex(X), &one, as_complex(work), &one);

    const complex_t unit(1.0, 0.0);
    const double zero = 0.0;
    if (std::strcmp(job, "C") == 0) {
        // work = P'*X; R = X^H*(P'*X) + (P'*X)^H*X = X^H*P*X.
        ztrmm_("L", "U", "N", "N", &m, &n, &unit, as_complex(P), &m, as_complex(work), &m, 1, 1,
               1, 1);
        zher2k_("U", "C", &n, &m, &unit, as_complex(X), &m, as_complex(work), &m, &zero,
                as_complex(R), &n, 1, 1);
    } else {
        // work = X*P'; R = X*(X*P')^H + (X*P')*X^H = X*P*X^H.
        ztrmm_("R", "U", "N", "N", &n, &m, &unit, as_complex(P), &m, as_complex(work), &n, 1, 1,
               1, 1);
        zher2k_("U", "N", &n, &m, &unit, as_complex(X), &n, as_complex(work), &n, &zero,
                as_complex(R), &n, 1, 1);
    }

    // The lower triangle of R mirrors the upper one.
    for (std::ptrdiff_t i = 1; i < size; ++i)
        for (std::ptrdiff_t j = 0; j < i; ++j) {
            const double* upper = R + 2 * (j + i * size);
            double* lower = R + 2 * (i + j * size);
            lower[0] = upper[0];
            lower[1] = -upper[1];
        }
}

}  // namespace velmar
