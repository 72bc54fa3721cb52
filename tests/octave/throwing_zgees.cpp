// Preloaded into an Octave session by the worker-failure test: a zgees_
// that throws a C++ exception of no kind the Octave adapter knows, as a
// fault in the numerical work would. The arguments are never read.
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) void zgees_() {
    throw std::runtime_error("zgees_ failed (planted by the test)");
}
