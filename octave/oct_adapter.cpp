// The velmar module as a GNU Octave oct-file.
//
// This file is the host side of the module's boundary on Octave's own
// interface: the function velmar describes its octave_value arguments to
// the module as hxArray values, runs gwFunction, and returns the results as
// Octave arrays; every host service the module calls is defined here.
//
// Memory. Everything a call obtains belongs to its Call object and is
// released with it: the module's blocks come from calloc, and the planes of
// the arrays it creates from std::allocator<double>, the allocator of
// Octave's own arrays, so that a real result becomes an Octave array
// without a copy (Octave's Array adopts such a pointer). Complex results
// are interleaved into Octave's storage one at a time. An error unwinds to
// the call boundary, where the Call releases what the call held; after a
// normal return it releases any block the module still held.
//
// Threads. A call on a matrix large enough to take noticeable time runs on
// a worker thread (host_support/worker.h) while Octave's thread waits and
// looks for an interrupt every host_support::kPollInterval. At Ctrl-C
// Octave's thread asks the worker to stop, lets Octave's own interrupt
// handling return to the prompt at once, and the worker ends at the
// module's next report (gwProgress, between steps), or when the step it is
// in (a LAPACK routine) ends, and then releases everything it held.
// Octave's interpreter and octave_value are not thread-safe, so the worker
// touches neither: it reads the inputs through Octave arrays that the Call
// holds (reference counted atomically and copied on write, so that Octave
// can neither free nor change them meanwhile), records warnings and errors
// (any exception, in fact), and leaves everything that speaks to Octave
// (warnings, errors, results, the progress line) to Octave's thread once it
// has finished.
#include <octave/interpreter.h>
#include <octave/oct.h>
#include <octave/parse.h>
#include <octave/quit.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockdiag/schur/blas_threads.h"
#include "gateway/host_interface.h"
#include "octave/oct_kept_warnings.h"
#include "octave/velmar_help.h"
#include "host_support/progress_line.h"
#include "host_support/system_memory.h"
#include "host_support/worker.h"

namespace {

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Whether a call on a matrix of this order runs on a worker thread
// (host_support::runs_on_worker). The benchmarks build a variant that never
// uses a worker (velmar_direct, with VELMAR_OCTAVE_DIRECT), to measure
// what being interruptible costs.
bool on_worker_for(std::int64_t order) {
#ifdef VELMAR_OCTAVE_DIRECT
    static_cast<void>(order);
    return false;
#else
    return host_support::runs_on_worker(order);
#endif
}
// A call shows the progress line, when asked to, once it has run this long.
constexpr std::chrono::milliseconds kProgressAfter{1000};

const char kOutOfMemoryId[] = "velmar:OutOfMemory";
const char kOutOfMemoryMessage[] = "Out of memory.";
// How the host ends a call that its user interrupted, at the module's next
// report; nobody sees it, since Octave's own interrupt handling has already
// taken over.
const char kInterruptedId[] = "velmar:Interrupted";
const char kInterruptedMessage[] = "The call was interrupted.";

// What gwErrMsgIdAndTxt throws; caught only at the call boundary, and not
// derived from std::exception so that nothing on the way mistakes it for a
// library failure.
struct HostError {
    std::string identifier;
    std::string message;
};

[[noreturn]] void out_of_memory() { throw HostError{kOutOfMemoryId, kOutOfMemoryMessage}; }

// An input as the module sees it, with the Octave array that holds its
// data: holding it keeps the data alive and unchanged for the call.
struct Input {
    hxArray header{};
    std::int32_t inline_dimensions[4] = {0, 0, 0, 0};
    std::vector<std::int32_t> more_dimensions;  // beyond four dimensions
    std::optional<NDArray> real;                // a real double input
    std::optional<ComplexNDArray> complex;      // a complex double input, split when the call runs
    std::vector<double> re, im;                 // its split storage
};

// An array the module created. A real array's plane comes from
// std::allocator, the allocator of Octave's arrays, which adopt it; a
// complex array's planes come from calloc and are interleaved, once the
// module is done, into storage from std::allocator for Octave to adopt.
struct Created {
    hxArray header{};
    std::int32_t dimensions[2] = {0, 0};
    std::size_t count = 0;  // elements; each plane holds max(1, count)
    double* re = nullptr;
    double* im = nullptr;
    Complex* interleaved = nullptr;
    bool is_complex = false;

