/*
 * Runs a module against its C host interface and turns whatever the module leaves behind into an
 * Outcome. invoke keeps a CallContext on its stack and points the thread-local current_call at it;
 * the extern "C" services at the end find their books through that pointer. A HostError thrown in
 * a service or a progress handler unwinds through the module to invoke, which reports it as a
 * failed outcome. After a normal return, invoke moves the arrays in the slots into the results and
 * frees the rest. Input arrays belong to an ArrayPtr and to no call. The settings are process-wide
 * and unsynchronised, so set them before calls run on other threads.
 */
#include "refhost/reference_host.h"

#include "host_support/system_memory.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace refhost {

const char kOutOfMemoryId[] = "velmar:OutOfMemory";
const char kOutOfMemoryMessage[] = "Out of memory.";

namespace {

// What gwErrMsgIdAndTxt throws; caught only at the call boundary. It is not
// derived from std::exception so that nothing on the way mistakes it for a
// library failure.
struct HostError {
    // Owned copies: the text passed in may sit in a buffer that unwinding destroys before invoke
    // reads it.
    std::string identifier;
    std::string message;
};

struct FreeBlock {
    void operator()(double* block) const { std::free(block); }
};
// A zero-filled block of doubles from std::calloc, so that a host can hand
// it on (take_real_data) to owners that release it with std::free. Large
// blocks come straight from the kernel as untouched zero pages, so a result
// array costs no pass over its memory before the module writes it.
using DataBlock = std::unique_ptr<double[], FreeBlock>;

// Storage behind every hxArray the host builds. Data is kept in doubles so
// that it is aligned for any class; there is always at least one element,
// so an empty array still has non-null data pointers. A borrowed array
// (borrow_double) owns no data: its pointers are the caller's.
struct HostArray {
    // Its pointers lead into the members below and host_data points back at this object, so a
    // HostArray must stay where it was allocated.
    hxArray header{};
    std::vector<std::int32_t> dimensions;
    DataBlock real;
    DataBlock imag;
    std::size_t doubles = 0;  // the length of each data block
};

HostArray* storage_of(const hxArray* array) { return static_cast<HostArray*>(array->host_data); }

// The blocks and arrays are raw pointers that no destructor frees, so each way out of invoke has
// to run release_everything.
struct CallContext {
    std::unordered_map<void*, std::size_t> blocks;  // hxCalloc block -> bytes
    std::vector<HostArray*> arrays;                 // created during the call
    std::vector<Warning> warnings;
    // Requested bytes of blocks and arrays together. hxFree lowers it; a created array stays
    // booked until the call ends.
    std::size_t current_bytes = 0;
    std::size_t peak_bytes = 0;
    std::size_t allocations = 0;
    std::size_t reservations = 0;
    // The latest request, not a sum over reservations.
    std::size_t reserved_bytes = 0;
    // Stays true once set, even if blocks are freed afterwards.
    bool beyond_reservation = false;
    const ProgressHandler* progress = nullptr;
};

thread_local CallContext* current_call = nullptr;
// 0 means no limit. Otherwise it caps what a single call holds at one time, not the total over
// concurrent calls.
std::size_t allocation_limit = 0;
bool reservation_check = true;
int (*blas_thread_count)() = nullptr;

[[noreturn]] void out_of_memory() { throw HostError{kOutOfMemoryId, kOutOfMemoryMessage}; }

// count * size, or SIZE_MAX when the product does not fit a size_t: no
// block of that size can be obtained, and every caller refuses it as such
// instead of booking or allocating the few bytes a wrapped product gives.
std::size_t byte_count(std::size_t count, std::size_t size) {
    // Dividing detects the overflow without causing it. With a 64-bit size_t, count 2^61 and size
    // 8 give max / 8 = 2^61 - 1, which is below count, so the result is SIZE_MAX and not the
    // wrapped product 0.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        return std::numeric_limits<std::size_t>::max();
    }
    return count * size;
}
constexpr std::size_t kUnobtainable = std::numeric_limits<std::size_t>::max();

