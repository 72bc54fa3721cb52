#include "refhost/xerbla.h"

#include <cstddef>

#include "gateway/host_interface.h"

namespace refhost {

const char kLibraryArgumentId[] = "velmar:InvalidLibraryArgument";
const char kLibraryArgumentMessage[] =
    "A numeric library routine was called with an invalid argument.";

namespace {
thread_local LibraryArgumentError last_error;
}  // namespace

LibraryArgumentError last_library_argument_error() { return last_error; }

}  // namespace refhost

// XERBLA as the Fortran libraries call it: the routine name (blank padded,
// its length passed after the other arguments) and the position of the
// refused argument. Called by the C-coded OpenBLAS routines with the same
// convention. The host error leaves through the library's frames as the
// host's own unwinding, exactly as it leaves the module's frames.
extern "C" __attribute__((visibility("default"))) void xerbla_(const char* routine,
                                                               const int* parameter,
                                                               std::size_t routine_length) {
    std::size_t length = routine != nullptr ? routine_length : 0;
    while (length > 0 && (routine[length - 1] == ' ' || routine[length - 1] == '\0')) --length;
    refhost::last_error.routine.assign(routine != nullptr ? routine : "", length);
    refhost::last_error.parameter = parameter != nullptr ? *parameter : 0;
    gwErrMsgIdAndTxt(refhost::kLibraryArgumentId, refhost::kLibraryArgumentMessage);
}
