// The velmar module as a GNU Octave MEX file.
//
// This file is the host side of the module's boundary on Octave's MEX
// interface (split complex storage, Octave's default): every host service
// the module calls is provided here on top of mx*/mex* functions, and
// mexFunction wraps Octave's arrays as hxArray values and hands over to
// gwFunction.
//
// Everything allocated per call (the hxArray wrappers, the slot array, the
// module's own blocks) comes from mxCalloc, and every result array from
// mxCreateDoubleMatrix. Octave releases both when an error raised with
// mexErrMsgIdAndTxt unwinds the call, and frees at the end of a call any
// mxCalloc block still held, so neither a normal return nor an error leaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <string>

#include "gateway/host_interface.h"
#include "mex.h"
#include "refhost/system_memory.h"

namespace {

// Octave's mx allocators (mxCalloc, mxCreateDoubleMatrix, and the copy
// Octave makes when a value must be converted to split storage) raise an
// error of their own, with no identifier, when the C library cannot supply
// a block; so does the copy Octave makes of each result after mexFunction
// returns ("Octave:bad-alloc"). Before each such request the adapter asks
// the C library for the same blocks, all held at once, and hands them back
// at once: if that trial fails, the call ends with velmar:OutOfMemory
// instead; if it succeeds, the request that follows finds the same memory.
[[noreturn]] void out_of_memory() { gwErrMsgIdAndTxt("velmar:OutOfMemory", "Out of memory."); }

constexpr int kMaxTrialBlocks = 3;

void require_obtainable(const std::size_t* blocks, int count) {
    void* held[kMaxTrialBlocks] = {};
    bool ok = true;
    for (int k = 0; k < count && ok; ++k) {
        if (blocks[k] == 0) continue;
        // No object may be larger than PTRDIFF_MAX bytes (a byte count that
        // did not fit is SIZE_MAX): such a request cannot be met.
        if (blocks[k] > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
            ok = false;
            break;
        }
        held[k] = std::malloc(blocks[k]);
        ok = held[k] != nullptr;
    }
    for (int k = 0; k < count; ++k) std::free(held[k]);
    if (!ok) out_of_memory();
}

void require_obtainable(std::size_t first, std::size_t second) {
    const std::size_t blocks[] = {first, second};
    require_obtainable(blocks, 2);
}

// count * size bytes, or SIZE_MAX when the product does not fit.
std::size_t byte_count(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        return std::numeric_limits<std::size_t>::max();
    }
    return count * size;
}

// An hxArray header and its dimension list in one mxCalloc block.
struct Wrapper {
    hxArray header;
    // The dimension list follows the header in the same block.
};

std::int32_t* dimensions_of(Wrapper* w) {
    return reinterpret_cast<std::int32_t*>(reinterpret_cast<unsigned char*>(w) + sizeof(Wrapper));
}

hxClassID class_of(mxClassID id) {
    switch (id) {
        case mxCELL_CLASS: return hxCELL_CLASS;
        case mxSTRUCT_CLASS: return hxSTRUCT_CLASS;
        case mxLOGICAL_CLASS: return hxLOGICAL_CLASS;
        case mxCHAR_CLASS: return hxCHAR_CLASS;
        case mxDOUBLE_CLASS: return hxDOUBLE_CLASS;
        case mxSINGLE_CLASS: return hxSINGLE_CLASS;
        case mxINT8_CLASS: return hxINT8_CLASS;
        case mxUINT8_CLASS: return hxUINT8_CLASS;
        case mxINT16_CLASS: return hxINT16_CLASS;
        case mxUINT16_CLASS: return hxUINT16_CLASS;
        case mxINT32_CLASS: return hxINT32_CLASS;
        case mxUINT32_CLASS: return hxUINT32_CLASS;
        case mxINT64_CLASS: return hxINT64_CLASS;
        case mxUINT64_CLASS: return hxUINT64_CLASS;
        case mxFUNCTION_CLASS: return hxFUNCTION_CLASS;
        default: return hxUNKNOWN_CLASS;  // classdef and old-style objects, and the rest
    }
}

// The bytes of one element in the MEX interface's storage of a class with
// numeric storage (logical, char, double, single, the integers); 0 for the
// classes without it: cell, struct, function handle and objects. Octave
// cannot hand out data for the last two at all (asking aborts the
// process), and the module never reads the data of cells or structs.
std::size_t element_bytes(hxClassID id) {
    switch (id) {
        case hxLOGICAL_CLASS:
        case hxINT8_CLASS:
        case hxUINT8_CLASS: return 1;
        case hxCHAR_CLASS:
        case hxINT16_CLASS:
        case hxUINT16_CLASS: return 2;
        case hxSINGLE_CLASS:
        case hxINT32_CLASS:
        case hxUINT32_CLASS: return 4;
        case hxDOUBLE_CLASS:
        case hxINT64_CLASS:
        case hxUINT64_CLASS: return 8;
        default: return 0;
    }
}

