/*
 * Carries matrices between three layouts: the command's split storage, the analysis core's
 * interleaved complex elements and the reference host's arrays. It also lets the core call the
 * loaded module through plain function pointers. The static callbacks recover their ModuleHost
 * from the context pointer. A request's matrix becomes a host array, the module runs, and its
 * three results are copied back into core matrices. Failures and exceptions caught at this
 * boundary become nonzero return codes, with a failed module call's details left in failure_ for
 * the command to read.
 */
#include "cli/analysis_host.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace velmar_cli {
namespace {

using velmar_analysis::Matrix;
using velmar_analysis::MatrixIn;

// Each side is widened before the multiplication: 46341 * 46341 = 2147488281 would already
// overflow a 32-bit int.
std::size_t entries(int rows, int cols) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

refhost::ArrayPtr host_array(const MatrixIn& m) {
    const std::size_t size = entries(m.rows, m.cols);
    if (!m.is_complex) {
        // An empty matrix gets an empty vector, so its data pointer is not used at all.
        return refhost::make_real(m.rows, m.cols,
                                  size ? std::vector<double>(m.real, m.real + size)
                                       : std::vector<double>{});
    }
    std::vector<double> re(size), im(size);
    for (std::size_t k = 0; k < size; ++k) {
        re[k] = m.complex[k].real();
        im[k] = m.complex[k].imag();
    }
    return refhost::make_complex(m.rows, m.cols, re, im);
}

Matrix core_matrix(const hxArray* array) {
    Matrix m;
    m.rows = array->get_dimensions()[0];
    m.cols = hxGetN(array);
    const std::size_t size = entries(m.rows, m.cols);
    const double* re = static_cast<const double*>(array->real_data);
    const double* im = static_cast<const double*>(array->imag_data);
    // The imaginary pointer alone decides between real and complex, so an array without one comes
    // back as real whatever its size.
    if (im == nullptr) {
        if (size) m.real.assign(re, re + size);
        return m;
    }
    m.is_complex = true;
    m.complex.resize(size);
    for (std::size_t k = 0; k < size; ++k) m.complex[k] = std::complex<double>(re[k], im[k]);
    return m;
}

}  // namespace

CoreInput::CoreInput(const MatrixView& m) {
    in_.rows = m.rows;
    in_.cols = m.cols;
    if (m.im == nullptr) {
        // Real data is borrowed, so the viewed storage must outlive this object; complex data is
        // copied below and need not.
        in_.real = m.re;
        return;
    }
    const std::size_t size = entries(m.rows, m.cols);
    interleaved_.resize(size);
    for (std::size_t k = 0; k < size; ++k) interleaved_[k] = std::complex<double>(m.re[k], m.im[k]);
    in_.is_complex = true;
    // The pointer is taken after the resize and refers to this object's own buffer, which must not
    // be resized afterwards.
    in_.complex = interleaved_.data();
}

Dense::Dense(int r, int c, bool complex_data)
    : rows(r), cols(c), is_complex(complex_data), re(entries(r, c), 0.0) {
    if (complex_data) im.assign(entries(r, c), 0.0);
}

Dense Dense::copy_of(const MatrixView& m) {
    Dense d(m.rows, m.cols, m.im != nullptr);
    std::copy(m.re, m.re + d.re.size(), d.re.begin());
    if (m.im) std::copy(m.im, m.im + d.im.size(), d.im.begin());
    return d;
}

Dense Dense::of(const Matrix& m) {
    Dense d;
    d.rows = m.rows;
    d.cols = m.cols;
    d.is_complex = m.is_complex;
    if (!m.is_complex) {
        d.re = m.real;
        return d;
    }
    d.re.resize(m.complex.size());
    d.im.resize(m.complex.size());
    for (std::size_t k = 0; k < m.complex.size(); ++k) {
        d.re[k] = m.complex[k].real();
        d.im[k] = m.complex[k].imag();
    }
    return d;
}

MatrixView Dense::view() const {
    // A null `im` marks a view as real, so an empty complex matrix needs some non-null address to
    // stay complex; with no entries, it is not to be read.
    static const double kNoEntries = 0.0;
    MatrixView m;
    m.rows = rows;
    m.cols = cols;
    m.re = re.empty() ? &kNoEntries : re.data();
    m.im = is_complex ? (im.empty() ? &kNoEntries : im.data()) : nullptr;
    return m;
}

ModuleHost::ModuleHost(const refhost::Module& module, refhost::ProgressHandler progress)
    : module_(module), progress_(std::move(progress)) {}

velmar_analysis::Host ModuleHost::host() {
    velmar_analysis::Host h;
    h.call = &ModuleHost::call;
    if (progress_) h.progress = &ModuleHost::schur_progress;
    // The returned struct holds a bare pointer to this object, which must therefore outlive its
    // use by the core.
    h.context = this;
    return h;
}

int ModuleHost::schur_progress(void* context, double fraction) {
    ModuleHost& self = *static_cast<ModuleHost*>(context);
    try {
        self.progress_(gwSTAGE_SCHUR, fraction);
        return 0;
    } catch (...) {
        // Whatever the handler throws stops here and reaches the core as a nonzero status.
        return 1;
    }
}

int ModuleHost::call(void* context, const velmar_analysis::ModuleRequest& request,
                     velmar_analysis::ModuleResult* result) {
    ModuleHost& self = *static_cast<ModuleHost*>(context);
    ++self.calls_;
    try {
        return self.run(request, result);
    } catch (const std::bad_alloc&) {
        // Running out of memory is recorded in the same form as a module error, so the caller
        // reads failure() for both.
        self.failure_ = refhost::Outcome{};
        self.failure_.failed = true;
        self.failure_.error_identifier = "velmar:OutOfMemory";
        self.failure_.error_message = "out of memory while handing over a module call";
        return 1;
    }
}

int ModuleHost::run(const velmar_analysis::ModuleRequest& request,
                    velmar_analysis::ModuleResult* result) {
    ModuleHost& self = *this;
    refhost::ArrayPtr a = host_array(request.A);
    // `rest` owns the optional arguments while `inputs` holds only raw pointers, so both must last
    // until the call returns.
    std::vector<refhost::ArrayPtr> rest;
    std::vector<const hxArray*> inputs{a.get()};
    switch (request.mode) {
        case velmar_analysis::ModuleMode::automatic_default: break;
        case velmar_analysis::ModuleMode::automatic:
            rest.push_back(refhost::make_scalar(request.bound));
            break;
        case velmar_analysis::ModuleMode::prescribed:
            // The empty 0-by-0 array fills the bound's position, keeping the block sizes third.
            rest.push_back(refhost::make_real(0, 0));
            rest.push_back(refhost::make_real(
                static_cast<std::int32_t>(request.sizes.count), 1,
                std::vector<double>(request.sizes.data, request.sizes.data + request.sizes.count)));
            break;
    }
    for (const auto& r : rest) inputs.push_back(r.get());
    refhost::Outcome o = self.module_.call(3, inputs, self.progress_);
    if (o.failed) {
        // On failure the outcome is kept whole, warnings included, and `result` stays untouched.
        self.failure_ = std::move(o);
        return 1;
    }
    result->T = core_matrix(o.results[0].get());
    result->B = core_matrix(o.results[1].get());
    const Matrix blocks = core_matrix(o.results[2].get());
    result->blocks = blocks.real;
    for (const refhost::Warning& w : o.warnings) result->warnings.push_back({w.identifier, w.message});
    return 0;
}

}  // namespace velmar_cli