    Created() = default;
    Created(const Created&) = delete;
    Created& operator=(const Created&) = delete;
    ~Created() { release(); }

    void release() {
        if (is_complex) {
            std::free(re);
            std::free(im);
        } else if (re != nullptr) {
            std::allocator<double>().deallocate(re, std::max<std::size_t>(count, 1));
        }
        if (interleaved != nullptr) std::allocator<Complex>().deallocate(interleaved, count);
        re = im = nullptr;
        interleaved = nullptr;
    }

    // The array as an Octave value, which takes over its storage. On
    // Octave's thread only.
    octave_value adopt() {
        const dim_vector dv(dimensions[0], dimensions[1]);
        if (count == 0) {
            return is_complex ? octave_value(ComplexNDArray(dv)) : octave_value(NDArray(dv));
        }
        if (is_complex) {
            Complex* z = interleaved;
            interleaved = nullptr;
            // Narrowed to real when every imaginary part is zero.
            return octave_value(ComplexNDArray(Array<Complex>(z, dv)));
        }
        double* r = re;
        re = nullptr;
        return octave_value(NDArray(Array<double>(r, dv)));
    }
};

struct Warning {
    std::string identifier;
    std::string message;
};

// One call: its inputs, everything it obtained, what it reported, and its
// results ready for Octave.
struct Call {
    static constexpr int kInlineInputs = 3;
    static constexpr int kInlineArrays = 4;

    // The inputs: up to three here (every call the module accepts), more
    // on the heap. A small call's own bookkeeping is a few allocations.
    int input_count = 0;
    Input inline_inputs[kInlineInputs];
    const hxArray* inline_list[kInlineInputs] = {};
    std::vector<Input> more_inputs;
    std::vector<const hxArray*> more_list;
    int result_count = 0;
    hxArray* slots[3] = {nullptr, nullptr, nullptr};

    std::vector<void*> blocks;  // calloc blocks the module holds
    // The arrays the module created: the first few here, more on the heap.
    Created inline_arrays[kInlineArrays];
    int inline_used = 0;
    std::vector<std::unique_ptr<Created>> more_arrays;
    std::vector<Warning> warnings;
    bool failed = false;
    std::string error_identifier;
    std::string error_message;
    std::exception_ptr failure;  // an exception of another kind, for Octave's thread

    bool on_worker = false;
    // Set by Octave's thread when its user interrupted the call.
    std::atomic<bool> cancelled{false};
    // The module's last report, for the progress line.
    std::atomic<std::int32_t> stage{0};
    std::atomic<double> fraction{0.0};
    std::atomic<unsigned> reports{0};
    std::atomic<std::chrono::steady_clock::rep> stage_started{0};  // when the last stage began

    Call() { blocks.reserve(16); }
    ~Call() { release_blocks(); }

    void set_input_count(int count) {
        input_count = count;
        if (count > kInlineInputs) {
            more_inputs.resize(static_cast<std::size_t>(count));
            more_list.resize(static_cast<std::size_t>(count));
        }
    }
    Input& input(int k) {
        return input_count > kInlineInputs ? more_inputs[static_cast<std::size_t>(k)] : inline_inputs[k];
    }
    const hxArray** input_list() {
        return input_count > kInlineInputs ? more_list.data() : inline_list;
    }

    void release_blocks() {
        for (void* block : blocks) std::free(block);
        blocks.clear();
    }

    Created* new_array() {
        if (inline_used < kInlineArrays) return &inline_arrays[inline_used++];
        more_arrays.push_back(std::make_unique<Created>());
        return more_arrays.back().get();
    }

