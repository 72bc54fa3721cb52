// The analysis functions of the Octave package (velmar_block_eigenvalues,
// velmar_conditioning, velmar_order_blocks, velmar_limit_condition,
// velmar_split_by_region, velmar_modal_coordinates, and the figures that
// velmar_picture draws) as one function of velmar.oct,
// __velmar_analysis__ (what, ...), which their .m files call:
// the .m files keep the help texts, the usage checks and the %! tests,
// this file converts Octave's values to the analysis core's buffers
// (analysis/analysis.h) and its results back, and the core computes.
//
// The core's host services are Octave's own: a module call is the oct-file's
// velmar function itself (Fvelmar, the very code `velmar (A, bound)` runs),
// with its warnings held back (octave/oct_kept_warnings.h) and handed to the
// core, which returns those of the result it chose; a function handle key or
// region is called through feval. A callback that fails saves its exception
// (an Octave error, an interrupt, an allocation failure) and answers
// nonzero; the core stops, and the exception goes on from here unchanged.
//
// Everything runs on Octave's thread: module calls of large orders wait on
// their worker as velmar's own do, and the progress reports of the core's
// Schur reduction look for an interrupt.
//
// Octave finds this function through PKG_ADD beside the oct-file
// (autoload ("__velmar_analysis__", "velmar.oct")).
#include <octave/oct.h>
#include <octave/ov-cx-mat.h>
#include <octave/ov-re-mat.h>
#include <octave/parse.h>
#include <octave/quit.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "blockdiag/schur/blas_threads.h"
#include "host_support/system_memory.h"
#include "octave/oct_kept_warnings.h"

namespace va = velmar_analysis;

// velmar itself, defined in oct_adapter.cpp.
FORWARD_DECLARE_FUN(velmar);

namespace {

// ---- Errors and warnings ---------------------------------------------------------

// One call of an analysis function: its name for messages, and a failure
// that a callback saved for re-raising.
struct Context {
    std::string name;  // "velmar_conditioning"
    std::exception_ptr saved;
    // The modal form hands the user's own bound or block list to velmar,
    // as velmar (A, bound) and velmar (A, [], sizes) would take them.
    const octave_value* bound_value = nullptr;
    const octave_value* sizes_value = nullptr;
    // Function handles of a key or a region.
    octave_value function;
};

[[noreturn]] void fail(const Context& c, const std::string& identifier,
                       const std::string& message) {
    error_with_id(identifier.c_str(), "%s: %s", c.name.c_str(), message.c_str());
}

// A failed status becomes the error: the callback's own when one stopped the
// call, otherwise the core's identifier and message after the function's name.
void check(const Context& c, const va::Status& status) {
    if (status.ok()) return;
    if (status.identifier == va::kCallbackFailed && c.saved) std::rethrow_exception(c.saved);
    fail(c, status.identifier, status.message);
}

// The core's warnings, in order, after the function's name; one turned
// into an error ends the call here.
void issue(const Context& c, const std::vector<va::Warning>& warnings) {
    for (const va::Warning& w : warnings) {
        warning_with_id(w.identifier.c_str(), "%s: %s", c.name.c_str(), w.message.c_str());
    }
}

// Refuses, before anything is allocated, a call whose peak the system
// cannot give: the check and message of velmar's own calls (below 16 MiB the
// system's figures are not read; a failing allocation is still
// velmar:OutOfMemory).
void reserve(const Context& c, std::size_t bytes) {
    const std::string refusal = host_support::reservation_refusal(
        bytes, host_support::headroom_threads(velmar::blas_threads_as_configured()));
    if (!refusal.empty()) fail(c, "velmar:OutOfMemory", refusal);
}

// ---- Arguments -------------------------------------------------------------------

// A matrix argument as the core reads it: Octave's array, held for the call,
// and the view of its data (Octave's complex storage is interleaved, as the
// core takes it).
struct MatrixArgument {
    NDArray real;
    ComplexNDArray complex;
    va::MatrixIn view;
    int order() const { return view.rows; }
};

// A full two-dimensional double matrix, real or complex (a range, a diagonal
// or a permutation matrix as the full matrix it stands for), with sides that
// the core's counts hold; false for anything else.
bool matrix_argument(const octave_value& value, MatrixArgument* out) {
    const builtin_type_t type = value.builtin_type();
    if ((type != btyp_double && type != btyp_complex) || value.issparse() || value.ndims() != 2) {
        return false;
    }
    const dim_vector dv = value.dims();
    constexpr octave_idx_type kLargestSide = std::numeric_limits<int>::max();
    if (dv(0) > kLargestSide || dv(1) > kLargestSide) return false;
    if (type == btyp_complex) {
        out->complex = value.complex_array_value();
        out->view = va::complex_matrix(static_cast<int>(dv(0)), static_cast<int>(dv(1)),
                                       out->complex.data());
    } else {
        out->real = value.array_value();
        out->view =
            va::real_matrix(static_cast<int>(dv(0)), static_cast<int>(dv(1)), out->real.data());
    }
    return true;
}

// T, B or A of the analysis functions: velmar:OutputArguments as velmar
// words it when it is no double matrix; its shape and entries are the
// core's to check.
MatrixArgument square_argument(const Context& c, const octave_value& value, const char* what) {
    MatrixArgument m;
    if (!matrix_argument(value, &m)) {
        fail(c, "velmar:OutputArguments",
             std::string(what) + " must be a square matrix of doubles");
    }
    return m;
}

// A block list: real numbers of any numeric class or logical values, as
// doubles (the core reads them as the module reads its lists).
struct ListArgument {
    NDArray values;
    va::BlockList list() const {
        return {values.numel() > 0 ? values.data() : nullptr,
                static_cast<std::size_t>(values.numel())};
    }
};

ListArgument list_argument(const Context& c, const octave_value& value) {
    if (!(value.isnumeric() || value.islogical()) || value.iscomplex()) {
        fail(c, "velmar:SizeMismatch", "blocks must be real numbers");
    }
    ListArgument l;
    l.values = value.array_value();
    return l;
}

// A condition target: a real scalar of any numeric class.
double target_argument(const Context& c, const octave_value& value) {
    if (!value.isnumeric() || value.iscomplex() || value.numel() != 1) {
        fail(c, "velmar:InputArguments", "The condition target must be a real scalar.");
    }
    return value.double_value();
}

bool is_text(const octave_value& value, const char* text) {
    return value.is_string() && value.rows() <= 1 && value.string_value() == text;
}

bool descending_argument(const Context& c, const octave_value& value) {
    if (is_text(value, "ascend")) return false;
    if (is_text(value, "descend")) return true;
    fail(c, "velmar:InputArguments", "the direction must be \"ascend\" or \"descend\"");
}

bool all_finite(const MatrixArgument& m) {
    if (m.view.is_complex) {
        return std::all_of(
            m.complex.data(), m.complex.data() + m.complex.numel(),
            [](const Complex& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); });
    }
    return std::all_of(m.real.data(), m.real.data() + m.real.numel(),
                       [](double x) { return std::isfinite(x); });
}

