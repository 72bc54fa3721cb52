// The boundary between the velmar module and the host that loads it.
//
// The module is written against these declarations only. A host (the
// reference host, the Octave adapter, ...) defines the services and builds
// hxArray values; the module reads an array's class, dimension list, complex
// flag and data pointers directly and writes only into arrays it created.
#ifndef VELMAR_GATEWAY_HOST_INTERFACE_H
#define VELMAR_GATEWAY_HOST_INTERFACE_H

#include <cstddef>
#include <cstdint>

// Classes of host arrays. The module only ever asks whether an array is of
// the double class; the others exist so that hosts can describe what they
// were handed.
enum hxClassID : std::int32_t {
    hxUNKNOWN_CLASS = 0,
    hxCELL_CLASS,
    hxSTRUCT_CLASS,
    hxLOGICAL_CLASS,
    hxCHAR_CLASS,
    hxDOUBLE_CLASS,
    hxSINGLE_CLASS,
    hxINT8_CLASS,
    hxUINT8_CLASS,
    hxINT16_CLASS,
    hxUINT16_CLASS,
    hxINT32_CLASS,
    hxUINT32_CLASS,
    hxINT64_CLASS,
    hxUINT64_CLASS,
    hxFUNCTION_CLASS
};

// A host array. Complex arrays use split storage: real_data and imag_data
// are two column-major arrays; imag_data is null for a real array. An array
// may carry the complex flag without imaginary data; the module treats such
// an array as real. Data of classes other than double is whatever the class
// stores, so the module reads real_data as doubles only after checking the
// class.
struct hxArray_tag {
    hxClassID class_id;
    std::int32_t number_of_dimensions;  // at least 2
    std::int32_t* dimensions;           // number_of_dimensions entries
    bool complex_flag;
    void* real_data;
    void* imag_data;
    void* host_data;  // the host's own bookkeeping; never touched by the module

    // The dimension list; element 0 is the row count.
    const std::int32_t* get_dimensions() const { return dimensions; }
};
typedef struct hxArray_tag hxArray;

extern "C" {

// The module's entry point, defined by the module and called by the host.
// results[0] exists even when result_count is 0.
void gwFunction(int result_count, hxArray* results[], int input_count,
                const hxArray* inputs[]);

// Raises an error: never returns. The host abandons the call and releases
// every hxCalloc block and every array created during it.
[[noreturn]] void gwErrMsgIdAndTxt(const char* identifier, const char* message);

// Shows a warning and returns.
void gwWarnMsgIdAndTxt(const char* identifier, const char* message);

// A zero-filled block of count * size bytes; never a null pointer (an
// allocation that cannot be made raises a host error instead).
void* hxCalloc(std::size_t count, std::size_t size);

// Releases a block obtained from hxCalloc.
void hxFree(void* block);

// A new rows x cols array of the double class, every entry zero, its data
// writable. complexity is 0 for a real array and 1 for a complex one.
hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols,
                                  int complexity);

// The column count: the product of every dimension after the first.
std::int32_t hxGetN(const hxArray* array);

// True when the array has no elements.
bool hxIsEmpty(const hxArray* array);

// The first element of the array as a double (the real part of a complex
// array).
double hxGetScalar(const hxArray* array);

// The machine epsilon of doubles.
double hxGetEps(void);

// ---- Optional services ----------------------------------------------------
// A host may leave out the two services below: the module refers to them
// weakly (gateway/optional_services.h), so a host that defines neither, as
// hosts of the module's first interface do, still loads it under RTLD_NOW.
// Without hxReserveMemory a call is checked only by its allocations; without
// gwProgress nothing is reported and a call cannot be stopped before its
// end.

// Called once per call, after the inputs are checked and before the module
// obtains its first block or creates its first array, with the most bytes
// the call will hold at once in hxCalloc blocks and created arrays (the
// call never holds more). A host that cannot supply that much raises
// "velmar:OutOfMemory" here, as gwErrMsgIdAndTxt would, and this does not
// return; otherwise it returns. Memory the numeric libraries take for
// themselves (the BLAS's buffers) is not included.
void hxReserveMemory(std::size_t bytes);

// The stages of a call's numerical work, as gwProgress reports them.
enum gwStage : std::int32_t {
    gwSTAGE_SCHUR = 1,     // the Schur form of A (automatic mode)
    gwSTAGE_SPLIT = 2,     // its split into diagonal blocks (automatic mode)
    gwSTAGE_DECOUPLE = 3,  // the sweep of Sylvester equations (prescribed mode)
};

// Reports progress on the calling thread, between steps of the module's
// work: `fraction` (0 to 1) of `stage` is done. Each stage a call runs is
// reported at its start (0) and its end (1), and in between where the work
// allows (never from inside a numeric library routine). A host may end the
// call here, by raising an error exactly as with gwErrMsgIdAndTxt (to stop
// a call its user interrupted, say), and this then does not return; the
// module holds no other thread's work at these points. Otherwise it
// returns, and a host with nothing to do returns at once.
void gwProgress(std::int32_t stage, double fraction);

}  // extern "C"

#endif  // VELMAR_GATEWAY_HOST_INTERFACE_H