// Books `bytes` against the current call, refusing what the limit forbids.
void book(CallContext& call, std::size_t bytes) {
    // Tested in two steps so that nothing wraps. With a limit of 100 and 70 held, 40 is refused
    // because 70 > 100 - 40, while 30 passes. A request above the whole limit is refused first,
    // which keeps the subtraction from going below zero.
    if (allocation_limit != 0 &&
        (bytes > allocation_limit || call.current_bytes > allocation_limit - bytes)) {
        out_of_memory();
    }
    call.current_bytes += bytes;
    if (call.current_bytes > call.peak_bytes) call.peak_bytes = call.current_bytes;
    // Bytes obtained before the reservation count as well, since the whole of current_bytes is
    // compared.
    if (call.reservations != 0 && call.current_bytes > call.reserved_bytes) {
        call.beyond_reservation = true;
    }
}

// The product of dimensions[first ...], saturated at INT64_MAX so that a
// long list of large dimensions cannot overflow; dimensions are checked
// non-negative first.
std::int64_t saturated_product(const std::vector<std::int32_t>& dimensions, std::size_t first) {
    std::int64_t product = 1;
    for (std::size_t d = first; d < dimensions.size(); ++d) {
        const std::int64_t factor = dimensions[d];
        // Zero wins even after saturation, and leaving here keeps the division below from dividing
        // by zero.
        if (factor == 0) return 0;
        product = product > std::numeric_limits<std::int64_t>::max() / factor
                      ? std::numeric_limits<std::int64_t>::max()
                      : product * factor;
    }
    return product;
}

// What every array the host builds must have: at least two dimensions,
// none negative, and a column count (the product after the first) that
// fits 32 bits. With these the element count is below 2^62.
void check_dimensions(std::vector<std::int32_t>& dimensions) {
    // Pads with ones: {5} becomes {5, 1}, and an empty list becomes {1, 1}, a single element.
    if (dimensions.size() < 2) dimensions.resize(2, 1);
    for (std::int32_t d : dimensions) {
        if (d < 0) throw std::invalid_argument("negative array dimension");
    }
    // {3, 70000, 70000} is refused for its 4.9e9 columns although each dimension fits. The 32-bit
    // cast in hxGetN relies on this bound.
    if (saturated_product(dimensions, 1) > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("column count beyond 32 bits");
    }
}

// Builds an array's storage; `doubles` elements of data (at least one).
HostArray* new_array(hxClassID class_id, std::vector<std::int32_t> dimensions,
                     std::size_t doubles, bool with_imag, bool complex_flag) {
    // `doubles` is the caller's figure and is not compared with the dimensions, which lets
    // make_header_only describe a huge array over one element.
    check_dimensions(dimensions);
    // Held here until the end, so a failed calloc below also frees what was built before it.
    std::unique_ptr<HostArray> array(new HostArray);
    array->dimensions = std::move(dimensions);
    array->doubles = doubles == 0 ? 1 : doubles;
    array->real.reset(static_cast<double*>(std::calloc(array->doubles, sizeof(double))));
    if (!array->real) throw std::bad_alloc();
    if (with_imag) {
        array->imag.reset(static_cast<double*>(std::calloc(array->doubles, sizeof(double))));
        if (!array->imag) throw std::bad_alloc();
    }
    hxArray& h = array->header;
    h.class_id = class_id;
    h.number_of_dimensions = static_cast<std::int32_t>(array->dimensions.size());
    // Taken after the move above, so that it points into the vector the array keeps.
    h.dimensions = array->dimensions.data();
    // Independent of the imaginary data: make_flagged_real ends up with the flag set and imag_data
    // null.
    h.complex_flag = complex_flag;
    h.real_data = array->real.get();
    h.imag_data = with_imag ? array->imag.get() : nullptr;
    h.host_data = array.get();
    // The caller owns the array now: the make_ functions wrap its header in an ArrayPtr, and
    // hxCreateDoubleMatrix_730 lists it in the call.
    return array.release();
}