// ---- Results ---------------------------------------------------------------------

// A core matrix as an Octave value, narrowed to real when every imaginary
// part is zero (as velmar's results are).
octave_value to_octave(const va::Matrix& m) {
    if (m.is_complex) {
        ComplexMatrix z(m.rows, m.cols);
        std::copy(m.complex.begin(), m.complex.end(), z.fortran_vec());
        return octave_value(z);
    }
    Matrix x(m.rows, m.cols);
    std::copy(m.real.begin(), m.real.end(), x.fortran_vec());
    return octave_value(x);
}

template <typename T>
octave_value column(const std::vector<T>& values) {
    ColumnVector v(static_cast<octave_idx_type>(values.size()));
    std::copy(values.begin(), values.end(), v.fortran_vec());
    return octave_value(v);
}

// A core buffer as an Octave value that stays complex when the buffer is
// (velmar then runs its complex mode on it, as on the core's own data).
octave_value module_input(const va::MatrixIn& m) {
    if (m.is_complex) {
        ComplexNDArray z(dim_vector(m.rows, m.cols));
        std::copy(m.complex, m.complex + z.numel(), z.fortran_vec());
        return octave_value(new octave_complex_matrix(z));
    }
    NDArray x(dim_vector(m.rows, m.cols));
    std::copy(m.real, m.real + x.numel(), x.fortran_vec());
    return octave_value(x);
}

// An Octave result of velmar as a core matrix.
va::Matrix from_octave(const octave_value& value) {
    va::Matrix m;
    m.rows = static_cast<int>(value.rows());
    m.cols = static_cast<int>(value.columns());
    m.is_complex = value.iscomplex();
    if (m.is_complex) {
        const ComplexNDArray z = value.complex_array_value();
        m.complex.assign(z.data(), z.data() + z.numel());
    } else {
        const NDArray x = value.array_value();
        m.real.assign(x.data(), x.data() + x.numel());
    }
    return m;
}

