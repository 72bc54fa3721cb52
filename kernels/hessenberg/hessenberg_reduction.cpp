#include "kernels/hessenberg/hessenberg_reduction.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "arrays/complex_storage.h"
#include "gateway/host_interface.h"
#include "gateway/numeric_libraries.h"

namespace velmar {
namespace {

const char kFailureId[] = "velmar:UnexpectedFailure";
const char kFailureMessage[] = "Reduction to Hessenberg form failed.";

[[noreturn]] void fail() { gwErrMsgIdAndTxt(kFailureId, kFailureMessage); }

void check_info(int info) {
    if (info != 0) fail();
}

// The LAPACK and BLAS routines of the real reduction, and how it transposes.
struct RealRoutines {
    using Scalar = double;
    static constexpr std::size_t kDoublesPerEntry = 1;
    static constexpr const char* kAdjoint = "T";

    static Scalar* view(double* p) { return p; }
    static const Scalar* view(const double* p) { return p; }

    static void gehrd(const int* n, const int* ilo, const int* ihi, Scalar* a, const int* lda,
                      Scalar* tau, Scalar* work, const int* lwork, int* info) {
        LAPACK_dgehrd(n, ilo, ihi, a, lda, tau, work, lwork, info);
    }
    static void ormhr(const char* side, const char* trans, const int* m, const int* n,
                      const int* ilo, const int* ihi, const Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* c, const int* ldc, Scalar* work,
                      const int* lwork, int* info) {
        LAPACK_dormhr(side, trans, m, n, ilo, ihi, a, lda, tau, c, ldc, work, lwork, info);
    }
    static void orghr(const int* n, const int* ilo, const int* ihi, Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* work, const int* lwork, int* info) {
        LAPACK_dorghr(n, ilo, ihi, a, lda, tau, work, lwork, info);
    }
    static void geqrf(const int* m, const int* n, Scalar* a, const int* lda, Scalar* tau,
                      Scalar* work, const int* lwork, int* info) {
        LAPACK_dgeqrf(m, n, a, lda, tau, work, lwork, info);
    }
    static void ormqr(const char* side, const char* trans, const int* m, const int* n,
                      const int* k, const Scalar* a, const int* lda, const Scalar* tau,
                      Scalar* c, const int* ldc, Scalar* work, const int* lwork, int* info) {
        LAPACK_dormqr(side, trans, m, n, k, a, lda, tau, c, ldc, work, lwork, info);
    }
    static void org2r(const int* m, const int* n, const int* k, Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* work, int* info) {
        dorg2r_(m, n, k, a, lda, tau, work, info);
    }
    static void gghrd(const char* compq, const char* compz, const int* n, const int* ilo,
                      const int* ihi, Scalar* a, const int* lda, Scalar* b, const int* ldb,
                      Scalar* q, const int* ldq, Scalar* z, const int* ldz, int* info) {
        LAPACK_dgghrd(compq, compz, n, ilo, ihi, a, lda, b, ldb, q, ldq, z, ldz, info);
    }
    static void gemm(const char* transa, const char* transb, const int* m, const int* n,
                     const int* k, const double* alpha, const Scalar* a, const int* lda,
                     const Scalar* b, const int* ldb, const double* beta, Scalar* c,
                     const int* ldc) {
        dgemm_(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, 1, 1);
    }
    // Transposes the n x n buffer a in place: for j = 2 ... n (1-based), the
    // first j-1 entries of row j trade places with those of column j.
    static void adjoint_in_place(int n, Scalar* a) {
        const int one = 1;
        const std::size_t order = static_cast<std::size_t>(n);
        for (int j = 1; j < n; ++j) {
            const std::size_t column = static_cast<std::size_t>(j);
            dswap_(&j, a + column, &n, a + column * order, &one);
        }
    }
};

// The complex counterparts; every transpose becomes a conjugate transpose.
struct ComplexRoutines {
    using Scalar = complex_t;
    static constexpr std::size_t kDoublesPerEntry = 2;
    static constexpr const char* kAdjoint = "C";

    static Scalar* view(double* p) { return as_complex(p); }
    static const Scalar* view(const double* p) { return as_complex(p); }