// Surplus bytes are dropped, and a short list leaves the rest of the block at the zeros from
// calloc.
void copy_bytes(const DataBlock& into, std::size_t doubles, const std::vector<unsigned char>& bytes) {
    const std::size_t room = doubles * sizeof(double);
    if (bytes.empty()) return;
    std::memcpy(into.get(), bytes.data(), bytes.size() < room ? bytes.size() : room);
}

void copy_values(const DataBlock& into, std::size_t doubles, const std::vector<double>& values) {
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), doubles)),
              into.get());
}

// Anything meant to outlive the call, such as a returned result, must be off these lists first.
void release_everything(CallContext& call) {
    for (auto& block : call.blocks) std::free(block.first);
    call.blocks.clear();
    for (HostArray* array : call.arrays) delete array;
    call.arrays.clear();
}

}  // namespace

// Deletes the whole HostArray, data and dimensions included. For a borrowed array the owned blocks
// are null, so the caller's data is left alone.
void ArrayDeleter::operator()(hxArray* array) const { delete storage_of(array); }

std::size_t element_size(hxClassID class_id) {
    switch (class_id) {
        case hxDOUBLE_CLASS:
        case hxINT64_CLASS:
        case hxUINT64_CLASS:
            return 8;
        case hxSINGLE_CLASS:
        case hxINT32_CLASS:
        case hxUINT32_CLASS:
            return 4;
        case hxINT16_CLASS:
        case hxUINT16_CLASS:
        case hxCHAR_CLASS:
            return 2;
        case hxINT8_CLASS:
        case hxUINT8_CLASS:
        case hxLOGICAL_CLASS:
            return 1;
        default:
            return 8;  // cells, structs, handles: one pointer-sized slot each
    }
}

std::int64_t element_count(const hxArray* array) {
    std::int64_t count = 1;
    for (std::int32_t d = 0; d < array->number_of_dimensions; ++d) count *= array->dimensions[d];
    return count;
}

ArrayPtr make_array(hxClassID class_id, const std::vector<std::int32_t>& dimensions,
                    const std::vector<unsigned char>& bytes, bool complex_flag,
                    const std::vector<unsigned char>& imag_bytes) {
    // Checked on a copy before the product is taken, because saturated_product expects
    // non-negative factors.
    std::vector<std::int32_t> checked = dimensions;
    check_dimensions(checked);
    const std::size_t bytes_needed =
        byte_count(static_cast<std::size_t>(saturated_product(checked, 0)), element_size(class_id));
    // These arrays are made outside a call's books, so the failure leaves as std::bad_alloc and
    // not as a HostError.
    if (bytes_needed == kUnobtainable) throw std::bad_alloc();
    // Rounds up to whole doubles: five 2-byte elements need 10 bytes, so 10 / 8 + 1 = 2. Adding 7
    // before dividing could overflow; this form cannot.
    const std::size_t doubles = bytes_needed / sizeof(double) + (bytes_needed % sizeof(double) != 0);
    HostArray* array =
        new_array(class_id, checked, doubles, !imag_bytes.empty(), complex_flag);
    copy_bytes(array->real, array->doubles, bytes);
    if (!imag_bytes.empty()) copy_bytes(array->imag, array->doubles, imag_bytes);
    return ArrayPtr(&array->header);
}

ArrayPtr make_real(std::int32_t rows, std::int32_t cols, const std::vector<double>& values) {
    // A negative size wraps in this product, but new_array checks the dimensions and throws before
    // it uses the count.
    HostArray* array = new_array(hxDOUBLE_CLASS, {rows, cols},
                                 static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols),
                                 false, false);
    copy_values(array->real, array->doubles, values);
    return ArrayPtr(&array->header);
}

ArrayPtr make_complex(std::int32_t rows, std::int32_t cols, const std::vector<double>& re,
                      const std::vector<double>& im) {
    HostArray* array = new_array(hxDOUBLE_CLASS, {rows, cols},
                                 static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols),
                                 true, true);
    copy_values(array->real, array->doubles, re);
    copy_values(array->imag, array->doubles, im);
    return ArrayPtr(&array->header);
}

ArrayPtr make_flagged_real(std::int32_t rows, std::int32_t cols,
                           const std::vector<double>& values) {
    ArrayPtr array = make_real(rows, cols, values);
    array->complex_flag = true;
    return array;
}