// ---- The host's services ---------------------------------------------------------

// Holds velmar's warnings back for as long as it lives.
class KeptWarnings {
public:
    KeptWarnings() : previous_(velmar_octave::kept_warnings) {
        velmar_octave::kept_warnings = &list_;
    }
    ~KeptWarnings() { velmar_octave::kept_warnings = previous_; }
    KeptWarnings(const KeptWarnings&) = delete;
    KeptWarnings& operator=(const KeptWarnings&) = delete;
    const std::vector<velmar_octave::KeptWarning>& list() const { return list_; }

private:
    std::vector<velmar_octave::KeptWarning>* previous_;
    std::vector<velmar_octave::KeptWarning> list_;
};

// One module call: velmar (A), velmar (A, bound) or velmar (A, [], sizes).
int module_call(void* context, const va::ModuleRequest& request, va::ModuleResult* result) {
    Context& c = *static_cast<Context*>(context);
    try {
        octave_value_list in;
        in(0) = module_input(request.A);
        if (request.mode == va::ModuleMode::automatic) {
            in(1) = c.bound_value != nullptr ? *c.bound_value : octave_value(request.bound);
        } else if (request.mode == va::ModuleMode::prescribed) {
            in(1) = Matrix();
            if (c.sizes_value != nullptr) {
                in(2) = *c.sizes_value;
            } else {
                ColumnVector sizes(static_cast<octave_idx_type>(request.sizes.count));
                std::copy(request.sizes.data, request.sizes.data + request.sizes.count,
                          sizes.fortran_vec());
                in(2) = sizes;
            }
        }
        octave_value_list out;
        std::vector<velmar_octave::KeptWarning> warnings;
        {
            KeptWarnings kept;
            out = Fvelmar(in, 3);
            warnings = kept.list();
        }
        result->T = from_octave(out(0));
        result->B = from_octave(out(1));
        const NDArray blocks = out(2).array_value();
        result->blocks.assign(blocks.data(), blocks.data() + blocks.numel());
        result->warnings.clear();
        for (const velmar_octave::KeptWarning& w : warnings) {
            result->warnings.push_back({w.identifier, w.message});
        }
        return 0;
    } catch (...) {
        c.saved = std::current_exception();
        return 1;
    }
}

// The core's Schur reduction reports: an interrupt stops it there.
int progress(void* context, double /*fraction*/) {
    Context& c = *static_cast<Context*>(context);
    try {
        octave_quit();
        return 0;
    } catch (...) {
        c.saved = std::current_exception();
        return 1;
    }
}

va::Host host_of(Context& c) {
    va::Host host;
    host.call = module_call;
    host.progress = progress;
    host.context = &c;
    return host;
}

// A function handle key: the block's eigenvalues (a column, real when
// none has an imaginary part) in, a real scalar out.
int key_function(void* context, const va::cplx* values, int count, double* key) {
    Context& c = *static_cast<Context*>(context);
    try {
        ComplexColumnVector v(count);
        std::copy(values, values + count, v.fortran_vec());
        const octave_value_list out = octave::feval(c.function, ovl(v), 1);
        if (out.length() < 1 || !(out(0).isnumeric() || out(0).islogical()) || out(0).iscomplex() ||
            out(0).numel() != 1) {
            fail(c, "velmar:InputArguments", "the key function must return a real scalar");
        }
        *key = out(0).double_value();
        return 0;
    } catch (...) {
        c.saved = std::current_exception();
        return 1;
    }
}

// A function handle region: an eigenvalue in (real when its imaginary part
// is zero), true or false out.
int region_function(void* context, va::cplx z, int* in_region) {
    Context& c = *static_cast<Context*>(context);
    try {
        const octave_value_list out = octave::feval(c.function, ovl(octave_value(z)), 1);
        if (out.length() < 1 || !(out(0).isnumeric() || out(0).islogical()) || out(0).iscomplex() ||
            out(0).numel() != 1) {
            fail(c, "velmar:InputArguments", "the region function must return true or false");
        }
        *in_region = out(0).is_true() ? 1 : 0;
        return 0;
    } catch (...) {
        c.saved = std::current_exception();
        return 1;
    }
}