    // The arrays not handed over as results.
    void release_arrays() {
        for (int k = 0; k < inline_used; ++k) inline_arrays[k].release();
        more_arrays.clear();
    }
};

thread_local Call* current_call = nullptr;

Call& call_or_abort(const char* service) {
    if (current_call == nullptr) {
        std::fprintf(stderr, "velmar: %s outside a call\n", service);
        std::abort();
    }
    return *current_call;
}

// ---- Inputs ---------------------------------------------------------------------

hxClassID class_of(builtin_type_t type) {
    switch (type) {
        case btyp_double:
        case btyp_complex: return hxDOUBLE_CLASS;
        case btyp_float:
        case btyp_float_complex: return hxSINGLE_CLASS;
        case btyp_int8: return hxINT8_CLASS;
        case btyp_int16: return hxINT16_CLASS;
        case btyp_int32: return hxINT32_CLASS;
        case btyp_int64: return hxINT64_CLASS;
        case btyp_uint8: return hxUINT8_CLASS;
        case btyp_uint16: return hxUINT16_CLASS;
        case btyp_uint32: return hxUINT32_CLASS;
        case btyp_uint64: return hxUINT64_CLASS;
        case btyp_bool: return hxLOGICAL_CLASS;
        case btyp_char: return hxCHAR_CLASS;
        case btyp_struct: return hxSTRUCT_CLASS;
        case btyp_cell: return hxCELL_CLASS;
        case btyp_func_handle: return hxFUNCTION_CLASS;
        default: return hxUNKNOWN_CLASS;  // classdef and old-style objects, and the rest
    }
}

// The dimension list of an input: `count` sides, each set with
// set_side.
void set_dimension_count(Input& in, int count) {
    std::int32_t* list = in.inline_dimensions;
    if (count > 4) {
        in.more_dimensions.assign(static_cast<std::size_t>(count), 1);
        list = in.more_dimensions.data();
    }
    in.header.number_of_dimensions = count;
    in.header.dimensions = list;
}

// Describes an Octave value to the module: its class and dimensions, and
// for the double class its data (Octave's special forms, a range or a
// diagonal or permutation matrix, as the full matrix they stand for).
// Only the double class has data: the module reads no other.
//
// The module's counts are 32-bit. A value whose element count or some side
// does not fit them, and a sparse value (which keeps only its nonzero
// entries), is described as of no known class, 0 x 0, without data, so
// that the module refuses it as A or the block sizes and ignores it as the
// bound; except for two double values, described by headers without data
// that the module refuses before reading any:
// - as A, a square one (its row count equal to the product of its other
//   dimensions, as the module counts columns): a square header of the
//   largest 32-bit order, which the module answers with its own "A is too
//   large" after its checks of the counts and the shape;
// - as the block sizes (position 2): two rows of at most 2^31 - 1 columns,
//   more elements than the module takes and never more than the list
//   holds, which it refuses as sizes not consistent with A (the Python
//   host describes such a list the same way).
void describe(const octave_value& value, int position, Input& in) {
    hxArray& h = in.header;
    const builtin_type_t type = value.builtin_type();
    h.class_id = class_of(type);
    const bool has_dimensions = h.class_id != hxFUNCTION_CLASS && h.class_id != hxUNKNOWN_CLASS;
    const dim_vector dv = has_dimensions ? value.dims() : dim_vector(0, 0);

    bool fits = !value.issparse();
    bool empty = false;
    for (int d = 0; d < dv.ndims(); ++d) {
        fits = fits && dv(d) <= kMax32;
        empty = empty || dv(d) == 0;
    }
    // The element count, stopped as soon as it passes 32 bits.
    std::int64_t elements = empty ? 0 : 1;
    for (int d = 0; d < dv.ndims() && elements <= kMax32; ++d) elements *= dv(d);
    fits = fits && elements <= kMax32;

    if (!fits) {
        const bool is_first = position == 0;
        if (position == 2 && h.class_id == hxDOUBLE_CLASS && !value.issparse()) {
            set_dimension_count(in, 2);
            h.dimensions[0] = 2;
            h.dimensions[1] = static_cast<std::int32_t>(std::min<std::int64_t>(elements / 2, kMax32));
            return;
        }
        if (is_first && h.class_id == hxDOUBLE_CLASS && !value.issparse() && dv.ndims() >= 2) {
            std::int64_t columns = 1;
            bool square = true;
            for (int d = 1; d < dv.ndims() && square; ++d) {
                if (columns > dv(0)) square = false;
                columns *= dv(d);
            }
            if (square && columns == dv(0)) {
                set_dimension_count(in, 2);
                h.dimensions[0] = h.dimensions[1] = static_cast<std::int32_t>(kMax32);
                return;  // double, square, too large, no data
            }
        }
        h.class_id = hxUNKNOWN_CLASS;
        set_dimension_count(in, 2);  // 0 x 0
        return;
    }

    set_dimension_count(in, std::max<int>(dv.ndims(), 2));
    for (int d = 0; d < dv.ndims(); ++d) h.dimensions[d] = static_cast<std::int32_t>(dv(d));
    if (h.class_id != hxDOUBLE_CLASS) return;

    // Octave converts a range, a diagonal or a permutation matrix here (a
    // full matrix is shared, not copied); a conversion it cannot allocate
    // is velmar's out-of-memory error.
    try {
        if (type == btyp_complex) {
            in.complex = value.complex_array_value();
            h.complex_flag = true;
        } else {
            in.real = value.array_value();
            h.real_data = const_cast<double*>(in.real->data());
        }
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
}

// The split storage of a complex input, made when the call runs.
void split_complex(Input& in) {
    const std::size_t count = static_cast<std::size_t>(in.complex->numel());
    in.re.resize(std::max<std::size_t>(count, 1));
    in.im.resize(std::max<std::size_t>(count, 1));
    const Complex* z = in.complex->data();
    for (std::size_t k = 0; k < count; ++k) {
        in.re[k] = z[k].real();
        in.im[k] = z[k].imag();
    }
    in.header.real_data = in.re.data();
    in.header.imag_data = in.im.data();
}

// ---- Results --------------------------------------------------------------------

// A complex result in interleaved storage, for Octave to adopt; its planes
// go at once.
void interleave(Created& c) {
    if (!c.is_complex || c.count == 0) return;
    c.interleaved = std::allocator<Complex>().allocate(c.count);
    for (std::size_t k = 0; k < c.count; ++k) c.interleaved[k] = Complex(c.re[k], c.im[k]);
    std::free(c.re);
    std::free(c.im);
    c.re = c.im = nullptr;
}

// Runs the module on the thread that calls it, and turns the results into
// Octave values there: a worker's results are then ready when it ends.
void run(Call& call) {
    current_call = &call;
    try {
        for (int k = 0; k < call.input_count; ++k) {
            if (call.input(k).complex) split_complex(call.input(k));
        }
        gwFunction(call.result_count, call.slots, call.input_count, call.input_list());
        call.release_blocks();
        // Complex results one at a time, so that one result's planes and
        // its copy are alive together, not all of them.
        for (hxArray* slot : call.slots) {
            if (slot != nullptr) interleave(*static_cast<Created*>(slot->host_data));
        }
    } catch (const HostError& e) {
        call.failed = true;
        call.error_identifier = e.identifier;
        call.error_message = e.message;
    } catch (const std::bad_alloc&) {
        call.failed = true;
        call.error_identifier = kOutOfMemoryId;
        call.error_message = kOutOfMemoryMessage;
    } catch (...) {
        // Anything else (a fault) is raised on Octave's thread: on a worker
        // it would otherwise end the whole session.
        call.failed = true;
        call.failure = std::current_exception();
    }
    if (call.failed) {
        call.release_arrays();
        call.release_blocks();
    }
    current_call = nullptr;
}

// ---- Waiting for a worker -----------------------------------------------------

// Before the first worker starts: this oct-file stays mapped for the rest
// of the process (Octave unloads an oct-file at `clear all` or when it
// changes on disk, and an abandoned worker may still be running its code),
// and the process's exit waits for work still running.
void prepare_for_workers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&prepare_for_workers), &self) != 0 &&
            self.dli_fname != nullptr) {
            dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
    host_support::wait_for_workers_at_exit();
}

