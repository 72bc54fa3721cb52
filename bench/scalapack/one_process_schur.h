// The two Schur reductions of one process that the comparison sets beside
// ScaLAPACK's: the module's own (the automatic mode's steps, with the BLAS
// on one thread and the work on the module's pool) and LAPACK's dgees on
// OpenBLAS's threads; and the check of a Schur form held whole by one
// process. All calls into the module are in one_process_schur.cpp.
#ifndef VELMAR_BENCH_SCALAPACK_ONE_PROCESS_SCHUR_H
#define VELMAR_BENCH_SCALAPACK_ONE_PROCESS_SCHUR_H

namespace scalapack_bench {

// Seconds of the three phases of one reduction, and its return code.
struct phase_seconds {
    double hessenberg = 0.0;  // the Hessenberg form
    double vectors = 0.0;     // its orthogonal factor formed
    double qr = 0.0;          // the QR iteration, the Schur vectors accumulated
    int info = 0;
    double total() const { return hessenberg + vectors + qr; }
};

// The module's reduction of the n x n A (column-major, leading dimension n)
// on `threads` threads of its pool, every BLAS call on one thread, as the
// automatic mode runs it (without DGEBAL's permutation, the identity for a
// dense matrix): a := S, q := Q. Workspace is allocated before the clock
// starts.
phase_seconds module_schur(int n, double* a, double* q, int threads);

// LAPACK's dgees (JOBVS = "V", SORT = "N", the automatic mode's workspace)
// with OpenBLAS on `threads` threads: a := S, q := Q. One phase: its
// seconds are in `qr`.
phase_seconds dgees_schur(int n, double* a, double* q, int threads);

// How far A = Q*S*Q^T is from being a real Schur decomposition.
struct schur_errors {
    double backward = 0.0;       // ||A - Q*S*Q^T||_1 / (n ||A||_1 eps)
    double orthogonality = 0.0;  // ||Q^T*Q - I||_1 / (n eps)
    bool quasi_triangular = false;  // S zero below its 1x1 and 2x2 diagonal blocks
    double s_norm = 0.0;         // ||S||_1 (a zero S would pass the other checks)
};

// The check of a Schur form held by one process, on `threads` OpenBLAS
// threads.
schur_errors check_schur(int n, const double* a, const double* s, const double* q, int threads);

// The rate of OpenBLAS's DGEMM at order n on `threads` threads, the best
// of `runs` runs, in GFLOP/s: the machine's peak for these cores.
double dgemm_rate(int n, int threads, int runs);

// The configured thread count of OpenBLAS, set.
void set_blas_threads(int threads);

}  // namespace scalapack_bench

#endif  // VELMAR_BENCH_SCALAPACK_ONE_PROCESS_SCHUR_H