va::OrderKey key_argument(Context& c, const octave_value& value) {
    va::OrderKey key;
    if (is_text(value, "real")) {
        key.kind = va::KeyKind::real_part;
    } else if (is_text(value, "modulus")) {
        key.kind = va::KeyKind::modulus;
    } else if (value.is_function_handle()) {
        key.kind = va::KeyKind::function;
        key.function = key_function;
        key.context = &c;
        c.function = value;
    } else {
        fail(c, "velmar:InputArguments",
             "the key must be \"real\", \"modulus\" or a function handle");
    }
    return key;
}

// ---- The functions ---------------------------------------------------------------

// [values, sizes] = velmar_block_eigenvalues (B, blocks)
octave_value_list block_eigenvalues(Context& c, const octave_value_list& args) {
    const MatrixArgument B = square_argument(c, args(1), "B");
    const ListArgument blocks = list_argument(c, args(2));
    reserve(c, va::peak_bytes(va::Function::block_eigenvalues, B.order(), B.view.is_complex));
    va::BlockValues r;
    check(c, va::block_eigenvalues(B.view, blocks.list(), &r));
    Cell values(dim_vector(static_cast<octave_idx_type>(r.sizes.size()), 1));
    std::size_t at = 0;
    for (std::size_t k = 0; k < r.sizes.size(); ++k) {
        ComplexColumnVector v(r.sizes[k]);
        std::copy(r.values.begin() + static_cast<std::ptrdiff_t>(at),
                  r.values.begin() +
                      static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(r.sizes[k])),
                  v.fortran_vec());
        values(static_cast<octave_idx_type>(k)) = octave_value(v);
        at += static_cast<std::size_t>(r.sizes[k]);
    }
    return ovl(values, column(r.sizes));
}

// [condition, projector_norms] = velmar_conditioning (T, blocks)
octave_value_list conditioning(Context& c, const octave_value_list& args) {
    const MatrixArgument T = square_argument(c, args(1), "T");
    const ListArgument blocks = list_argument(c, args(2));
    reserve(c, va::peak_bytes(va::Function::conditioning, T.order(), T.view.is_complex));
    va::Conditioning r;
    check(c, va::conditioning(T.view, blocks.list(), &r));
    return ovl(r.condition, column(r.projector_norms));
}

// [T, B, blocks] = velmar_order_blocks (T, B, blocks, key, direction)
octave_value_list order_blocks(Context& c, const octave_value_list& args) {
    const MatrixArgument T = square_argument(c, args(1), "T");
    const MatrixArgument B = square_argument(c, args(2), "B");
    const ListArgument blocks = list_argument(c, args(3));
    const va::OrderKey key = key_argument(c, args(4));
    const bool descending = descending_argument(c, args(5));
    reserve(c, va::peak_bytes(va::Function::order_blocks, B.order(),
                              B.view.is_complex || T.view.is_complex));
    va::Ordered r;
    check(c, va::order_blocks(T.view, B.view, blocks.list(), key, descending, &r));
    return ovl(to_octave(r.T), to_octave(r.B), column(r.sizes));
}

// [T, B, blocks, condition, bound] = velmar_limit_condition (A, target)
octave_value_list limit_condition(Context& c, const octave_value_list& args) {
    const double target = target_argument(c, args(2));
    const MatrixArgument A = square_argument(c, args(1), "A");
    reserve(c, va::peak_bytes(va::Function::limit_condition, A.order(), A.view.is_complex));
    va::ConditionLimit r;
    check(c, va::limit_condition(A.view, target, host_of(c), &r));
    issue(c, r.warnings);
    return ovl(to_octave(r.T), to_octave(r.B), column(r.blocks), r.condition, r.bound);
}

// [T, B, blocks, first] = velmar_split_by_region (A, region)
octave_value_list split_by_region(Context& c, const octave_value_list& args) {
    const octave_value& given = args(2);
    va::Region region;
    const char* const names[] = {"left", "right", "inside", "outside"};
    const va::RegionKind kinds[] = {va::RegionKind::left, va::RegionKind::right,
                                    va::RegionKind::inside, va::RegionKind::outside};
    bool named = false;
    for (int k = 0; k < 4 && !named; ++k) {
        if (is_text(given, names[k])) {
            region.kind = kinds[k];
            named = true;
        }
    }
    if (!named) {
        if (!given.is_function_handle()) {
            fail(c, "velmar:InputArguments",
                 "the region must be \"left\", \"right\", \"inside\", \"outside\" or a function "
                 "handle");
        }
        region.kind = va::RegionKind::function;
        region.function = region_function;
        region.context = &c;
        c.function = given;
    }
    const MatrixArgument A = square_argument(c, args(1), "A");
    reserve(c, va::peak_bytes(va::Function::split_by_region, A.order(), A.view.is_complex));
    va::Separation r;
    check(c, va::split_by_region(A.view, region, host_of(c), &r));
    issue(c, r.warnings);
    return ovl(to_octave(r.T), to_octave(r.B), column(r.blocks), static_cast<double>(r.first));
}