// True when the user asked for the progress line: the Octave preference
// velmar/progress (setpref ("velmar", "progress", true)).
bool progress_wanted() {
    try {
        const octave_value_list got =
            octave::feval("getpref", ovl("velmar", "progress", false), 1);
        return got.length() > 0 && got(0).is_true();
    } catch (const octave::execution_exception&) {
        // A preference that cannot be read asks for nothing; an interrupt
        // meanwhile goes on to the caller.
        octave::interpreter* interpreter = octave::interpreter::the_interpreter();
        if (interpreter != nullptr) interpreter->recover_from_exception();
        return false;
    }
}

// Waits for a worker, on Octave's thread (host_support::wait_for_worker).
// Octave's own interrupt handling (octave_quit, which throws Octave's
// interrupt exception) is asked at every look; when it throws, the call is
// cancelled and the exception goes on to Octave, which returns to its
// prompt.
void wait_for(host_support::Worker& worker, Call& call) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<host_support::ProgressLine> line;
    bool asked = false;
    unsigned shown_reports = 0;
    const auto look = [&](bool done) {
        if (done) return;
        octave_quit();
        if (!asked && std::chrono::steady_clock::now() - start >= kProgressAfter) {
            asked = true;
            if (progress_wanted()) {
                line = std::make_unique<host_support::ProgressLine>(STDERR_FILENO);
                shown_reports = call.reports.load();
                if (shown_reports == 0) {
                    line->begin(host_support::stage_name(0), start);  // no stage reported yet
                } else {
                    const std::chrono::steady_clock::time_point began{
                        std::chrono::steady_clock::duration(call.stage_started.load())};
                    line->begin(host_support::stage_name(call.stage.load()), began);
                }
            }
        }
        if (line) {
            const unsigned reports = call.reports.load();
            if (reports != shown_reports) {
                shown_reports = reports;
                line->report(call.stage.load(), call.fraction.load());
            } else {
                line->redraw();
            }
        }
    };
    try {
        host_support::wait_for_worker(worker, call.cancelled, look, [](const auto& wait) { wait(); });
    } catch (...) {
        if (line) line->erase();
        throw;
    }
    if (line) line->finish();
}

