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

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gateway/host_interface.h"
#include "refhost/reference_host.h"

namespace py = pybind11;

namespace {

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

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

MatrixInput describe_matrix(const py::array& a) {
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
        input.array = refhost::borrow_double({rows, cols}, static_cast<const double*>(a.data()));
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

// One call of the module: inputs (A), (A, bound) or (A, placeholder,
// sizes), three results requested. Returns (T, B, blocks, warnings,
// failure): the results, or None each after a failure; the warnings as
// (identifier, message) pairs in the order raised; the failure as an
// (identifier, message) pair, or None.
py::tuple call(const py::array& a, const py::object& bound, const py::object& sizes) {
    MatrixInput matrix = describe_matrix(a);
    refhost::ArrayPtr second, third;
    py::array_t<double, py::array::c_style> list;  // alive until the call is over
    std::vector<const hxArray*> inputs{matrix.array.get()};
    if (!sizes.is_none()) {
        list = sizes.cast<py::array_t<double, py::array::c_style>>();
        const py::ssize_t count = list.size();
        // A list too long for a 32-bit dimension is described with two
        // rows, so that its element count (which the module refuses beyond
        // 32 bits, before reading it) never exceeds the data.
        const std::int32_t rows = count > kMax32 ? 2 : 1;
        const std::int32_t cols = static_cast<std::int32_t>(count > kMax32 ? count / 2 : count);
        second = refhost::make_real(0, 0);
        third = refhost::borrow_double({rows, cols}, list.data());
        inputs.push_back(second.get());
        inputs.push_back(third.get());
    } else if (!bound.is_none()) {
        second = refhost::make_scalar(bound.cast<double>());
        inputs.push_back(second.get());
    }

    refhost::Outcome out;
    Handover handover;
    bool out_of_memory = false;
    {
        py::gil_scoped_release unlocked;
        try {
            if (matrix.interleaved != nullptr) split_complex(matrix);
            out = refhost::call(gwFunction, 3, inputs);
            last_module_peak_bytes = out.peak_bytes;
            if (!out.failed) handover = collect_results(out);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }

    py::list warnings;
    for (const refhost::Warning& w : out.warnings) {
        warnings.append(py::make_tuple(w.identifier, w.message));
    }
    if (out_of_memory) {
        return py::make_tuple(py::none(), py::none(), py::none(), warnings,
                              py::make_tuple(refhost::kOutOfMemoryId, refhost::kOutOfMemoryMessage));
    }
    if (out.failed) {
        return py::make_tuple(py::none(), py::none(), py::none(), warnings,
                              py::make_tuple(out.error_identifier, out.error_message));
    }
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
    m.doc() = "The velmar module's host over NumPy arrays (use velmar.block_diagonalize).";
    m.def("call", &call, py::arg("a"), py::arg("bound"), py::arg("sizes"));
    m.def(
        "last_module_peak_bytes", [] { return last_module_peak_bytes; },
        "Peak bytes the module held (blocks and arrays) in this thread's last call.");
}