ArrayPtr make_scalar(double value) { return make_real(1, 1, {value}); }

// {2, 2147483647} costs one double of data. Use it only where the size is refused before the data
// is read, since a read past the first element leaves the block.
ArrayPtr make_header_only(const std::vector<std::int32_t>& dimensions) {
    HostArray* array = new_array(hxDOUBLE_CLASS, dimensions, 1, false, false);
    return ArrayPtr(&array->header);
}

// The dimensions skip check_dimensions, so the caller vouches that they are non-negative and match
// the data, and must keep that data alive as long as the array.
ArrayPtr borrow_double(const std::vector<std::int32_t>& dimensions, const double* real,
                       const double* imag) {
    std::unique_ptr<HostArray> array(new HostArray);
    array->dimensions = dimensions;
    if (array->dimensions.size() < 2) array->dimensions.resize(2, 1);
    hxArray& h = array->header;
    h.class_id = hxDOUBLE_CLASS;
    h.number_of_dimensions = static_cast<std::int32_t>(array->dimensions.size());
    h.dimensions = array->dimensions.data();
    h.complex_flag = imag != nullptr;
    // The module only reads its inputs, so handing it const data is safe.
    h.real_data = const_cast<double*>(real);
    h.imag_data = const_cast<double*>(imag);
    h.host_data = array.get();
    return ArrayPtr(&array.release()->header);
}

double* take_real_data(hxArray* array) {
    HostArray* storage = storage_of(array);
    // Null for a borrowed array, whose data is not ours to give away, and for a second take.
    if (!storage->real) return nullptr;
    // The array no longer owns the block, so the header must not lead to it.
    array->real_data = nullptr;
    return storage->real.release();
}

void set_allocation_limit(std::size_t bytes) { allocation_limit = bytes; }

// With the check off, reservations are still recorded, but none is refused.
void set_reservation_check(bool on) { reservation_check = on; }

void set_blas_thread_count(int (*count)()) { blas_thread_count = count; }

void raise(const char* identifier, const char* message) {
    throw HostError{identifier, message};
}

Outcome invoke(const std::function<void(hxArray** slots)>& body, int slot_count,
               const ProgressHandler& progress) {
    CallContext call;
    // An empty handler counts as none, so gwProgress skips it instead of calling an empty
    // std::function.
    if (progress) call.progress = &progress;
    // Put back on both the normal and the throwing way out, so that a call made inside another
    // call returns to the outer one's books.
    CallContext* const outer = current_call;
    current_call = &call;
    // One slot exists even when no results are asked for, so a module that writes its first output
    // anyway stays in bounds.
    std::vector<hxArray*> slots(static_cast<std::size_t>(slot_count < 1 ? 1 : slot_count),
                                nullptr);
    Outcome outcome;
    try {
        body(slots.data());
    } catch (const HostError& error) {
        outcome.failed = true;
        outcome.error_identifier = error.identifier;
        outcome.error_message = error.message;
    } catch (...) {
        // Not an answer from the module: the exception goes on to the caller after the cleanup,
        // and the outcome is lost.
        current_call = outer;
        release_everything(call);
        throw;
    }
    current_call = outer;
    outcome.warnings = std::move(call.warnings);
    outcome.peak_bytes = call.peak_bytes;
    outcome.allocations = call.allocations;
    outcome.reservations = call.reservations;
    outcome.reserved_bytes = call.reserved_bytes;
    outcome.beyond_reservation = call.beyond_reservation;

    if (outcome.failed) {
        // The host abandons the call: everything it obtained goes back.
        release_everything(call);
        return outcome;
    }
    // A slot gives a result only if its array is still on the call's list. An input placed in a
    // slot, or an array that an earlier slot already claimed, yields null, so nothing gets two
    // owners.
    for (hxArray* slot : slots) {
        ArrayPtr taken;
        if (slot != nullptr) {
            for (auto it = call.arrays.begin(); it != call.arrays.end(); ++it) {
                if (&(*it)->header == slot) {
                    // Off the list before the ArrayPtr takes it, or release_everything would
                    // delete it too. The erase invalidates `it`, hence the break.
                    call.arrays.erase(it);
                    taken.reset(slot);
                    break;
                }
            }
        }
        // Pushed for empty slots as well, so that results[i] matches slot i.
        outcome.results.push_back(std::move(taken));
    }
    // Counted before the release, to show what the module created without returning or obtained
    // without freeing.
    outcome.unowned_arrays = call.arrays.size();
    outcome.held_blocks = call.blocks.size();
    for (auto& block : call.blocks) outcome.held_bytes += block.second;
    release_everything(call);
    return outcome;
}

