// The BLACS and ScaLAPACK routines the comparison calls. Debian's ScaLAPACK
// ships no header: they are declared here as the library defines them. The
// routines written in Fortran (ScaLAPACK's own) take Fortran's hidden
// character lengths at the end; the PBLAS (pdgemm_) and the BLACS are C and
// take none.
#ifndef VELMAR_BENCH_SCALAPACK_SCALAPACK_H
#define VELMAR_BENCH_SCALAPACK_SCALAPACK_H

#include <cstddef>

extern "C" {

// ---- BLACS (C interface) ----------------------------------------------------
void Cblacs_pinfo(int* mypnum, int* nprocs);
void Cblacs_get(int context, int what, int* value);
void Cblacs_gridinit(int* context, const char* order, int nprow, int npcol);
void Cblacs_gridinfo(int context, int* nprow, int* npcol, int* myrow, int* mycol);
void Cblacs_gridexit(int context);

// ---- Tools -------------------------------------------------------------------
int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc,
            const int* nprocs);
void descinit_(int* desc, const int* m, const int* n, const int* mb, const int* nb,
               const int* irsrc, const int* icsrc, const int* context, const int* lld,
               int* info);

// ---- PBLAS -------------------------------------------------------------------
void pdgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
             const double* alpha, const double* a, const int* ia, const int* ja,
             const int* desca, const double* b, const int* ib, const int* jb,
             const int* descb, const double* beta, double* c, const int* ic, const int* jc,
             const int* descc);

// ---- ScaLAPACK ---------------------------------------------------------------
void pdlacpy_(const char* uplo, const int* m, const int* n, const double* a, const int* ia,
              const int* ja, const int* desca, double* b, const int* ib, const int* jb,
              const int* descb, std::size_t uplo_len);
void pdlaset_(const char* uplo, const int* m, const int* n, const double* alpha,
              const double* beta, double* a, const int* ia, const int* ja, const int* desca,
              std::size_t uplo_len);
double pdlange_(const char* norm, const int* m, const int* n, const double* a, const int* ia,
                const int* ja, const int* desca, double* work, std::size_t norm_len);

// The Hessenberg form (DGEHRD's storage), the application of its orthogonal
// factor (DORMHR's), and the Schur form of a Hessenberg matrix (DHSEQR's).
void pdgehrd_(const int* n, const int* ilo, const int* ihi, double* a, const int* ia,
              const int* ja, const int* desca, double* tau, double* work, const int* lwork,
              int* info);
void pdormhr_(const char* side, const char* trans, const int* m, const int* n, const int* ilo,
              const int* ihi, const double* a, const int* ia, const int* ja, const int* desca,
              const double* tau, double* c, const int* ic, const int* jc, const int* descc,
              double* work, const int* lwork, int* info, std::size_t side_len,
              std::size_t trans_len);
void pdhseqr_(const char* job, const char* compz, const int* n, const int* ilo, const int* ihi,
              double* h, const int* desch, double* wr, double* wi, double* z, const int* descz,
              double* work, const int* lwork, int* iwork, const int* liwork, int* info,
              std::size_t job_len, std::size_t compz_len);

}  // extern "C"

#endif  // VELMAR_BENCH_SCALAPACK_SCALAPACK_H
