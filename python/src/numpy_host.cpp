// The velmar module as a Python extension: the host side of the module's
// boundary over NumPy arrays.
//
// The services the module calls (gwErrMsgIdAndTxt, hxCalloc, ...) are the
// reference host's, built into this extension, so every call runs inside
// refhost::invoke: its per-call context, on the calling thread, holds
// every block and array the call obtains, an error raised by the module
// leaves as a C++ exception caught at the call boundary, and everything the
// call held is released there. What this file adds is the NumPy side:
//
// - Inputs. The Python layer (velmar/__init__.py) has already converted A
//   to a Fortran-ordered, aligned float64 or complex128 array when it is
//   2-D. A real A is lent to the module as it is, without a copy; a
//   complex A is copied into split storage, which is what the host
//   interface takes. An array that is not 2-D, or whose dimensions do not
//   fit 32 bits, is shown to the module as an array of no known class, so
//   that the module itself refuses it with its "square matrix" message.
// - The call runs with the GIL released: argument conversions, the module
//   and the conversion of the results touch no Python object.
// - Interrupts. A call on a matrix of order host_support::kWorkerOrder or
//   more, or with a progress callback, runs on a worker thread
//   (host_support/worker.h), with inputs of its own (a copy of a real A,
//   the split copy of a complex A, the block sizes), while the calling
//   thread waits without the GIL and, every host_support::kPollInterval,
//   takes the GIL to pass the module's progress reports to the callback
//   and to run Python's signal handlers (PyErr_CheckSignals). When either raises (KeyboardInterrupt at
//   Ctrl-C), the call is marked cancelled and the exception goes on to the
//   caller at once; the worker ends at the module's next report
//   (gwProgress, where the reference host's handler ends the call), or
//   when the LAPACK routine it is in returns, and then frees everything it
//   held on its own thread. Python may free A's buffer as soon as the
//   exception reaches the caller, so the worker never reads it.
// - Results. Real T, B and the block column are handed to NumPy without a
//   copy: their data blocks are taken out of the host's arrays and owned by
//   the NumPy arrays (through a capsule that frees them). Complex results
//   come back from the module in split storage and are interleaved into
//   complex128 arrays, one result at a time so that only one split result
//   and its copy are alive together.
//
// The extension exports PyInit__velmar alone (exports.map): the host
// services stay inside it. It installs no XERBLA handler of its own: the
// process's numeric libraries are shared with NumPy and SciPy, and the
// module never passes a routine an argument that it refuses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blockdiag/schur/blas_threads.h"
#include "gateway/host_interface.h"
#include "host_support/progress_line.h"
#include "host_support/worker.h"
#include "refhost/reference_host.h"

namespace py = pybind11;

namespace velmar_python {
// The analysis of a result (analysis_binding.cpp).
void register_analysis(py::module_& m);
}  // namespace velmar_python