Outcome call(EntryPoint entry, int result_count, const std::vector<const hxArray*>& inputs,
             const ProgressHandler& progress) {
    // The input list lives in a block of exactly its length, so a read past
    // it is caught by the memory checkers.
    std::unique_ptr<const hxArray*[]> input_list;
    if (!inputs.empty()) {
        input_list.reset(new const hxArray*[inputs.size()]);
        std::copy(inputs.begin(), inputs.end(), input_list.get());
    }
    const int input_count = static_cast<int>(inputs.size());
    return invoke(
        [&](hxArray** slots) { entry(result_count, slots, input_count, input_list.get()); },
        result_count, progress);
}

Module::Module(const std::string& path) {
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    entry_ = reinterpret_cast<EntryPoint>(dlsym(handle_, "gwFunction"));
    if (entry_ == nullptr) {
        // Copied first, because dlclose may invalidate the text from dlerror. The handle is closed
        // by hand, since a constructor that throws never reaches its destructor.
        const std::string message = dlerror();
        dlclose(handle_);
        throw std::runtime_error(message);
    }
}

Module::~Module() {
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace refhost

// ---- The host services -----------------------------------------------------

using refhost::CallContext;
using refhost::current_call;

extern "C" {

void gwErrMsgIdAndTxt(const char* identifier, const char* message) {
    // With no invoke to catch a throw, and no way to return to code that has reported an error,
    // the process ends.
    if (current_call == nullptr) {
        std::fprintf(stderr, "%s: %s (raised outside a host call)\n", identifier, message);
        std::abort();
    }
    throw refhost::HostError{identifier, message};
}

void gwWarnMsgIdAndTxt(const char* identifier, const char* message) {
    if (current_call == nullptr) {
        std::fprintf(stderr, "warning: %s: %s\n", identifier, message);
        return;
    }
    current_call->warnings.push_back({identifier, message});
}

void* hxCalloc(std::size_t count, std::size_t size) {
    CallContext* call = current_call;
    if (call == nullptr) {
        std::fprintf(stderr, "hxCalloc outside a host call\n");
        std::abort();
    }
    const std::size_t bytes = refhost::byte_count(count, size);
    if (bytes == refhost::kUnobtainable) refhost::out_of_memory();
    // Booked first, so a request over the limit never reaches calloc.
    refhost::book(*call, bytes);
    // A zero-byte request still gets a distinct block, never a null pointer.
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) {
        // Takes the booking back, but peak_bytes and beyond_reservation keep the trace of the
        // attempt.
        call->current_bytes -= bytes;
        refhost::out_of_memory();
    }
    // Recorded with the requested size, so a zero-byte block weighs nothing here or in hxFree.
    call->blocks.emplace(block, bytes);
    ++call->allocations;
    return block;
}

void hxFree(void* block) {
    if (block == nullptr) return;
    CallContext* call = current_call;
    // Outside a call there are no books to check and the block is simply freed. Inside one, an
    // unlisted pointer (freed twice, or from elsewhere) stops the process before it reaches
    // std::free.
    if (call != nullptr) {
        auto it = call->blocks.find(block);
        if (it == call->blocks.end()) {
            std::fprintf(stderr, "hxFree of a block the call does not hold\n");
            std::abort();
        }
        call->current_bytes -= it->second;
        call->blocks.erase(it);
    }
    std::free(block);
}

hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols, int complexity) {
    CallContext* call = current_call;
    if (call == nullptr) {
        std::fprintf(stderr, "hxCreateDoubleMatrix_730 outside a host call\n");
        std::abort();
    }
    // Answered as a HostError here; the std::invalid_argument from new_array would leave invoke as
    // an exception instead of a failed outcome.
    if (rows < 0 || cols < 0) refhost::out_of_memory();
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const bool is_complex = complexity != 0;
    // Both planes count: a complex 1000 by 1000 array books 16,000,000 bytes.
    const std::size_t bytes = refhost::byte_count(count, (is_complex ? 2 : 1) * sizeof(double));
    if (bytes == refhost::kUnobtainable) refhost::out_of_memory();
    refhost::book(*call, bytes);
    refhost::HostArray* array;
    try {
        array = refhost::new_array(hxDOUBLE_CLASS, {rows, cols}, count, is_complex, is_complex);
    } catch (const std::bad_alloc&) {
        call->current_bytes -= bytes;
        refhost::out_of_memory();
    }
    // Listed so that invoke can match the header's address against the slots, or delete the array
    // if it is not returned.
    call->arrays.push_back(array);
    return &array->header;
}

