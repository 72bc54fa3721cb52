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

#include "gateway/host_interface.h"
#include "mex.h"

namespace {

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
        default: return hxUNKNOWN_CLASS;
    }
}

bool is_numeric_storage(hxClassID id) {
    return id == hxLOGICAL_CLASS || id == hxCHAR_CLASS || id >= hxDOUBLE_CLASS;
}

Wrapper* new_wrapper(std::int32_t dimension_count) {
    const std::size_t bytes =
        sizeof(Wrapper) + sizeof(std::int32_t) * static_cast<std::size_t>(dimension_count);
    auto* w = static_cast<Wrapper*>(mxCalloc(1, bytes));
    if (w == nullptr) gwErrMsgIdAndTxt("velmar:OutOfMemory", "Out of memory.");
    w->header.number_of_dimensions = dimension_count;
    w->header.dimensions = dimensions_of(w);
    return w;
}

// Describes an Octave array to the module. The module's dimension list and
// counts are 32-bit: an array with more elements than that holds is
// described as of unknown class with no elements, so the module refuses it
// (or, as a bound, ignores it) without reading it. A sparse array keeps only
// its nonzero entries and is described the same way.
const hxArray* wrap_input(const mxArray* array) {
    const mwSize count = mxGetNumberOfDimensions(array);
    const mwSize* dims = mxGetDimensions(array);
    std::int64_t elements = 1;
    bool representable = count >= 2 && count <= std::numeric_limits<std::int32_t>::max();
    for (mwSize d = 0; representable && d < count; ++d) {
        if (dims[d] < 0 || dims[d] > std::numeric_limits<std::int32_t>::max()) {
            representable = false;
        } else {
            elements *= dims[d];
            if (elements > std::numeric_limits<std::int32_t>::max()) representable = false;
        }
    }
    const bool usable = representable && !mxIsSparse(array);

    Wrapper* w = new_wrapper(usable ? static_cast<std::int32_t>(count) : 2);
    hxArray& h = w->header;
    h.host_data = const_cast<mxArray*>(array);
    if (!usable) {
        h.class_id = hxUNKNOWN_CLASS;
        return &h;  // dimensions 0 x 0, no data
    }
    for (mwSize d = 0; d < count; ++d) h.dimensions[d] = static_cast<std::int32_t>(dims[d]);
    h.class_id = class_of(mxGetClassID(array));
    h.complex_flag = mxIsComplex(array);
    if (h.class_id == hxDOUBLE_CLASS) {
        h.real_data = mxGetPr(array);
        h.imag_data = h.complex_flag ? mxGetPi(array) : nullptr;
    } else if (is_numeric_storage(h.class_id)) {
        h.real_data = mxGetData(array);
        h.imag_data = h.complex_flag ? mxGetImagData(array) : nullptr;
    }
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
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        gwErrMsgIdAndTxt("velmar:OutOfMemory", "Out of memory.");
    }
    // A block of no bytes is still a distinct, non-null block.
    if (count == 0 || size == 0) {
        count = 1;
        size = 1;
    }
    void* block = mxCalloc(count, size);
    if (block == nullptr) gwErrMsgIdAndTxt("velmar:OutOfMemory", "Out of memory.");
    return block;
}

void hxFree(void* block) { mxFree(block); }

hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols, int complexity) {
    mxArray* array = mxCreateDoubleMatrix(rows, cols, complexity ? mxCOMPLEX : mxREAL);
    if (array == nullptr) gwErrMsgIdAndTxt("velmar:OutOfMemory", "Out of memory.");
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
    if (array->class_id == hxDOUBLE_CLASS && array->real_data != nullptr &&
        element_count(array) > 0) {
        return static_cast<const double*>(array->real_data)[0];
    }
    return mxGetScalar(static_cast<const mxArray*>(array->host_data));
}

double hxGetEps(void) { return mxGetEps(); }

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