namespace {

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// How the host ends a cancelled call at the module's next report; the
// caller sees the exception that cancelled it instead.
const char kInterruptedId[] = "velmar:Interrupted";
const char kInterruptedMessage[] = "The call was interrupted.";

struct FreeBlock {
    void operator()(double* block) const { std::free(block); }
};
// A block of doubles from malloc or calloc, as the reference host gives out
// (take_real_data) and as the NumPy result arrays' capsules release.
using Block = std::unique_ptr<double[], FreeBlock>;

// The peak bytes the module held in this thread's last call: for the
// benchmark's memory comparison.
thread_local std::size_t last_module_peak_bytes = 0;

// A, as the module will see it, and what that view needs kept alive.
struct MatrixInput {
    refhost::ArrayPtr array;
    const std::complex<double>* interleaved = nullptr;  // complex A, to split later
    std::size_t elements = 0;
};

// A as the module will see it. With `own_copy`, a real A is copied into
// the host's own array (a worker must not read NumPy's buffer); otherwise
// it is lent to the module as it is.
MatrixInput describe_matrix(const py::array& a, bool own_copy) {
    MatrixInput input;
    const bool fits = a.ndim() == 2 && a.shape(0) <= kMax32 && a.shape(1) <= kMax32;
    if (!fits) {
        input.array = refhost::make_array(hxUNKNOWN_CLASS, {0, 0});
        return input;
    }
    const int flags = a.flags();
    if (!(flags & py::array::f_style) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        throw py::type_error("velmar: internal: A must reach the host Fortran-ordered");
    }
    const auto rows = static_cast<std::int32_t>(a.shape(0));
    const auto cols = static_cast<std::int32_t>(a.shape(1));
    input.elements = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (a.dtype().is(py::dtype::of<double>())) {
        const auto* data = static_cast<const double*>(a.data());
        if (own_copy) {
            input.array = refhost::make_real(rows, cols);
            if (input.elements != 0) {
                std::memcpy(input.array->real_data, data, input.elements * sizeof(double));
            }
        } else {
            input.array = refhost::borrow_double({rows, cols}, data);
        }
    } else if (a.dtype().is(py::dtype::of<std::complex<double>>())) {
        // Zero-filled split planes; filled once the GIL is released.
        input.array = refhost::make_complex(rows, cols, {}, {});
        input.interleaved = static_cast<const std::complex<double>*>(a.data());
    } else {
        throw py::type_error("velmar: internal: A must reach the host as float64 or complex128");
    }
    return input;
}

void split_complex(const MatrixInput& input) {
    auto* re = static_cast<double*>(input.array->real_data);
    auto* im = static_cast<double*>(input.array->imag_data);
    for (std::size_t k = 0; k < input.elements; ++k) {
        re[k] = input.interleaved[k].real();
        im[k] = input.interleaved[k].imag();
    }
}

// A complex result in split storage, interleaved into a new block.
Block interleave(const hxArray* result, std::size_t elements) {
    Block block(static_cast<double*>(std::malloc((elements == 0 ? 1 : elements) * 2 * sizeof(double))));
    if (!block) throw std::bad_alloc();
    const auto* re = static_cast<const double*>(result->real_data);
    const auto* im = static_cast<const double*>(result->imag_data);
    for (std::size_t k = 0; k < elements; ++k) {
        block[2 * k] = re[k];
        block[2 * k + 1] = im[k];
    }
    return block;
}

// Result data ready for NumPy, made without the GIL.
struct Handover {
    Block t, b, blocks;
    py::ssize_t n = 0;
    py::ssize_t block_count = 0;
    bool is_complex = false;
};

Block take(hxArray* result) {
    Block block(refhost::take_real_data(result));
    if (!block) throw std::bad_alloc();
    return block;
}

Handover collect_results(refhost::Outcome& out) {
    // Three results were requested, and the module creates all three.
    if (out.results.size() != 3 || !out.results[0] || !out.results[1] || !out.results[2]) {
        throw std::logic_error("velmar: internal: the module did not return three results");
    }
    Handover h;
    hxArray* t = out.results[0].get();
    h.n = t->get_dimensions()[0];
    h.is_complex = t->imag_data != nullptr;
    h.block_count = out.results[2]->get_dimensions()[0];
    const std::size_t elements = static_cast<std::size_t>(h.n) * static_cast<std::size_t>(h.n);
    if (h.is_complex) {
        h.t = interleave(t, elements);
        out.results[0].reset();
        h.b = interleave(out.results[1].get(), elements);
        out.results[1].reset();
    } else {
        h.t = take(t);
        h.b = take(out.results[1].get());
    }
    h.blocks = take(out.results[2].get());
    out.results.clear();
    return h;
}

// A NumPy array over a block, which the array owns from then on.
py::array to_numpy(Block data, const py::dtype& dtype, std::vector<py::ssize_t> shape,
                   std::vector<py::ssize_t> strides) {
    double* raw = data.get();
    py::capsule owner(raw, [](void* block) { std::free(block); });
    data.release();
    return py::array(dtype, std::move(shape), std::move(strides), raw, owner);
}

// One call's inputs and outcome. On a worker thread the state is shared
// with the worker, which may outlive the caller's wait: it holds no Python
// object, and its inputs are the host's own copies.
struct CallState {
    MatrixInput matrix;
    refhost::ArrayPtr second, third;
    std::vector<const hxArray*> inputs;

