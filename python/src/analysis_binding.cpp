// The analysis of a result (analysis/analysis.h) for Python: each function
// of velmar/_analysis.py converts its arguments, calls one function here,
// and turns what comes back into its result type, warnings and errors.
//
// - Inputs. Matrices reach here as NumPy arrays that the Python layer has
//   made Fortran-ordered, aligned float64 or complex128 when they are 2-D;
//   they are lent to the core as they are. An array that is not 2-D (or
//   whose dimensions do not fit 32 bits) is shown to the core as a 1-by-0
//   matrix, which no square check passes, so that the core refuses it with
//   its own message. Block lists come as contiguous float64 arrays.
// - The core runs with the GIL released. Its host services are the
//   functions below: the module call, which makes velmar(S, bound) and
//   velmar(S, [], sizes) through refhost::call and gwFunction, as
//   velmar.block_diagonalize does; a Python key of order_blocks and a
//   Python region of split_by_region, each called with the GIL held. What
//   such a function raises, and a KeyboardInterrupt that Python's signal
//   handlers raise at the module's or the Schur reduction's progress
//   reports, is saved, stops the core (it returns kCallbackFailed) and is
//   raised again here, as the same exception.
// - Results. Every function returns (value, warnings, failure), as
//   _velmar.call does: the warnings as (identifier, message) pairs in the
//   order met, the failure as an (identifier, message) pair or None (and
//   the value None). The core's matrices are handed to NumPy without a
//   copy: each array owns the vector that holds its data.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "gateway/host_interface.h"
#include "refhost/reference_host.h"

namespace py = pybind11;
namespace va = velmar_analysis;

