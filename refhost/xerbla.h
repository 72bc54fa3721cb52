// The reference host's handler for argument errors of the numeric libraries.
//
// A LAPACK or BLAS routine that refuses one of its arguments calls XERBLA.
// Depending on the library build the stock handler prints a line and lets
// the routine return, or stops the whole process. The reference host
// replaces it (refhost/xerbla.cpp defines xerbla_, which takes precedence
// over OpenBLAS's weak definition) with one that raises a host error, so
// such an event ends the current call and nothing else: the host releases
// what the call obtained, as for any other error.
#ifndef VELMAR_REFHOST_XERBLA_H
#define VELMAR_REFHOST_XERBLA_H

#include <string>

namespace refhost {

// The identifier and message of the host error raised by the handler.
extern const char kLibraryArgumentId[];
extern const char kLibraryArgumentMessage[];

// The routine and argument position of the last argument error reported on
// this thread (an empty name and 0 when there was none). The host error's
// message is fixed; this keeps the detail for diagnosis.
struct LibraryArgumentError {
    std::string routine;
    int parameter = 0;
};
LibraryArgumentError last_library_argument_error();

}  // namespace refhost

#endif  // VELMAR_REFHOST_XERBLA_H