    refhost::Outcome out;
    Handover handover;
    bool out_of_memory = false;
    std::exception_ptr failure;  // any other failure, raised on the caller's thread

    // Set by the caller's thread when it gives up on the call.
    std::atomic<bool> cancelled{false};
    // The module's progress reports not yet handed to the callback.
    bool wants_reports = false;
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, double>> reports;
};

void run(CallState& state, const refhost::ProgressHandler& progress) {
    try {
        state.out = refhost::call(gwFunction, 3, state.inputs, progress);
        if (!state.out.failed) state.handover = collect_results(state.out);
    } catch (const std::bad_alloc&) {
        state.out_of_memory = true;
    } catch (...) {
        state.failure = std::current_exception();
    }
}

// The worker's handler of the module's reports: queues them for the
// callback, and ends a cancelled call.
void on_report(CallState& state, std::int32_t stage, double fraction) {
    if (state.wants_reports) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.reports.emplace_back(stage, fraction);
    }
    if (state.cancelled.load()) refhost::raise(kInterruptedId, kInterruptedMessage);
}

// Hands the queued reports to the callback, with the GIL held.
void deliver_reports(CallState& state, const py::object& progress) {
    std::vector<std::pair<std::int32_t, double>> reports;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        reports.swap(state.reports);
    }
    for (const auto& report : reports) progress(host_support::stage_name(report.first), report.second);
}

// Runs the call on a worker while this thread waits, and returns when it
// has ended; raises what the progress callback or a signal handler raised,
// having cancelled the call.
void run_on_worker(const std::shared_ptr<CallState>& state, const py::object& progress) {
    host_support::wait_for_workers_at_exit();
    host_support::Worker worker([state] {
        CallState& st = *state;
        run(st, [&st](std::int32_t stage, double fraction) { on_report(st, stage, fraction); });
    });
    host_support::wait_for_worker(
        worker, state->cancelled,
        [&](bool done) {
            if (state->wants_reports) deliver_reports(*state, progress);
            if (!done && PyErr_CheckSignals() != 0) throw py::error_already_set();
        },
        [](const auto& wait) {
            py::gil_scoped_release unlocked;
            wait();
        });
}