// A {2, 3, 4} array has 3 * 4 = 12 columns.
std::int32_t hxGetN(const hxArray* array) {
    std::int64_t columns = 1;
    for (std::int32_t d = 1; d < array->number_of_dimensions; ++d) columns *= array->dimensions[d];
    return static_cast<std::int32_t>(columns);
}

bool hxIsEmpty(const hxArray* array) { return refhost::element_count(array) == 0; }

double hxGetScalar(const hxArray* array) {
    // Returns before the data is read, so an empty borrowed array may have a null pointer.
    if (refhost::element_count(array) == 0) return 0.0;
    const void* data = array->real_data;
    switch (array->class_id) {
        case hxDOUBLE_CLASS: return *static_cast<const double*>(data);
        case hxSINGLE_CLASS: return *static_cast<const float*>(data);
        case hxINT8_CLASS: return *static_cast<const std::int8_t*>(data);
        case hxUINT8_CLASS: return *static_cast<const std::uint8_t*>(data);
        case hxLOGICAL_CLASS: return *static_cast<const std::uint8_t*>(data) != 0 ? 1.0 : 0.0;
        case hxINT16_CLASS: return *static_cast<const std::int16_t*>(data);
        case hxUINT16_CLASS:
        case hxCHAR_CLASS: return *static_cast<const std::uint16_t*>(data);
        case hxINT32_CLASS: return *static_cast<const std::int32_t*>(data);
        case hxUINT32_CLASS: return *static_cast<const std::uint32_t*>(data);
        // Integers beyond 2^53 may be rounded by the conversion to double.
        case hxINT64_CLASS: return static_cast<double>(*static_cast<const std::int64_t*>(data));
        case hxUINT64_CLASS: return static_cast<double>(*static_cast<const std::uint64_t*>(data));
        default: return 0.0;
    }
}

double hxGetEps(void) { return DBL_EPSILON; }

void hxReserveMemory(std::size_t bytes) {
    CallContext* call = current_call;
    if (call == nullptr) {
        std::fprintf(stderr, "hxReserveMemory outside a host call\n");
        std::abort();
    }
    // Recorded before the check, so a refused reservation also shows in the outcome.
    ++call->reservations;
    call->reserved_bytes = bytes;
    if (!refhost::reservation_check) return;
    const int configured = refhost::blas_thread_count != nullptr ? refhost::blas_thread_count() : 0;
    // Nothing is set aside here: an empty text lets the call go on, and any other becomes the
    // message of the out-of-memory error.
    const std::string refusal =
        host_support::reservation_refusal(bytes, host_support::headroom_threads(configured));
    if (!refusal.empty()) throw refhost::HostError{refhost::kOutOfMemoryId, refusal};
}

void gwProgress(std::int32_t stage, double fraction) {
    CallContext* call = current_call;
    // Runs on the module's own thread, inside the call. The handler may throw through
    // refhost::raise, and the module then goes no further; without a handler the report is
    // dropped.
    if (call != nullptr && call->progress != nullptr) (*call->progress)(stage, fraction);
}

}  // extern "C"