    static void gehrd(const int* n, const int* ilo, const int* ihi, Scalar* a, const int* lda,
                      Scalar* tau, Scalar* work, const int* lwork, int* info) {
        LAPACK_zgehrd(n, ilo, ihi, a, lda, tau, work, lwork, info);
    }
    static void ormhr(const char* side, const char* trans, const int* m, const int* n,
                      const int* ilo, const int* ihi, const Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* c, const int* ldc, Scalar* work,
                      const int* lwork, int* info) {
        LAPACK_zunmhr(side, trans, m, n, ilo, ihi, a, lda, tau, c, ldc, work, lwork, info);
    }
    static void orghr(const int* n, const int* ilo, const int* ihi, Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* work, const int* lwork, int* info) {
        LAPACK_zunghr(n, ilo, ihi, a, lda, tau, work, lwork, info);
    }
    static void geqrf(const int* m, const int* n, Scalar* a, const int* lda, Scalar* tau,
                      Scalar* work, const int* lwork, int* info) {
        LAPACK_zgeqrf(m, n, a, lda, tau, work, lwork, info);
    }
    static void ormqr(const char* side, const char* trans, const int* m, const int* n,
                      const int* k, const Scalar* a, const int* lda, const Scalar* tau,
                      Scalar* c, const int* ldc, Scalar* work, const int* lwork, int* info) {
        LAPACK_zunmqr(side, trans, m, n, k, a, lda, tau, c, ldc, work, lwork, info);
    }
    static void org2r(const int* m, const int* n, const int* k, Scalar* a, const int* lda,
                      const Scalar* tau, Scalar* work, int* info) {
        zung2r_(m, n, k, a, lda, tau, work, info);
    }
    static void gghrd(const char* compq, const char* compz, const int* n, const int* ilo,
                      const int* ihi, Scalar* a, const int* lda, Scalar* b, const int* ldb,
                      Scalar* q, const int* ldq, Scalar* z, const int* ldz, int* info) {
        LAPACK_zgghrd(compq, compz, n, ilo, ihi, a, lda, b, ldb, q, ldq, z, ldz, info);
    }
    static void gemm(const char* transa, const char* transb, const int* m, const int* n,
                     const int* k, const double* alpha, const Scalar* a, const int* lda,
                     const Scalar* b, const int* ldb, const double* beta, Scalar* c,
                     const int* ldc) {
        zgemm_(transa, transb, m, n, k, as_complex(alpha), a, lda, b, ldb, as_complex(beta), c,
               ldc, 1, 1);
    }
    static void adjoint_in_place(int n, Scalar* a) {
        conjugate_transpose_in_place(n, reinterpret_cast<double*>(a));
    }
};

// Refuses, before any routine runs, every argument that a LAPACK or BLAS
// routine of the chosen path would refuse through XERBLA: the order, the
// column count of B and the row count of C where they are read, and a
// workspace shorter than the routines' documented minimums.
void check_arguments(bool has_e, int n, bool update_b, int m, bool update_c, int p,
                     int ldwork) {
    if (n < 1) fail();
    const bool reads_m = update_b || has_e;
    if (reads_m && m < 0) fail();
    if (update_c && p < 1) fail();

    const std::int64_t order = n;
    std::int64_t needed = order;
    if (has_e) {
        // WORK also holds the copy of n*m values of B's buffer, and of C.
        needed = std::max(needed, order * m);
        if (update_c) needed = std::max(needed, order * p);
    } else {
        if (update_b) needed = std::max<std::int64_t>(needed, m);
        if (update_c) needed = std::max<std::int64_t>(needed, p);
    }
    // An LWORK of -1 would also turn the calls into workspace queries.
    const std::int64_t lwork = static_cast<std::int64_t>(ldwork) - order;
    if (lwork < needed) fail();
}

template <typename Routines>
void reduce_to_hessenberg(double* A_data, double* E_data, int n, bool update_b, double* B_data,
                          int m, bool update_c, double* C_data, int p, double* dwork,
                          int ldwork, const double* beta, const double* alpha) {
    using Scalar = typename Routines::Scalar;
    check_arguments(E_data != nullptr, n, update_b, m, update_c, p, ldwork);

    Scalar* A = Routines::view(A_data);
    Scalar* B = Routines::view(B_data);
    Scalar* C = Routines::view(C_data);
    Scalar* tau = Routines::view(dwork);
    Scalar* work = tau + n;
    const int ilo = 1;
    const int ihi = n;
    const int lwork = ldwork - n;
    const std::size_t square = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    int info = 0;

    if (E_data == nullptr) {
        // N1: A = Q*H*Q^H; H and the reflectors of Q stay in A.
        Routines::gehrd(&n, &ilo, &ihi, A, &n, tau, work, &lwork, &info);
        check_info(info);

        // N2: B <- Q^H*B, or Q^H formed in B's buffer.
        if (update_b) {
            Routines::ormhr("L", Routines::kAdjoint, &n, &m, &ilo, &ihi, A, &n, tau, B, &n, work,
                            &lwork, &info);
        } else {
            std::copy_n(A, square, B);
            Routines::orghr(&n, &ilo, &ihi, B, &n, tau, work, &lwork, &info);
            Routines::adjoint_in_place(n, B);
        }
        check_info(info);

        // N3: C <- C*Q, or Q formed in C's buffer.
        if (update_c) {
            Routines::ormhr("R", "N", &p, &n, &ilo, &ihi, A, &n, tau, C, &p, work, &lwork, &info);
        } else {
            std::copy_n(A, square, C);
            Routines::orghr(&n, &ilo, &ihi, C, &n, tau, work, &lwork, &info);
        }
        check_info(info);
        return;
    }

    Scalar* E = Routines::view(E_data);

    // E1: E = Qe*Re; Re above, the reflectors of Qe below the diagonal.
    Routines::geqrf(&n, &n, E, &n, tau, work, &lwork, &info);
    check_info(info);

    // E2: A <- Qe^H*A.
    Routines::ormqr("L", Routines::kAdjoint, &n, &n, &n, E, &n, tau, A, &n, work, &lwork, &info);
    check_info(info);

    // E3: B <- Qe^H*B, or Qe^H formed in B's buffer.
    if (update_b) {
        Routines::ormqr("L", Routines::kAdjoint, &n, &m, &n, E, &n, tau, B, &n, work, &lwork,
                        &info);
    } else {
        std::copy_n(E, square, B);
        Routines::org2r(&n, &n, &n, B, &n, tau, work, &info);
        Routines::adjoint_in_place(n, B);
    }
    check_info(info);

    // E4: the two scratch matrices, zero-filled.
    Scalar* Q1 = static_cast<Scalar*>(hxCalloc(Routines::kDoublesPerEntry * square, 8));
    Scalar* Z1 = static_cast<Scalar*>(hxCalloc(Routines::kDoublesPerEntry * square, 8));

    // E5: A <- Q1^H*A*Z1 upper Hessenberg, E <- Q1^H*E*Z1 upper triangular.
    Routines::gghrd("I", "I", &n, &ilo, &ihi, A, &n, E, &n, Q1, &n, Z1, &n, &info);
    check_info(info);

    // E6: the first m columns of B's buffer <- Q1^H times their former
    // values, read from a copy in WORK so that no product works in place.
    const std::size_t b_values = static_cast<std::size_t>(n) * static_cast<std::size_t>(m);
    std::copy_n(B, b_values, work);
    Routines::gemm(Routines::kAdjoint, "N", &n, &m, &n, alpha, Q1, &n, work, &n, beta, B, &n);
    hxFree(Q1);

    // E7: C <- C*Z1, or Z1 itself in C's buffer.
    if (update_c) {
        const std::size_t c_values = static_cast<std::size_t>(n) * static_cast<std::size_t>(p);
        std::copy_n(C, c_values, work);
        Routines::gemm("N", "N", &p, &n, &n, alpha, work, &p, Z1, &n, beta, C, &p);
    } else {
        std::copy_n(Z1, square, C);
    }
    hxFree(Z1);
}

}  // namespace

void reduce_to_hessenberg_real(double* A, double* E, int n, bool update_b, double* B, int m,
                               bool update_c, double* C, int p, double* dwork, int ldwork,
                               const double* beta, const double* alpha) {
    reduce_to_hessenberg<RealRoutines>(A, E, n, update_b, B, m, update_c, C, p, dwork, ldwork,
                                       beta, alpha);
}

void reduce_to_hessenberg_complex(double* A, double* E, int n, bool update_b, double* B,
                                  int m, bool update_c, double* C, int p, double* dwork,
                                  int ldwork, const double* beta, const double* alpha) {
    reduce_to_hessenberg<ComplexRoutines>(A, E, n, update_b, B, m, update_c, C, p, dwork,
                                          ldwork, beta, alpha);
}

}  // namespace velmar
