// The reference host: a small host that implements every service of the
// module's host boundary, builds input arrays of any class and shape, loads
// the module shared library and calls gwFunction, and accounts for every
// block and array a call obtains.
//
// Errors raised with gwErrMsgIdAndTxt leave the module as a C++ exception
// that the host catches at the call boundary; everything the call obtained
// is released there. After a normal return any hxCalloc block still held,
// or any created array not handed over in a result slot, is reported.
//
// The library is the host of the tests, the benchmarks and the velmar
// command, and the Python package builds it into its extension: hosts with
// memory of their own lend it to a call as inputs (borrow_double) and take
// a result's data over without a copy (take_real_data).
#ifndef VELMAR_REFHOST_REFERENCE_HOST_H
#define VELMAR_REFHOST_REFERENCE_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/host_interface.h"

namespace refhost {

// Owns a host array built by the host (inputs) or handed over by a call
// (results).
struct ArrayDeleter {
    void operator()(hxArray* array) const;
};
using ArrayPtr = std::unique_ptr<hxArray, ArrayDeleter>;

// A real double array with the given column-major values (rows * cols of
// them, or none for zeros).
ArrayPtr make_real(std::int32_t rows, std::int32_t cols, const std::vector<double>& values = {});
// A complex double array in split storage.
ArrayPtr make_complex(std::int32_t rows, std::int32_t cols, const std::vector<double>& re,
                      const std::vector<double>& im);
// A double array with the complex flag set but no imaginary data.
ArrayPtr make_flagged_real(std::int32_t rows, std::int32_t cols,
                           const std::vector<double>& values);
// A 1x1 real double array.
ArrayPtr make_scalar(double value);
// An array of any class and dimension list; `bytes` is its real data
// (element size times element count bytes; shorter is zero-padded) and
// `imag_bytes`, when not empty, its imaginary data.
ArrayPtr make_array(hxClassID class_id, const std::vector<std::int32_t>& dimensions,
                    const std::vector<unsigned char>& bytes = {}, bool complex_flag = false,
                    const std::vector<unsigned char>& imag_bytes = {});
// A double array whose dimension list claims the given sizes but whose data
// is a single element: for checks that must refuse an array before reading
// its data.
ArrayPtr make_header_only(const std::vector<std::int32_t>& dimensions);

// A double array over data the caller owns: nothing is copied, and the
// array never frees the data, which must outlive it. `imag` null makes a
// real array; otherwise the array is complex in split storage. For hosts
// that hand their own memory to the module as an input (the module only
// reads inputs).
ArrayPtr borrow_double(const std::vector<std::int32_t>& dimensions, const double* real,
                       const double* imag = nullptr);

// Takes the real data out of an array the host built (an input or a call's
// result), so that a host can pass a result on without copying it: the
// block of max(1, element count) doubles now belongs to the caller, who
// releases it with std::free. The array's real_data becomes null; the array
// itself is still released by its owner. Null for a borrowed array, or when
// the data was taken already.
double* take_real_data(hxArray* array);

// The bytes of each element of a class (8 for double, 1 for logical, ...).
std::size_t element_size(hxClassID class_id);
// Element count of an array: the product of its dimensions.
std::int64_t element_count(const hxArray* array);

struct Warning {
    std::string identifier;
    std::string message;
};

struct Outcome {
    bool failed = false;           // the call raised an error
    std::string error_identifier;  // when failed
    std::string error_message;
    std::vector<Warning> warnings;       // in the order raised
    std::vector<ArrayPtr> results;       // the result slots after a normal return
    std::size_t held_blocks = 0;         // hxCalloc blocks still held after a normal return
    std::size_t held_bytes = 0;
    std::size_t unowned_arrays = 0;      // arrays created but not stored in a slot
    std::size_t peak_bytes = 0;          // peak of block bytes plus array data bytes
    std::size_t allocations = 0;         // hxCalloc calls
    std::size_t reservations = 0;        // hxReserveMemory calls
    std::size_t reserved_bytes = 0;      // the last reservation's bytes
    // The call held more than it had reserved (a fault of the module).
    bool beyond_reservation = false;
    bool leaked() const { return held_blocks != 0 || unowned_arrays != 0; }
};

// Called on the calling thread for every gwProgress of a call: the stage
// and the fraction of it done. It may end the call with raise() (to stop
// an interrupted call, say); otherwise it returns.
using ProgressHandler = std::function<void(std::int32_t stage, double fraction)>;

// Runs `body` as one host call: the services are live inside it, an error
// raised through gwErrMsgIdAndTxt ends it, and the accounting is reported.
// Arrays stored into `slots` (which the body fills) become the results.
Outcome invoke(const std::function<void(hxArray** slots)>& body, int slot_count = 3,
               const ProgressHandler& progress = {});

using EntryPoint = void (*)(int, hxArray*[], int, const hxArray*[]);

// Calls an entry point with result_count results requested and the inputs.
Outcome call(EntryPoint entry, int result_count, const std::vector<const hxArray*>& inputs,
             const ProgressHandler& progress = {});

// Ends the current call with an error, as gwErrMsgIdAndTxt does; for
// progress handlers.
[[noreturn]] void raise(const char* identifier, const char* message);

// A loaded module shared library.
class Module {
public:
    // Loads the library with dlopen and finds gwFunction with dlsym; throws
    // std::runtime_error with the loader's message when either fails.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    EntryPoint entry() const { return entry_; }
    Outcome call(int result_count, const std::vector<const hxArray*>& inputs,
                 const ProgressHandler& progress = {}) const {
        return refhost::call(entry_, result_count, inputs, progress);
    }

private:
    void* handle_ = nullptr;
    EntryPoint entry_ = nullptr;
};

// Limits the bytes one call may hold at once (blocks plus array data); an
// allocation beyond it raises "velmar:OutOfMemory". 0 removes the limit.
void set_allocation_limit(std::size_t bytes);

// hxReserveMemory compares a call's reservation with what the system can
// give (host_support/system_memory.h) and refuses what does not fit with
// "velmar:OutOfMemory" and a message giving both figures. Off, every
// reservation is only recorded. On by default.
void set_reservation_check(bool on);

// Where hxReserveMemory takes the BLAS's thread count that the memory
// check keeps headroom for (host_support::headroom_threads): by default
// OpenBLAS's current count. A host that builds the module into itself (the
// Python extension) passes velmar::blas_threads_as_configured, which also
// inside another thread's real automatic call gives the configured count;
// the module loaded as libvelmar.so keeps that count to itself. Null
// restores the default.
void set_blas_thread_count(int (*count)());

// The identifier and message of the host's own allocation failure.
extern const char kOutOfMemoryId[];
extern const char kOutOfMemoryMessage[];

}  // namespace refhost

#endif  // VELMAR_REFHOST_REFERENCE_HOST_H