// [Am, Bm, Cm, Dm, T, blocks] = velmar_modal_coordinates (A, B, C, D, split,
// value, ordered, key, direction): split "automatic" (velmar (A)), "bound",
// "limit_condition" or "sizes" with its value; key and direction count when
// ordered is true.
octave_value_list modal_coordinates(Context& c, const octave_value_list& args) {
    const MatrixArgument A = square_argument(c, args(1), "A");
    MatrixArgument B, C, D;
    if (!matrix_argument(args(2), &B)) {
        fail(c, "velmar:SizeMismatch",
             "B must be a matrix of doubles (the input matrix, one row per state)");
    }
    if (!matrix_argument(args(3), &C)) {
        fail(c, "velmar:SizeMismatch",
             "C must be a matrix of doubles (the output matrix, one column per state)");
    }
    const octave_value& d = args(4);
    const bool have_d = !(d.isempty() && d.isnumeric());
    if (have_d) {
        if (!matrix_argument(d, &D)) {
            fail(c, "velmar:SizeMismatch",
                 "D must be a matrix of doubles (one row per output, one column per input)");
        }
        if (D.view.rows != C.view.rows || D.view.cols != B.view.cols) {
            fail(c, "velmar:SizeMismatch",
                 "D must be " + std::to_string(C.view.rows) + "-by-" + std::to_string(B.view.cols) +
                     " (one row per output, one column per input), not " +
                     std::to_string(D.view.rows) + "-by-" + std::to_string(D.view.cols));
        }
        if (!all_finite(D)) {
            fail(c, "velmar:OutputArguments", "All matrices must have finite entries");
        }
    }

    va::ModalRequest request;
    const std::string split = args(5).string_value();
    const octave_value& value = args(6);
    ListArgument sizes;
    if (split == "bound") {
        request.split = va::ModalSplit::automatic;
        // The module call hands the value itself to velmar, which reads a
        // non-empty double bound and ignores any other (then its default).
        request.have_bound = true;
        request.bound = value.builtin_type() == btyp_double && !value.isempty() && !value.issparse()
                            ? value.array_value()(0)
                            : 1.0 / std::sqrt(std::numeric_limits<double>::epsilon());
        c.bound_value = &value;
    } else if (split == "limit_condition") {
        request.split = va::ModalSplit::limit;
        request.target = target_argument(c, value);
    } else if (split == "sizes") {
        request.split = va::ModalSplit::prescribed;
        if ((value.isnumeric() || value.islogical()) && !value.iscomplex()) {
            sizes.values = value.array_value();
            request.sizes = sizes.list();
        }
        c.sizes_value = &value;  // velmar answers any other list itself
    }
    if (args(7).is_true()) {
        request.order = true;
        request.key = key_argument(c, args(8));
        request.descending = descending_argument(c, args(9));
    }
    const int columns = std::max({B.view.cols, C.view.rows, 0});
    reserve(c,
            va::peak_bytes(va::Function::modal_coordinates, A.order(),
                           A.view.is_complex || B.view.is_complex || C.view.is_complex, columns));
    va::Modal r;
    check(c, va::modal_coordinates(A.view, B.view, C.view, request, host_of(c), &r));
    issue(c, r.warnings);
    const octave_value Dm =
        have_d ? (D.view.is_complex ? octave_value(D.complex) : octave_value(D.real)) : d;
    return ovl(to_octave(r.Am), to_octave(r.Bm), to_octave(r.Cm), Dm, to_octave(r.T),
               column(r.blocks));
}