// One call of the module: inputs (A), (A, bound) or (A, placeholder,
// sizes), three results requested. `progress`, when not None, is called
// with (stage, fraction) for each of the module's reports, on this thread
// while the call runs. `worker` None runs the call on a worker thread when
// A's order calls for one (host_support::runs_on_worker) or a progress
// callback is given; True
// or False forces the choice (for the benchmark). Returns (T, B, blocks,
// warnings, failure): the results, or None each after a failure; the
// warnings as (identifier, message) pairs in the order raised; the failure
// as an (identifier, message) pair, or None.
py::tuple call(const py::array& a, const py::object& bound, const py::object& sizes,
               const py::object& progress, const py::object& worker) {
    const bool on_worker =
        worker.is_none() ? (!progress.is_none() || (a.ndim() == 2 && host_support::runs_on_worker(a.shape(0))))
                         : worker.cast<bool>();
    auto state = std::make_shared<CallState>();
    py::array_t<double, py::array::c_style> list;  // alive until the call is over
    try {
        state->matrix = describe_matrix(a, on_worker);
        state->inputs.push_back(state->matrix.array.get());
        if (!sizes.is_none()) {
            list = sizes.cast<py::array_t<double, py::array::c_style>>();
            const py::ssize_t count = list.size();
            state->second = refhost::make_real(0, 0);
            if (count > kMax32) {
                // The module refuses a list of more than 2^31 - 1 elements
                // before reading it. Such a list is described with two rows of
                // at most 2^31 - 1 columns, more elements than the module takes
                // and never more than the list holds (count / 2 columns would
                // not fit 32 bits from 2^32 elements on), without its data.
                const py::ssize_t cols = std::min<py::ssize_t>(count / 2, kMax32);
                state->third = refhost::make_header_only({2, static_cast<std::int32_t>(cols)});
            } else if (on_worker) {
                // The worker's own copy: the caller may free the list once an
                // interrupt reaches it.
                state->third = refhost::make_real(1, static_cast<std::int32_t>(count));
                if (count != 0) {
                    std::memcpy(state->third->real_data, list.data(),
                                static_cast<std::size_t>(count) * sizeof(double));
                }
            } else {
                state->third = refhost::borrow_double({1, static_cast<std::int32_t>(count)}, list.data());
            }
            state->inputs.push_back(state->second.get());
            state->inputs.push_back(state->third.get());
        } else if (!bound.is_none()) {
            state->second = refhost::make_scalar(bound.cast<double>());
            state->inputs.push_back(state->second.get());
        }
    } catch (const std::bad_alloc&) {
        // The host's own copies of the inputs.
        state->out_of_memory = true;
    }
    {
        // The split copy of a complex A is made before any worker starts:
        // it reads NumPy's buffer, which the caller holds until this returns.
        py::gil_scoped_release unlocked;
        try {
            if (!state->out_of_memory && state->matrix.interleaved != nullptr) {
                split_complex(state->matrix);
            }
            state->matrix.interleaved = nullptr;
        } catch (const std::bad_alloc&) {
            state->out_of_memory = true;
        }
    }

    if (!state->out_of_memory) {
        if (on_worker) {
            state->wants_reports = !progress.is_none();
            run_on_worker(state, progress);
        } else {
            py::gil_scoped_release unlocked;
            run(*state, {});
        }
    }
    last_module_peak_bytes = state->out.peak_bytes;
    if (state->failure) std::rethrow_exception(state->failure);
    refhost::Outcome& out = state->out;

    py::list warnings;
    for (const refhost::Warning& w : out.warnings) {
        warnings.append(py::make_tuple(w.identifier, w.message));
    }
    if (state->out_of_memory) {
        return py::make_tuple(py::none(), py::none(), py::none(), warnings,
                              py::make_tuple(std::string(refhost::kOutOfMemoryId),
                                             std::string(refhost::kOutOfMemoryMessage)));
    }
    if (out.failed) {
        return py::make_tuple(py::none(), py::none(), py::none(), warnings,
                              py::make_tuple(out.error_identifier, out.error_message));
    }
    Handover& handover = state->handover;
    const py::ssize_t n = handover.n;
    const py::dtype matrix_type =
        handover.is_complex ? py::dtype::of<std::complex<double>>() : py::dtype::of<double>();
    const py::ssize_t item = matrix_type.itemsize();
    py::array T = to_numpy(std::move(handover.t), matrix_type, {n, n}, {item, item * n});
    py::array B = to_numpy(std::move(handover.b), matrix_type, {n, n}, {item, item * n});
    py::array blocks = to_numpy(std::move(handover.blocks), py::dtype::of<double>(),
                                {handover.block_count}, {static_cast<py::ssize_t>(sizeof(double))});
    return py::make_tuple(T, B, blocks, warnings, py::none());
}

}  // namespace

PYBIND11_MODULE(_velmar, m) {
    // The memory check's headroom counts the BLAS threads as configured,
    // also inside another thread's real automatic call.
    refhost::set_blas_thread_count(&velmar::blas_threads_as_configured);
    m.doc() = "The velmar module's host over NumPy arrays (use velmar.block_diagonalize).";
    m.def("call", &call, py::arg("a"), py::arg("bound"), py::arg("sizes"),
          py::arg("progress") = py::none(), py::arg("worker") = py::none());
    m.def(
        "running_workers", [] { return host_support::Worker::running(); },
        "Calls still running on worker threads, interrupted ones included.");
    m.def(
        "last_module_peak_bytes", [] { return last_module_peak_bytes; },
        "Peak bytes the module held (blocks and arrays) in this thread's last call.");
    velmar_python::register_analysis(m);
}
