// LAPACK and the BLAS for the command's own figures. The command is a host:
// it takes them through their own C headers, not through the module's
// boundary, with std::complex as their complex types.
#ifndef VELMAR_CLI_LAPACK_HEADERS_H
#define VELMAR_CLI_LAPACK_HEADERS_H

#include <complex>

#ifndef lapack_complex_float
#define lapack_complex_float std::complex<float>
#endif
#ifndef lapack_complex_double
#define lapack_complex_double std::complex<double>
#endif
#include <cblas.h>
#include <lapack.h>

#endif  // VELMAR_CLI_LAPACK_HEADERS_H
