// The matrices of the benchmark suite, made once per case and shared by the
// module's benchmark and the bare library's, so both work on the same data.
#ifndef VELMAR_BENCH_BENCH_CASES_H
#define VELMAR_BENCH_BENCH_CASES_H

#include <complex>
#include <cstddef>
#include <vector>

#include "refhost/reference_host.h"

namespace bench {

using cplx = std::complex<double>;

// A dense real matrix, entries uniform in [-1, 1].
struct RealCase {
    int n = 0;
    std::vector<double> a;  // column-major, leading dimension n
    refhost::ArrayPtr host;  // the same matrix as a host array
};

// A matrix for the prescribed mode with its block orders (first block
// first). Real: upper quasi-triangular in Schur canonical form, with 2x2
// diagonal blocks inside every block; complex: upper triangular. Block k's
// eigenvalues lie near 3k.
struct PrescribedCase {
    int n = 0;
    bool is_complex = false;
    std::vector<int> sizes;
    std::vector<double> a;   // real: n*n doubles; complex: interleaved, 2*n*n doubles
    refhost::ArrayPtr host;  // split storage for complex data
    refhost::ArrayPtr list;  // the block orders as a column of doubles
};

const RealCase& dense_case(int n);

// A graded matrix: entry (i, j) of dense_case(n) scaled by
// 2^(-g*i) * 2^(-g*j), g = tenths / 10 (rows and columns from 0), whose
// eigenvalues range over about 0.6*n*g binary orders.
const RealCase& graded_case(int n, int tenths);

// A dense complex matrix, both parts uniform in [-1, 1].
struct ComplexCase {
    int n = 0;
    std::vector<cplx> a;     // column-major, leading dimension n
    refhost::ArrayPtr host;  // the same matrix as a host array (split storage)
};
const ComplexCase& complex_dense_case(int n);

// The real Schur form of dense_case(n) and its Schur vectors, by dgees with
// the automatic mode's workspace: what the automatic mode splits.
struct SchurCase {
    int n = 0;
    std::vector<double> s, q;  // column-major, leading dimension n
};
const SchurCase& schur_case(int n);

// The complex Schur form of complex_dense_case(n) and its Schur vectors, by
// zgees with the automatic mode's workspace: what the complex split splits.
struct ComplexSchurCase {
    int n = 0;
    std::vector<cplx> s, q;  // column-major, leading dimension n
};
const ComplexSchurCase& complex_schur_case(int n);
// `blocks` equal blocks (the first takes the remainder).
const PrescribedCase& prescribed_case(int n, int blocks, bool is_complex);

// An upper triangular m x m matrix (real, or complex in interleaved
// storage) with its diagonal near `centre`, for the Sylvester crossover.
std::vector<double> triangular(int m, double centre, bool is_complex);

// The workspace size of the automatic mode: max(33n, m(m+2)), m = min(n+6, 50)
// (doubles for dgees, complex elements for zgees).
int automatic_lwork(int n);

}  // namespace bench

#endif  // VELMAR_BENCH_BENCH_CASES_H
