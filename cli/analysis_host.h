// The command's side of the analysis core (analysis/analysis.h): its
// matrices, held in split storage as the reference host keeps them, as the
// core's interleaved buffers and back, and the core's module calls made
// through the loaded module.
#ifndef VELMAR_CLI_ANALYSIS_HOST_H
#define VELMAR_CLI_ANALYSIS_HOST_H

#include <complex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/matrix_io.h"
#include "refhost/reference_host.h"

namespace velmar_cli {

// A matrix of the command in the core's storage: real data borrowed,
// complex data copied into interleaved elements.
class CoreInput {
public:
    explicit CoreInput(const MatrixView& m);
    CoreInput(const CoreInput&) = delete;
    CoreInput& operator=(const CoreInput&) = delete;
    const velmar_analysis::MatrixIn& in() const { return in_; }

private:
    std::vector<std::complex<double>> interleaved_;
    velmar_analysis::MatrixIn in_;
};

// A matrix the command owns, in split storage, column-major; `im` is
// empty for real data. Its view points into it.
struct Dense {
    int rows = 0;
    int cols = 0;
    bool is_complex = false;
    std::vector<double> re, im;  // im has the size of re when is_complex

    Dense() = default;
    Dense(int r, int c, bool complex_data);
    MatrixView view() const;
    static Dense copy_of(const MatrixView& m);
    // The core's result, in split storage.
    static Dense of(const velmar_analysis::Matrix& m);
};

// The core's module calls on a loaded module: A (real or interleaved
// complex) as the reference host's array, the bound or the block sizes as
// a scalar or a column, three results. A call that fails keeps its outcome
// in failure() and returns nonzero, so that the core stops and the command
// reports the module's error. The progress handler, when given, sees the
// module's stages and, as the Schur stage, the core's own Schur reduction
// (outside any module call: there it must not end the call with raise()).
class ModuleHost {
public:
    ModuleHost(const refhost::Module& module, refhost::ProgressHandler progress = {});
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    velmar_analysis::Host host();
    // The outcome of the failed call, when one failed.
    const refhost::Outcome& failure() const { return failure_; }
    int calls() const { return calls_; }

private:
    static int call(void* context, const velmar_analysis::ModuleRequest& request,
                    velmar_analysis::ModuleResult* result);
    int run(const velmar_analysis::ModuleRequest& request, velmar_analysis::ModuleResult* result);
    static int schur_progress(void* context, double fraction);

    const refhost::Module& module_;
    refhost::ProgressHandler progress_;
    refhost::Outcome failure_;
    int calls_ = 0;
};

}  // namespace velmar_cli

#endif  // VELMAR_CLI_ANALYSIS_HOST_H