Wrapper* new_wrapper(std::int32_t dimension_count) {
    const std::size_t bytes =
        sizeof(Wrapper) + sizeof(std::int32_t) * static_cast<std::size_t>(dimension_count);
    require_obtainable(bytes, 0);
    auto* w = static_cast<Wrapper*>(mxCalloc(1, bytes));
    if (w == nullptr) out_of_memory();
    w->header.number_of_dimensions = dimension_count;
    w->header.dimensions = dimensions_of(w);
    return w;
}

// Describes an Octave value to the module: its class, dimensions, complex
// flag and, for a class with numeric storage, its data.
//
// The order of the questions matters to Octave. Class, element count,
// complex and sparse flags read nothing that Octave might convert. The data
// come next: for a complex value (Octave keeps interleaved storage), a
// range, a diagonal or permutation matrix, or a char array, Octave converts
// the value at that point into an array of the MEX interface's layout. The
// dimension list is asked last, of the converted array: Octave 7 loses a
// dimension list it cached on the value before the conversion (about 80
// bytes per call).
//
// The module's dimension list and counts are 32-bit: an array with more
// elements or a longer dimension than that holds is described as of
// unknown class, 0 x 0, with no data, so that the module refuses it (or, as
// a bound, ignores it) without reading it. A sparse array keeps only its
// nonzero entries and is described the same way.
const hxArray* wrap_input(const mxArray* array) {
    constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
    const hxClassID class_id = class_of(mxGetClassID(array));
    const std::size_t element_count = mxGetNumberOfElements(array);
    const bool is_complex = mxIsComplex(array);
    bool usable = !mxIsSparse(array) && element_count <= static_cast<std::size_t>(kMax32);

    void* real_data = nullptr;
    void* imag_data = nullptr;
    const std::size_t bytes = element_bytes(class_id);
    if (usable && bytes != 0) {
        // Room for the copy Octave may make: one block, or two for the
        // split storage of a complex value.
        const std::size_t block = byte_count(element_count, bytes);
        require_obtainable(block, is_complex ? block : 0);
        if (class_id == hxDOUBLE_CLASS) {
            real_data = mxGetPr(array);
            imag_data = is_complex ? mxGetPi(array) : nullptr;
        } else {
            real_data = mxGetData(array);
            imag_data = is_complex ? mxGetImagData(array) : nullptr;
        }
    }

    const mwSize count = usable ? mxGetNumberOfDimensions(array) : 0;
    const mwSize* dims = usable ? mxGetDimensions(array) : nullptr;
    usable = usable && count >= 2 && count <= static_cast<mwSize>(kMax32);
    for (mwSize d = 0; usable && d < count; ++d) {
        // An empty array may still have a side longer than 32 bits hold.
        usable = dims[d] >= 0 && dims[d] <= static_cast<mwSize>(kMax32);
    }

    Wrapper* w = new_wrapper(usable ? static_cast<std::int32_t>(count) : 2);
    hxArray& h = w->header;
    h.host_data = const_cast<mxArray*>(array);
    if (!usable) {
        h.class_id = hxUNKNOWN_CLASS;
        return &h;  // dimensions 0 x 0, no data
    }
    for (mwSize d = 0; d < count; ++d) h.dimensions[d] = static_cast<std::int32_t>(dims[d]);
    h.class_id = class_id;
    h.complex_flag = is_complex;
    h.real_data = real_data;
    h.imag_data = imag_data;
    return &h;
}

std::int64_t element_count(const hxArray* array) {
    std::int64_t n = 1;
    for (std::int32_t d = 0; d < array->number_of_dimensions; ++d) n *= array->dimensions[d];
    return n;
}

}  // namespace

// ---- The host services ---------------------------------------------------------

