// The boundary to the numeric libraries: LAPACK through its own lapack.h,
// and the BLAS and SLICOT routines the module calls, declared here in the
// same way (every argument by address, Fortran's hidden character lengths
// passed at the end).
#ifndef VELMAR_GATEWAY_NUMERIC_LIBRARIES_H
#define VELMAR_GATEWAY_NUMERIC_LIBRARIES_H

#include <complex>
#include <cstddef>

// Complex arguments of lapack.h are std::complex<double>, whose layout is the
// (real, imaginary) pair of interleaved storage.
#ifndef lapack_complex_float
#define lapack_complex_float std::complex<float>
#endif
#ifndef lapack_complex_double
#define lapack_complex_double std::complex<double>
#endif
#include <lapack.h>

namespace velmar {
// The element type of interleaved complex storage: a (real, imaginary) pair
// of doubles, the layout of the double-complex BLAS and LAPACK routines.
using complex_t = std::complex<double>;

// Views a buffer of doubles in interleaved complex storage as complex
// elements.
inline complex_t* as_complex(double* p) { return reinterpret_cast<complex_t*>(p); }
inline const complex_t* as_complex(const double* p) {
    return reinterpret_cast<const complex_t*>(p);
}
}  // namespace velmar

extern "C" {

// ---- BLAS ----------------------------------------------------------------
void dswap_(const int* n, double* x, const int* incx, double* y, const int* incy);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, std::size_t trans_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, double* b, const int* ldb, std::size_t side_len,
            std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
double dnrm2_(const int* n, const double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void drot_(const int* n, double* x, const int* incx, double* y, const int* incy, const double* c,
           const double* s);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, std::size_t uplo_len,
            std::size_t trans_len, std::size_t diag_len);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, std::size_t side_len, std::size_t uplo_len,
            std::size_t transa_len, std::size_t diag_len);

void zswap_(const int* n, velmar::complex_t* x, const int* incx,
            velmar::complex_t* y, const int* incy);
void zgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const velmar::complex_t* alpha, const velmar::complex_t* a,
            const int* lda, const velmar::complex_t* b, const int* ldb,
            const velmar::complex_t* beta, velmar::complex_t* c, const int* ldc,
            std::size_t transa_len, std::size_t transb_len);
double dznrm2_(const int* n, const velmar::complex_t* x, const int* incx);
void zscal_(const int* n, const velmar::complex_t* za, velmar::complex_t* zx,
            const int* incx);
void zcopy_(const int* n, const velmar::complex_t* zx, const int* incx,
            velmar::complex_t* zy, const int* incy);
void zaxpy_(const int* n, const velmar::complex_t* za, const velmar::complex_t* zx,
            const int* incx, velmar::complex_t* zy, const int* incy);
void zgemv_(const char* trans, const int* m, const int* n,
            const velmar::complex_t* alpha, const velmar::complex_t* a, const int* lda,
            const velmar::complex_t* x, const int* incx, const velmar::complex_t* beta,
            velmar::complex_t* y, const int* incy, std::size_t trans_len);
void zgerc_(const int* m, const int* n, const velmar::complex_t* alpha,
            const velmar::complex_t* x, const int* incx, const velmar::complex_t* y,
            const int* incy, velmar::complex_t* a, const int* lda);
void ztrmv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const velmar::complex_t* a, const int* lda, velmar::complex_t* x,
            const int* incx, std::size_t uplo_len, std::size_t trans_len,
            std::size_t diag_len);
void ztrsv_(const char* uplo, const char* trans, const char* diag, const int* n,
            const velmar::complex_t* a, const int* lda, velmar::complex_t* x,
            const int* incx, std::size_t uplo_len, std::size_t trans_len,
            std::size_t diag_len);
void ztrmm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const velmar::complex_t* alpha,
            const velmar::complex_t* a, const int* lda, velmar::complex_t* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len,
            std::size_t transa_len, std::size_t diag_len);
void ztrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const velmar::complex_t* alpha,
            const velmar::complex_t* a, const int* lda, velmar::complex_t* b,
            const int* ldb, std::size_t side_len, std::size_t uplo_len,
            std::size_t transa_len, std::size_t diag_len);
// ZDOTU is a Fortran COMPLEX*16 function, whose value the Fortran compilers
// return as a C double _Complex: in the same registers as this struct of two
// doubles on x86-64 and AArch64 (std::complex<double> is a C++ class, which a
// C-linkage declaration cannot return).
struct zdotu_value {
    double re;
    double im;
};
zdotu_value zdotu_(const int* n, const velmar::complex_t* zx, const int* incx,
                   const velmar::complex_t* zy, const int* incy);
void zher2k_(const char* uplo, const char* trans, const int* n, const int* k,
             const velmar::complex_t* alpha, const velmar::complex_t* a, const int* lda,
             const velmar::complex_t* b, const int* ldb, const double* beta,
             velmar::complex_t* c, const int* ldc, std::size_t uplo_len,
             std::size_t trans_len);