namespace velmar_python {

namespace {

using cplx = std::complex<double>;

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// How the host ends a module call that Ctrl-C interrupted; the caller sees
// the KeyboardInterrupt instead.
const char kInterruptedId[] = "velmar:Interrupted";
const char kInterruptedMessage[] = "The call was interrupted.";

// ---- Inputs --------------------------------------------------------------------------

va::MatrixIn matrix_in(const py::array& a) {
    va::MatrixIn m;
    if (a.ndim() != 2 || a.shape(0) > kMax32 || a.shape(1) > kMax32) {
        m.rows = 1;  // never square, never read
        return m;
    }
    const int flags = a.flags();
    if (!(flags & py::array::f_style) || !(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
        throw py::type_error("velmar: internal: matrices must reach the host Fortran-ordered");
    }
    const auto rows = static_cast<int>(a.shape(0));
    const auto cols = static_cast<int>(a.shape(1));
    if (a.dtype().is(py::dtype::of<double>())) {
        return va::real_matrix(rows, cols, static_cast<const double*>(a.data()));
    }
    if (a.dtype().is(py::dtype::of<cplx>())) {
        return va::complex_matrix(rows, cols, static_cast<const cplx*>(a.data()));
    }
    throw py::type_error("velmar: internal: matrices must reach the host as float64 or complex128");
}

using List = py::array_t<double, py::array::c_style>;

va::BlockList block_list(const List& list) {
    va::BlockList blocks;
    blocks.count = static_cast<std::size_t>(list.size());
    blocks.data = blocks.count == 0 ? nullptr : list.data();
    return blocks;
}

// ---- Results -------------------------------------------------------------------------

// A NumPy array that owns `data`: a rows-by-cols matrix in Fortran order, or
// (cols < 0) a vector of rows elements.
template <typename T>
py::array owning_array(std::vector<T>&& data, py::ssize_t rows, py::ssize_t cols) {
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    std::vector<py::ssize_t> shape, strides;
    if (cols < 0) {
        shape = {rows};
        strides = {item};
    } else {
        shape = {rows, cols};
        strides = {item, item * rows};
    }
    if (data.empty()) return py::array(py::dtype::of<T>(), shape, strides);
    auto* owned = new std::vector<T>(std::move(data));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array(py::dtype::of<T>(), shape, strides, owned->data(), owner);
}

py::array to_numpy(va::Matrix&& m) {
    if (m.is_complex) return owning_array(std::move(m.complex), m.rows, m.cols);
    return owning_array(std::move(m.real), m.rows, m.cols);
}

py::array vector_of(std::vector<double>&& v) {
    const auto size = static_cast<py::ssize_t>(v.size());
    return owning_array(std::move(v), size, -1);
}

py::array sizes_of(const std::vector<int>& sizes) {
    return vector_of(std::vector<double>(sizes.begin(), sizes.end()));
}

py::list warnings_of(const std::vector<va::Warning>& warnings) {
    py::list list;
    for (const va::Warning& w : warnings) list.append(py::make_tuple(w.identifier, w.message));
    return list;
}

// ---- The host's services ---------------------------------------------------------------

// One call's services and what made them fail.
struct CallHost {
    py::object key;     // order_blocks: the key function, or None
    py::object region;  // split_by_region: the region function, or None
    std::exception_ptr python_failure;  // raised by Python code, re-raised as it is
    bool module_failed = false;         // the module refused a call: its error
    std::string module_identifier, module_message;

    // Saves the Python error that is set (the GIL held).
    void save_python_error() {
        try {
            throw py::error_already_set();
        } catch (...) {
            python_failure = std::current_exception();
        }
    }

    // Runs Python's signal handlers (Ctrl-C); true when one raised.
    bool interrupted() {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        save_python_error();
        return true;
    }
};

// The matrix of a module result, as the core takes it.
va::Matrix from_host(const hxArray* array) {
    va::Matrix m;
    const std::int32_t* dimensions = array->get_dimensions();
    m.rows = dimensions[0];
    m.cols = dimensions[1];
    const std::size_t count = static_cast<std::size_t>(refhost::element_count(array));
    const auto* re = static_cast<const double*>(array->real_data);
    if (array->imag_data == nullptr) {
        m.real.assign(re, re + count);
        return m;
    }
    const auto* im = static_cast<const double*>(array->imag_data);
    m.is_complex = true;
    m.complex.resize(count);
    for (std::size_t k = 0; k < count; ++k) m.complex[k] = cplx(re[k], im[k]);
    return m;
}

// velmar(A), velmar(A, bound) or velmar(A, [], sizes): the module's entry
// point through the reference host, as velmar.block_diagonalize calls it.
int module_call(void* context, const va::ModuleRequest& request, va::ModuleResult* result) {
    auto& host = *static_cast<CallHost*>(context);
    try {
        const va::MatrixIn& a = request.A;
        const auto n = static_cast<std::int32_t>(a.rows);
        refhost::ArrayPtr matrix, second, third;
        if (a.is_complex) {
            const std::size_t count = static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(a.cols);
            std::vector<double> re(count), im(count);
            for (std::size_t k = 0; k < count; ++k) {
                re[k] = a.complex[k].real();
                im[k] = a.complex[k].imag();
            }
            matrix = refhost::make_complex(n, static_cast<std::int32_t>(a.cols), re, im);
        } else {
            matrix = refhost::borrow_double({n, static_cast<std::int32_t>(a.cols)}, a.real);
        }
        std::vector<const hxArray*> inputs{matrix.get()};
        if (request.mode == va::ModuleMode::automatic) {
            second = refhost::make_scalar(request.bound);
            inputs.push_back(second.get());
        } else if (request.mode == va::ModuleMode::prescribed) {
            second = refhost::make_real(0, 0);
            third = refhost::make_real(static_cast<std::int32_t>(request.sizes.count), 1,
                                       std::vector<double>(request.sizes.data,
                                                           request.sizes.data + request.sizes.count));
            inputs.push_back(second.get());
            inputs.push_back(third.get());
        }
        refhost::Outcome out = refhost::call(gwFunction, 3, inputs, [&host](std::int32_t, double) {
            if (host.interrupted()) refhost::raise(kInterruptedId, kInterruptedMessage);
        });
        if (out.failed) {
            if (!host.python_failure) {
                host.module_failed = true;
                host.module_identifier = out.error_identifier;
                host.module_message = out.error_message;
            }
            return 1;
        }
        result->T = from_host(out.results[0].get());
        result->B = from_host(out.results[1].get());
        const hxArray* blocks = out.results[2].get();
        const auto* data = static_cast<const double*>(blocks->real_data);
        result->blocks.assign(data, data + refhost::element_count(blocks));
        for (const refhost::Warning& w : out.warnings) {
            result->warnings.push_back(va::Warning{w.identifier, w.message});
        }
        return 0;
    } catch (const std::bad_alloc&) {
        host.module_failed = true;
        host.module_identifier = refhost::kOutOfMemoryId;
        host.module_message = "Out of memory.";
        return 1;
    }
}

// The analysis's own Schur reduction reports: Ctrl-C stops it.
int progress(void* context, double) {
    return static_cast<CallHost*>(context)->interrupted() ? 1 : 0;
}

int key_function(void* context, const cplx* values, int count, double* key) {
    auto& host = *static_cast<CallHost*>(context);
    py::gil_scoped_acquire gil;
    try {
        py::array_t<cplx> block(count);
        for (int k = 0; k < count; ++k) block.mutable_data()[k] = values[k];
        *key = host.key(block).cast<double>();
        return 0;
    } catch (...) {
        host.python_failure = std::current_exception();
        return 1;
    }
}

int region_function(void* context, cplx z, int* in_region) {
    auto& host = *static_cast<CallHost*>(context);
    py::gil_scoped_acquire gil;
    try {
        *in_region = host.region(py::cast(z)).cast<bool>() ? 1 : 0;
        return 0;
    } catch (...) {
        host.python_failure = std::current_exception();
        return 1;
    }
}

va::Host host_of(CallHost& host) {
    va::Host h;
    h.call = module_call;
    h.progress = progress;
    h.context = &host;
    return h;
}

// Runs the core without the GIL, then hands back (value(), warnings, None),
// or (None, warnings, failure) when the core failed; what a host service
// raised is raised again.
template <typename Core, typename Value>
py::tuple run(CallHost& host, Core&& core, const std::vector<va::Warning>* warnings, Value&& value) {
    va::Status status;
    {
        py::gil_scoped_release unlocked;
        status = core();
    }
    if (status.identifier == va::kCallbackFailed) {
        if (host.python_failure) std::rethrow_exception(host.python_failure);
        if (host.module_failed) {
            status.identifier = host.module_identifier;
            status.message = host.module_message;
        } else {
            status.identifier = "velmar:UnexpectedFailure";
        }
    }
    py::list raised = warnings != nullptr ? warnings_of(*warnings) : py::list();
    if (!status.ok()) {
        return py::make_tuple(py::none(), raised, py::make_tuple(status.identifier, status.message));
    }
    return py::make_tuple(value(), raised, py::none());
}

// ---- The functions -----------------------------------------------------------------------

py::tuple partition(int n, const List& blocks) {
    CallHost host;
    std::vector<int> sizes;
    const va::BlockList list = block_list(blocks);
    return run(host, [&] { return va::partition(n, list, &sizes); }, nullptr,
               [&] { return py::cast(sizes); });
}

py::array probe_signs(int n) {
    std::vector<double> signs(static_cast<std::size_t>(n) * va::kProbes);
    if (n > 0) va::probe_signs(n, signs.data());
    return owning_array(std::move(signs), n, va::kProbes);
}

py::tuple block_eigenvalues(const py::array& b, const List& blocks) {
    CallHost host;
    const va::MatrixIn B = matrix_in(b);
    const va::BlockList list = block_list(blocks);
    va::BlockValues result;
    return run(host, [&] { return va::block_eigenvalues(B, list, &result); }, nullptr,
               [&] {
                   py::list values;
                   std::size_t at = 0;
                   for (const int r : result.sizes) {
                       std::vector<cplx> block(result.values.begin() + static_cast<std::ptrdiff_t>(at),
                                               result.values.begin() + static_cast<std::ptrdiff_t>(at) + r);
                       values.append(owning_array(std::move(block), r, -1));
                       at += static_cast<std::size_t>(r);
                   }
                   return values;
               });
}

py::tuple conditioning(const py::array& t, const List& blocks) {
    CallHost host;
    const va::MatrixIn T = matrix_in(t);
    const va::BlockList list = block_list(blocks);
    va::Conditioning result;
    return run(host, [&] { return va::conditioning(T, list, &result); }, nullptr,
               [&] {
                   return py::make_tuple(result.condition,
                                         vector_of(std::move(result.projector_norms)));
               });
}

va::OrderKey order_key(CallHost& host, const py::object& key) {
    va::OrderKey k;
    if (py::isinstance<py::str>(key)) {
        k.kind = key.cast<std::string>() == "modulus" ? va::KeyKind::modulus : va::KeyKind::real_part;
    } else {
        host.key = key;
        k.kind = va::KeyKind::function;
        k.function = key_function;
        k.context = &host;
    }
    return k;
}

py::tuple order_blocks(const py::array& t, const py::array& b, const List& blocks,
                       const py::object& key, bool descending) {
    CallHost host;
    const va::MatrixIn T = matrix_in(t), B = matrix_in(b);
    const va::OrderKey k = order_key(host, key);
    const va::BlockList list = block_list(blocks);
    va::Ordered result;
    return run(host, [&] { return va::order_blocks(T, B, list, k, descending, &result); },
               nullptr, [&] {
                   py::array new_t = to_numpy(std::move(result.T));
                   py::array new_b = to_numpy(std::move(result.B));
                   return py::make_tuple(new_t, new_b, sizes_of(result.sizes));
               });
}

py::tuple limit_condition(const py::array& a, double target) {
    CallHost host;
    const va::MatrixIn A = matrix_in(a);
    va::ConditionLimit result;
    return run(host, [&] { return va::limit_condition(A, target, host_of(host), &result); },
               &result.warnings, [&] {
                   py::array t = to_numpy(std::move(result.T));
                   py::array b = to_numpy(std::move(result.B));
                   return py::make_tuple(t, b, vector_of(std::move(result.blocks)),
                                         result.condition, result.bound, result.trials);
               });
}

py::tuple split_by_region(const py::array& a, const py::object& region) {
    CallHost host;
    const va::MatrixIn A = matrix_in(a);
    va::Region r;
    if (py::isinstance<py::str>(region)) {
        const std::string name = region.cast<std::string>();
        r.kind = name == "left"     ? va::RegionKind::left
                 : name == "right"  ? va::RegionKind::right
                 : name == "inside" ? va::RegionKind::inside
                                    : va::RegionKind::outside;
    } else {
        host.region = region;
        r.kind = va::RegionKind::function;
        r.function = region_function;
        r.context = &host;
    }
    va::Separation result;
    return run(host, [&] { return va::split_by_region(A, r, host_of(host), &result); },
               &result.warnings, [&] {
                   py::array t = to_numpy(std::move(result.T));
                   py::array b = to_numpy(std::move(result.B));
                   return py::make_tuple(t, b, vector_of(std::move(result.blocks)), result.first);
               });
}

// split: "automatic" (bound None for the default), "limit" (target) or
// "prescribed" (sizes); key None for no order.
py::tuple modal_coordinates(const py::array& a, const py::array& b, const py::array& c,
                            const std::string& split, const py::object& bound, double target,
                            const List& sizes, const py::object& key, bool descending) {
    CallHost host;
    const va::MatrixIn A = matrix_in(a), B = matrix_in(b), C = matrix_in(c);
    va::ModalRequest request;
    if (split == "limit") {
        request.split = va::ModalSplit::limit;
        request.target = target;
    } else if (split == "prescribed") {
        request.split = va::ModalSplit::prescribed;
        request.sizes = block_list(sizes);
    } else {
        request.split = va::ModalSplit::automatic;
        request.have_bound = !bound.is_none();
        if (request.have_bound) request.bound = bound.cast<double>();
    }
    if (!key.is_none()) {
        request.order = true;
        request.key = order_key(host, key);
        request.descending = descending;
    }
    va::Modal result;
    return run(host, [&] { return va::modal_coordinates(A, B, C, request, host_of(host), &result); },
               &result.warnings, [&] {
                   py::array am = to_numpy(std::move(result.Am));
                   py::array bm = to_numpy(std::move(result.Bm));
                   py::array cm = to_numpy(std::move(result.Cm));
                   py::array t = to_numpy(std::move(result.T));
                   return py::make_tuple(am, bm, cm, t, vector_of(std::move(result.blocks)));
               });
}

// The picture's data as a dict of its fields (analysis.h, PictureData):
// the positions and the cells as float64 arrays (the cells cells-by-cells),
// the groups as (x, y, members) with members an int64 array, the ranges as
// pairs.
py::tuple picture_data(const py::array& b, const List& blocks) {
    CallHost host;
    const va::MatrixIn B = matrix_in(b);
    const va::BlockList list = block_list(blocks);
    va::PictureData result;
    return run(host, [&] { return va::picture_data(B, list, va::kPictureCells, &result); }, nullptr,
               [&] {
                   py::list groups;
                   for (va::CoincidentGroup& g : result.coincident) {
                       const auto size = static_cast<py::ssize_t>(g.members.size());
                       std::vector<std::int64_t> members(g.members.begin(), g.members.end());
                       groups.append(py::make_tuple(g.x, g.y, owning_array(std::move(members), size, -1)));
                   }
                   const auto values = static_cast<py::ssize_t>(result.values.size());
                   py::dict d;
                   d["sizes"] = py::cast(result.sizes);
                   d["values"] = owning_array(std::move(result.values), values, -1);
                   d["unit_exponent"] = result.unit_exponent;
                   d["x"] = vector_of(std::move(result.x));
                   d["y"] = vector_of(std::move(result.y));
                   d["real_range"] = py::make_tuple(result.real_range[0], result.real_range[1]);
                   d["imag_range"] = py::make_tuple(result.imag_range[0], result.imag_range[1]);
                   d["not_finite"] = result.not_finite;
                   d["note"] = result.note;
                   d["coincident"] = groups;
                   d["title"] = result.title;
                   d["ticks"] = py::cast(result.ticks);
                   d["cells"] = owning_array(std::move(result.cell_log10), result.cells, result.cells);
                   d["log10_range"] = py::make_tuple(result.log10_range[0], result.log10_range[1]);
                   return d;
               });
}

}  // namespace

void register_analysis(py::module_& m) {
    m.def("partition", &partition, py::arg("n"), py::arg("blocks"));
    m.def("probe_signs", &probe_signs, py::arg("n"));
    m.def("block_eigenvalues", &block_eigenvalues, py::arg("b"), py::arg("blocks"));
    m.def("conditioning", &conditioning, py::arg("t"), py::arg("blocks"));
    m.def("order_blocks", &order_blocks, py::arg("t"), py::arg("b"), py::arg("blocks"),
          py::arg("key"), py::arg("descending"));
    m.def("limit_condition", &limit_condition, py::arg("a"), py::arg("target"));
    m.def("split_by_region", &split_by_region, py::arg("a"), py::arg("region"));
    m.def("modal_coordinates", &modal_coordinates, py::arg("a"), py::arg("b"), py::arg("c"),
          py::arg("split"), py::arg("bound"), py::arg("target"), py::arg("sizes"), py::arg("key"),
          py::arg("descending"));
    m.def("picture_data", &picture_data, py::arg("b"), py::arg("blocks"));
}

}  // namespace velmar_python
