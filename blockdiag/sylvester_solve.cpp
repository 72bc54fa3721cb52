#include "blockdiag/sylvester_solve.h"

#include <cstddef>

#include "gateway/host_interface.h"
#include "gateway/numeric_libraries.h"

// dtrsyl3 and ztrsyl3 came with LAPACK 3.11. Where lapack.h declares them
// they are referenced weakly, so the module still loads against an older
// LAPACK; their addresses then resolve to null and the unblocked routines
// are used.
#if defined(LAPACK_dtrsyl3) && defined(LAPACK_ztrsyl3)
#define VELMAR_HAVE_TRSYL3_DECLARATIONS 1
#define VELMAR_STRINGIFY(x) #x
#define VELMAR_WEAK_PRAGMA(text) _Pragma(VELMAR_STRINGIFY(text))
#define VELMAR_DECLARE_WEAK(name) VELMAR_WEAK_PRAGMA(weak name)
VELMAR_DECLARE_WEAK(LAPACK_dtrsyl3_base)
VELMAR_DECLARE_WEAK(LAPACK_ztrsyl3_base)
#else
#define VELMAR_HAVE_TRSYL3_DECLARATIONS 0
#endif

namespace velmar {
namespace {

const int kIsgn = -1;  // A*X - X*B

#if VELMAR_HAVE_TRSYL3_DECLARATIONS
// A workspace dimension as the query reports it in a double.
int queried_size(double value, int at_least) {
    const int size = static_cast<int>(value);
    return size > at_least ? size : at_least;
}

void solve_blocked_real(int m, int n, const double* a, int lda, const double* b, int ldb,
                        double* c, int ldc, double* scale, int* info) {
    // The query writes the optimal LIWORK into IWORK(1) and the rows and
    // columns of SWORK into SWORK(1), SWORK(2). It also overwrites the -1 in
    // LDSWORK (LAPACK 3.11 sets it to 2), so fresh variables are passed to
    // the solve below.
    int iwork_query = 0;
    double swork_query[2] = {0.0, 0.0};
    int liwork_query = -1;
    int ldswork_query = -1;
    LAPACK_dtrsyl3("N", "N", &kIsgn, &m, &n, a, &lda, b, &ldb, c, &ldc, scale, &iwork_query,
                   &liwork_query, swork_query, &ldswork_query, info);
    if (*info != 0) return;

    int liwork = queried_size(iwork_query, 1);
    int ldswork = queried_size(swork_query[0], 2);
    const int swork_columns = queried_size(swork_query[1], 1);
    auto* iwork = static_cast<int*>(hxCalloc(static_cast<std::size_t>(liwork), sizeof(int)));
    auto* swork = static_cast<double*>(
        hxCalloc(static_cast<std::size_t>(ldswork) * static_cast<std::size_t>(swork_columns),
                 sizeof(double)));
    *scale = 1.0;
    LAPACK_dtrsyl3("N", "N", &kIsgn, &m, &n, a, &lda, b, &ldb, c, &ldc, scale, iwork, &liwork,
                   swork, &ldswork, info);
    hxFree(swork);
    hxFree(iwork);
}

void solve_blocked_complex(int m, int n, const double* a, int lda, const double* b, int ldb,
                           double* c, int ldc, double* scale, int* info) {
    double swork_query[2] = {0.0, 0.0};
    int ldswork_query = -1;  // overwritten by the query, not reused
    LAPACK_ztrsyl3("N", "N", &kIsgn, &m, &n, as_complex(a), &lda, as_complex(b), &ldb,
                   as_complex(c), &ldc, scale, swork_query, &ldswork_query, info);
    if (*info != 0) return;

    int ldswork = queried_size(swork_query[0], 2);
    const int swork_columns = queried_size(swork_query[1], 1);
    auto* swork = static_cast<double*>(
        hxCalloc(static_cast<std::size_t>(ldswork) * static_cast<std::size_t>(swork_columns),
                 sizeof(double)));
    *scale = 1.0;
    LAPACK_ztrsyl3("N", "N", &kIsgn, &m, &n, as_complex(a), &lda, as_complex(b), &ldb,
                   as_complex(c), &ldc, scale, swork, &ldswork, info);
    hxFree(swork);
}
#endif

}  // namespace

bool blocked_sylvester_available() {
#if VELMAR_HAVE_TRSYL3_DECLARATIONS
    // Null when the weak references found no definition at load time.
    return LAPACK_dtrsyl3_base != nullptr && LAPACK_ztrsyl3_base != nullptr;
#else
    return false;
#endif
}

sylvester_choice resolve_sylvester_choice(sylvester_choice choice, bool is_complex, int m,
                                          int n) {
    if (choice == sylvester_unblocked || !blocked_sylvester_available()) {
        return sylvester_unblocked;
    }
    if (choice == sylvester_blocked) return sylvester_blocked;
    return blocked_sylvester_pays(is_complex, m, n) ? sylvester_blocked : sylvester_unblocked;
}

void solve_sylvester(sylvester_choice choice, bool is_complex, int m, int n, const double* a,
                     int lda, const double* b, int ldb, double* c, int ldc, double* scale,
                     int* info) {
#if VELMAR_HAVE_TRSYL3_DECLARATIONS
    if (resolve_sylvester_choice(choice, is_complex, m, n) == sylvester_blocked) {
        if (is_complex) {
            solve_blocked_complex(m, n, a, lda, b, ldb, c, ldc, scale, info);
        } else {
            solve_blocked_real(m, n, a, lda, b, ldb, c, ldc, scale, info);
        }
        return;
    }
#else
    (void)choice;
#endif
    if (is_complex) {
        LAPACK_ztrsyl("N", "N", &kIsgn, &m, &n, as_complex(a), &lda, as_complex(b), &ldb,
                      as_complex(c), &ldc, scale, info);
    } else {
        LAPACK_dtrsyl("N", "N", &kIsgn, &m, &n, a, &lda, b, &ldb, c, &ldc, scale, info);
    }
}

}  // namespace velmar