// ---- LAPACK auxiliaries that lapack.h does not declare -------------------
// Unblocked generation of the orthogonal (unitary) factor of a QR
// factorization from its reflectors; WORK holds N values.
void dorg2r_(const int* m, const int* n, const int* k, double* a, const int* lda,
             const double* tau, double* work, int* info);
// Solves TL*X + ISGN*X*TR = SCALE*B for X of order N1 x N2 (1 or 2 each);
// LTRANL and LTRANR are Fortran LOGICALs (0 for no transpose).
void dlasy2_(const int* ltranl, const int* ltranr, const int* isgn, const int* n1,
             const int* n2, const double* tl, const int* ldtl, const double* tr,
             const int* ldtr, const double* b, const int* ldb, double* scale, double* x,
             const int* ldx, double* xnorm, int* info);
// The robust complex division (A + iB) / (C + iD) = P + iQ, the arithmetic
// of LAPACK's ZLADIV.
void dladiv_(const double* a, const double* b, const double* c, const double* d, double* p,
             double* q);
void zung2r_(const int* m, const int* n, const int* k, velmar::complex_t* a,
             const int* lda, const velmar::complex_t* tau, velmar::complex_t* work,
             int* info);
// Generates a plane rotation with real cosine CS and complex sine SN such
// that [CS SN; -conj(SN) CS] * [F; G] = [R; 0].
void zlartg_(const velmar::complex_t* f, const velmar::complex_t* g, double* cs,
             velmar::complex_t* sn, velmar::complex_t* r);
// Applies the plane rotation (C, S) to the vectors CX and CY.
void zrot_(const int* n, velmar::complex_t* cx, const int* incx, velmar::complex_t* cy,
           const int* incy, const double* c, const velmar::complex_t* s);

// The pieces of LAPACK's QR iteration that the parallel Schur reduction
// (blockdiag/schur/) uses as they are: the standardisation of a 2x2 block
// and its eigenvalues (DLANV2, which every 2x2 block of a real Schur form
// is put through); the double-shift QR iteration for small matrices
// (DLAHQR; WANTT and WANTZ are Fortran LOGICALs); a multiple of the first
// column of (H - s1*I)*(H - s2*I) for a 2x2 or 3x3 H (DLAQR1); the
// non-recursive multishift iteration with aggressive early deflation
// (DLAQR4, for the Schur form of a deflation window).
void dlanv2_(double* a, double* b, double* c, double* d, double* rt1r, double* rt1i,
             double* rt2r, double* rt2i, double* cs, double* sn);
void dlahqr_(const int* wantt, const int* wantz, const int* n, const int* ilo, const int* ihi,
             double* h, const int* ldh, double* wr, double* wi, const int* iloz,
             const int* ihiz, double* z, const int* ldz, int* info);
void dlaqr1_(const int* n, const double* h, const int* ldh, const double* sr1,
             const double* si1, const double* sr2, const double* si2, double* v);
void dlaqr4_(const int* wantt, const int* wantz, const int* n, const int* ilo, const int* ihi,
             double* h, const int* ldh, double* wr, double* wi, const int* iloz,
             const int* ihiz, double* z, const int* ldz, double* work, const int* lwork,
             int* info);

// ---- OpenBLAS's thread control -------------------------------------------
// The process-wide number of threads OpenBLAS's own routines use. Weak
// references: with another BLAS (-DBLA_VENDOR=...) they are null, and the
// module then leaves the BLAS's threads alone (blockdiag/schur/blas_threads.h).
int openblas_get_num_threads(void) __attribute__((weak));
void openblas_set_num_threads(int num_threads) __attribute__((weak));

// ---- SLICOT --------------------------------------------------------------
// Reduces a real Schur form to block-diagonal form. A block is split off
// only when every elementary piece of that step's Sylvester solution has
// infinity norm at most PMAX (the caller's sqrt(bound)) and needed no
// scaling: PMAX limits each step, not the condition of the accumulated
// transformation, which can be far larger.
void mb03rd_(const char* jobx, const char* sort, const int* n, const double* pmax,
             double* a, const int* lda, double* x, const int* ldx, int* nblcks,
             int* blsize, double* wr, double* wi, const double* tol, double* dwork,
             int* info, std::size_t jobx_len, std::size_t sort_len);
// Two of the routines mb03rd calls: the eigenvalues of a quasi-triangular
// matrix; moving the diagonal block at KU to KL by DTREXC swaps, updating X
// and WR, WI. (Its bounded Sylvester solve, mb03ry, the blocked split does
// with mb03ry's own arithmetic in block_split.cpp.)
void mb03qx_(const int* n, const double* t, const int* ldt, double* wr, double* wi,
             int* info);
void mb03rx_(const char* jobv, const int* n, const int* kl, int* ku, double* a,
             const int* lda, double* x, const int* ldx, double* wr, double* wi,
             double* dwork, std::size_t jobv_len);

}  // extern "C"

#endif  // VELMAR_GATEWAY_NUMERIC_LIBRARIES_H