// data = __velmar_analysis__ ("picture_data", B, blocks): what
// velmar_picture draws, as a struct of the core's PictureData in
// kPictureCells cells: sizes, values, x and y as columns; unit_exponent,
// not_finite; real_range, imag_range and log10_range as 1-by-2 rows;
// ticks as a row; title and note as strings; cell_log10 as a
// cells-by-cells matrix; coincident as a g-by-1 struct array of the groups'
// centres x, y and members (a column of indices into values, from 1).
octave_value_list picture_data(Context& c, const octave_value_list& args) {
    const MatrixArgument B = square_argument(c, args(1), "B");
    const ListArgument blocks = list_argument(c, args(2));
    reserve(c, va::peak_bytes(va::Function::picture_data, B.order(), B.view.is_complex));
    va::PictureData r;
    check(c, va::picture_data(B.view, blocks.list(), va::kPictureCells, &r));
    ComplexColumnVector values(static_cast<octave_idx_type>(r.values.size()));
    std::copy(r.values.begin(), r.values.end(), values.fortran_vec());
    Matrix cell_log10(r.cells, r.cells);
    std::copy(r.cell_log10.begin(), r.cell_log10.end(), cell_log10.fortran_vec());
    const auto range = [](const double (&pair)[2]) {
        RowVector v(2);
        v(0) = pair[0];
        v(1) = pair[1];
        return v;
    };
    RowVector ticks(static_cast<octave_idx_type>(r.ticks.size()));
    std::copy(r.ticks.begin(), r.ticks.end(), ticks.fortran_vec());
    const auto groups = static_cast<octave_idx_type>(r.coincident.size());
    Cell gx(groups, 1), gy(groups, 1), members(groups, 1);
    for (octave_idx_type g = 0; g < groups; ++g) {
        const va::CoincidentGroup& group = r.coincident[static_cast<std::size_t>(g)];
        gx(g) = group.x;
        gy(g) = group.y;
        ColumnVector m(static_cast<octave_idx_type>(group.members.size()));
        for (octave_idx_type k = 0; k < m.numel(); ++k) m(k) = group.members[static_cast<std::size_t>(k)] + 1;
        members(g) = m;
    }
    octave_map coincident(dim_vector(groups, 1));
    coincident.assign("x", gx);
    coincident.assign("y", gy);
    coincident.assign("members", members);
    octave_scalar_map data;
    data.assign("sizes", column(r.sizes));
    data.assign("values", octave_value(values));
    data.assign("unit_exponent", r.unit_exponent);
    data.assign("x", column(r.x));
    data.assign("y", column(r.y));
    data.assign("real_range", range(r.real_range));
    data.assign("imag_range", range(r.imag_range));
    data.assign("not_finite", r.not_finite);
    data.assign("note", r.note);
    data.assign("coincident", coincident);
    data.assign("title", r.title);
    data.assign("ticks", ticks);
    data.assign("cell_log10", cell_log10);
    data.assign("log10_range", range(r.log10_range));
    return ovl(data);
}

}  // namespace

// Octave finds the function through its installer, exported beside velmar's
// (octave/oct_exports.map).
extern "C" __attribute__((visibility("default"))) octave_function* G__velmar_analysis__(
    const octave::dynamic_library& library, bool relative);

DEFUN_DLD(__velmar_analysis__, args, ,
          "-*- texinfo -*-\n"
          "@deftypefn {} {[@dots{}] =} __velmar_analysis__ (@var{what}, @dots{})\n"
          "The computations of velmar's analysis functions (velmar_conditioning and the\n"
          "others), which call it; not for direct use.\n"
          "@end deftypefn") {
    if (args.length() < 1 || !args(0).is_string()) print_usage();
    const std::string what = args(0).string_value();
    // What each computation is asked for, the inputs it takes (what
    // included) and the function that its messages name.
    struct Entry {
        const char* what;
        int inputs;
        const char* caller;
        octave_value_list (*function)(Context&, const octave_value_list&);
    };
    static const Entry entries[] = {
        {"block_eigenvalues", 3, "velmar_block_eigenvalues", block_eigenvalues},
        {"conditioning", 3, "velmar_conditioning", conditioning},
        {"order_blocks", 6, "velmar_order_blocks", order_blocks},
        {"limit_condition", 3, "velmar_limit_condition", limit_condition},
        {"split_by_region", 3, "velmar_split_by_region", split_by_region},
        {"modal_coordinates", 10, "velmar_modal_coordinates", modal_coordinates},
        {"picture_data", 3, "velmar_picture", picture_data},
    };
    Context c;
    for (const Entry& e : entries) {
        if (what != e.what) continue;
        if (args.length() != e.inputs) print_usage();
        c.name = e.caller;
        try {
            return e.function(c, args);
        } catch (const std::bad_alloc&) {
            fail(c, "velmar:OutOfMemory", "Out of memory.");
        }
    }
    error("__velmar_analysis__: unknown function %s", what.c_str());
}