// Raises, on Octave's thread, an exception that ended a call: Octave's own
// as it is, any other as an Octave error.
[[noreturn]] void raise_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const octave::execution_exception&) {
        throw;
    } catch (const std::exception& e) {
        error_with_id("velmar:UnexpectedFailure", "velmar: %s", e.what());
    } catch (...) {
        error_with_id("velmar:UnexpectedFailure", "velmar: the call failed");
    }
}

}  // namespace

// ---- The host services ---------------------------------------------------------

extern "C" {

void gwErrMsgIdAndTxt(const char* identifier, const char* message) {
    throw HostError{identifier, message};
}

void gwWarnMsgIdAndTxt(const char* identifier, const char* message) {
    // Shown by Octave's thread once the call is over, in the order raised.
    call_or_abort("gwWarnMsgIdAndTxt").warnings.push_back({identifier, message});
}

void* hxCalloc(std::size_t count, std::size_t size) {
    Call& call = call_or_abort("hxCalloc");
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) out_of_memory();
    const std::size_t bytes = count * size;
    // A block of no bytes is still a distinct, non-null block.
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) out_of_memory();
    try {
        call.blocks.push_back(block);
    } catch (const std::bad_alloc&) {
        std::free(block);
        out_of_memory();
    }
    return block;
}

void hxFree(void* block) {
    if (block == nullptr) return;
    Call& call = call_or_abort("hxFree");
    auto it = std::find(call.blocks.rbegin(), call.blocks.rend(), block);
    if (it == call.blocks.rend()) {
        std::fprintf(stderr, "velmar: hxFree of a block the call does not hold\n");
        std::abort();
    }
    call.blocks.erase(std::next(it).base());
    std::free(block);
}

hxArray* hxCreateDoubleMatrix_730(std::int32_t rows, std::int32_t cols, int complexity) {
    Call& call = call_or_abort("hxCreateDoubleMatrix_730");
    if (rows < 0 || cols < 0) out_of_memory();
    Created* c = call.new_array();
    c->count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    c->is_complex = complexity != 0;
    const std::size_t plane = std::max<std::size_t>(c->count, 1);
    if (c->is_complex) {
        c->re = static_cast<double*>(std::calloc(plane, sizeof(double)));
        c->im = static_cast<double*>(std::calloc(plane, sizeof(double)));
        if (c->re == nullptr || c->im == nullptr) out_of_memory();
    } else {
        c->re = std::allocator<double>().allocate(plane);  // throws std::bad_alloc
        std::memset(c->re, 0, plane * sizeof(double));
    }
    hxArray& h = c->header;
    h.class_id = hxDOUBLE_CLASS;
    h.number_of_dimensions = 2;
    c->dimensions[0] = rows;
    c->dimensions[1] = cols;
    h.dimensions = c->dimensions;
    h.complex_flag = c->is_complex;
    h.real_data = c->re;
    h.imag_data = c->im;
    h.host_data = c;
    return &h;
}

std::int32_t hxGetN(const hxArray* array) {
    std::int64_t n = 1;
    for (std::int32_t d = 1; d < array->number_of_dimensions; ++d) n *= array->dimensions[d];
    // A described array's counts fit 32 bits; the too-large header is 2-D.
    return static_cast<std::int32_t>(n);
}