extern "C" {

void gwErrMsgIdAndTxt(const char* identifier, const char* message) {
    // Octave unwinds the call from here (a C++ exception) and reclaims every
    // mxCalloc block and mxArray the call made.
    mexErrMsgIdAndTxt(identifier, "%s", message);
    std::abort();  // not reached: mexErrMsgIdAndTxt does not return
}

void gwWarnMsgIdAndTxt(const char* identifier, const char* message) {
    mexWarnMsgIdAndTxt(identifier, "%s", message);
}

void* hxCalloc(std::size_t count, std::size_t size) {
    // A block of no bytes is still a distinct, non-null block.
    if (count == 0 || size == 0) {
        count = 1;
        size = 1;
    }
    // A byte count that does not fit is SIZE_MAX, which cannot be obtained.
    require_obtainable(byte_count(count, size), 0);
    void* block = mxCalloc(count, size);
    if (block == nullptr) out_of_memory();
    return block;
}

void hxFree(void* block) { mxFree(block); }

hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols, int complexity) {
    // Octave allocates the real and the imaginary data as two blocks.
    const std::size_t block =
        byte_count(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), sizeof(double));
    require_obtainable(block, complexity ? block : 0);
    mxArray* array = mxCreateDoubleMatrix(rows, cols, complexity ? mxCOMPLEX : mxREAL);
    if (array == nullptr) out_of_memory();
    Wrapper* w = new_wrapper(2);
    hxArray& h = w->header;
    h.class_id = hxDOUBLE_CLASS;
    h.dimensions[0] = rows;
    h.dimensions[1] = cols;
    h.complex_flag = complexity != 0;
    h.real_data = mxGetPr(array);
    h.imag_data = complexity ? mxGetPi(array) : nullptr;
    h.host_data = array;
    return &h;
}

std::int32_t hxGetN(const hxArray* array) {
    std::int64_t n = 1;
    for (std::int32_t d = 1; d < array->number_of_dimensions; ++d) n *= array->dimensions[d];
    return static_cast<std::int32_t>(n);  // the wrapped arrays' counts fit 32 bits
}

bool hxIsEmpty(const hxArray* array) { return element_count(array) == 0; }

double hxGetScalar(const hxArray* array) {
    if (element_count(array) == 0 || array->real_data == nullptr) {
        // No element, or a class without numeric storage (Octave cannot
        // convert a cell, struct, function handle or object to a number).
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (array->class_id == hxDOUBLE_CLASS) return static_cast<const double*>(array->real_data)[0];
    return mxGetScalar(static_cast<const mxArray*>(array->host_data));
}

double hxGetEps(void) { return mxGetEps(); }

void hxReserveMemory(std::size_t bytes) {
    // Below this the system's figures (tens of microseconds to read) are
    // not asked for; a failing allocation still raises velmar:OutOfMemory.
    constexpr std::size_t kCheckedFrom = std::size_t{16} << 20;
    if (bytes < kCheckedFrom) return;
    const refhost::MemoryBudget budget = refhost::available_memory();
    const std::size_t reservable = refhost::reservable_bytes(budget);
    if (bytes > reservable) {
        const std::string message = "Out of memory: the call needs " + refhost::format_bytes(bytes) +
                                    " at its peak, and " + refhost::format_bytes(reservable) +
                                    " can be obtained (" + budget.limited_by +
                                    ", less room for the numeric libraries).";
        gwErrMsgIdAndTxt("velmar:OutOfMemory", message.c_str());
    }
}

void gwProgress(std::int32_t /*stage*/, double /*fraction*/) {}

}  // extern "C"

// ---- The MEX entry point ---------------------------------------------------------

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
    // The module's result slots: at least one, since result 1 is made even
    // when no result is requested (Octave then stores it in ans).
    const int slot_count = nlhs > 1 ? nlhs : 1;
    auto** slots = static_cast<hxArray**>(
        hxCalloc(static_cast<std::size_t>(slot_count), sizeof(hxArray*)));
    auto** inputs = static_cast<const hxArray**>(
        hxCalloc(static_cast<std::size_t>(nrhs > 0 ? nrhs : 1), sizeof(hxArray*)));
    for (int k = 0; k < nrhs; ++k) inputs[k] = wrap_input(prhs[k]);

    gwFunction(nlhs, slots, nrhs, inputs);

    // Room for Octave's copies of the results, each in one block (a
    // complex result becomes interleaved storage).
    std::size_t copies[kMaxTrialBlocks] = {};
    for (int k = 0; k < slot_count && k < kMaxTrialBlocks; ++k) {
        if (slots[k] == nullptr) continue;
        const std::size_t width = slots[k]->imag_data != nullptr ? 2 : 1;
        copies[k] = byte_count(static_cast<std::size_t>(element_count(slots[k])),
                               width * sizeof(double));
    }
    require_obtainable(copies, kMaxTrialBlocks);

    // Hand the results to Octave; slots the module left empty stay unset,
    // which Octave reports for a requested result.
    for (int k = 0; k < slot_count; ++k) {
        if (slots[k] != nullptr) {
            plhs[k] = static_cast<mxArray*>(slots[k]->host_data);
            mxFree(slots[k]);
        }
    }
    for (int k = 0; k < nrhs; ++k) mxFree(const_cast<hxArray*>(inputs[k]));
    mxFree(inputs);
    mxFree(slots);
}