bool hxIsEmpty(const hxArray* array) {
    for (std::int32_t d = 0; d < array->number_of_dimensions; ++d) {
        if (array->dimensions[d] == 0) return true;
    }
    return false;
}

double hxGetScalar(const hxArray* array) {
    // Only a double array has data here (the module asks nothing else).
    if (hxIsEmpty(array) || array->real_data == nullptr || array->class_id != hxDOUBLE_CLASS) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<const double*>(array->real_data)[0];
}

double hxGetEps(void) { return std::numeric_limits<double>::epsilon(); }

void hxReserveMemory(std::size_t bytes) {
    call_or_abort("hxReserveMemory");
    // The count the module's thread scope keeps: inside another thread's
    // real automatic call OpenBLAS's own count reads 1.
    const std::string refusal = host_support::reservation_refusal(
        bytes, host_support::headroom_threads(velmar::blas_threads_as_configured()));
    if (!refusal.empty()) throw HostError{kOutOfMemoryId, refusal};
}

void gwProgress(std::int32_t stage, double fraction) {
    Call& call = call_or_abort("gwProgress");
    // Only a worker's call can show the progress line, which needs the time.
    if (call.on_worker && (fraction <= 0.0 || call.stage.load() != stage)) {
        call.stage_started = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    call.stage = stage;
    call.fraction = fraction;
    call.reports.fetch_add(1);
    if (call.cancelled.load()) throw HostError{kInterruptedId, kInterruptedMessage};
}

}  // extern "C"

std::vector<velmar_octave::KeptWarning>* velmar_octave::kept_warnings = nullptr;

// ---- The Octave function -------------------------------------------------------

// The function's name: velmar, or velmar_direct for the benchmarks'
// variant.
#ifndef VELMAR_OCTAVE_FUNCTION
#define VELMAR_OCTAVE_FUNCTION velmar
#endif
#define VELMAR_INSTALLER_OF(name) VELMAR_PASTE(G, name)
#define VELMAR_PASTE(a, b) a##b

// Octave finds an oct-file's function through its installer, G<name>,
// which DEFUN_DLD defines; Debian's Octave marks it for export only when
// its own libraries are built with visibility flags, so it is declared
// visible here (the oct-file's other symbols are hidden).
extern "C" __attribute__((visibility("default"))) octave_function* VELMAR_INSTALLER_OF(
    VELMAR_OCTAVE_FUNCTION)(const octave::dynamic_library& library, bool relative);

DEFUN_DLD(VELMAR_OCTAVE_FUNCTION, args, nargout, kVelmarHelp) {
    const int input_count = args.length();
    auto call = std::make_shared<Call>();
    call->result_count = nargout;
    call->set_input_count(input_count);
    std::int64_t order = 0;
    try {
        for (int k = 0; k < input_count; ++k) {
            Input& in = call->input(k);
            describe(args(k), k, in);
            call->input_list()[k] = &in.header;
        }
    } catch (const HostError& e) {
        error_with_id(e.identifier.c_str(), "velmar: %s", e.message.c_str());
    }
    if (input_count > 0 && call->input(0).header.class_id == hxDOUBLE_CLASS) {
        order = call->input(0).header.dimensions[0];
    }

    if (!on_worker_for(order)) {
        run(*call);
    } else {
        prepare_for_workers();
        call->on_worker = true;
        host_support::Worker worker([call] { run(*call); });
        wait_for(worker, *call);
    }

    for (const Warning& w : call->warnings) {
        if (velmar_octave::kept_warnings != nullptr) {
            velmar_octave::kept_warnings->push_back({w.identifier, w.message});
            continue;
        }
        // A warning turned into an error ends the call here.
        warning_with_id(w.identifier.c_str(), "velmar: %s", w.message.c_str());
    }
    if (call->failure) raise_failure(call->failure);
    if (call->failed) {
        error_with_id(call->error_identifier.c_str(), "velmar: %s", call->error_message.c_str());
    }
    // Slots the module left empty stay undefined, which Octave reports for
    // a requested result.
    octave_value_list results(std::max(nargout, 1));
    for (int k = 0; k < std::max(nargout, 1) && k < 3; ++k) {
        if (call->slots[k] != nullptr) results(k) = static_cast<Created*>(call->slots[k]->host_data)->adopt();
    }
    return results;
}
