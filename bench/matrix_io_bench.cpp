// matrix_io_bench: what reading and writing a matrix costs the velmar
// command, next to the block diagonalization of the same matrix, and the
// peak memory of a whole run of the command.
//
// On one random n x n matrix (n = 3000 unless --velmar_io_order=N is given)
// it times, side by side in one run:
//   - writing it as the command writes T.mtx (Matrix Market, exact digits,
//     through the all-or-nothing result writer: temporary file, fsync,
//     rename);
//   - reading that file back, and reading the same matrix as a table of
//     Octave's save -ascii -double layout, as the command reads its input;
//   - the block diagonalization itself: one call of the loaded module
//     through the reference host in the automatic mode;
//   - a whole `velmar --summary FILE` run as a child process, whose peak
//     resident memory (getrusage's ru_maxrss) is reported as a multiple of
//     n^2 doubles.
// At the end it prints the two figures with their targets: reading plus
// writing at most half the block diagonalization, and the summary run's
// peak at most 5 n^2 doubles.
//
//   matrix_io_bench [--velmar_io_order=N] [Google Benchmark flags]
//
// The child inherits the environment, so OPENBLAS_NUM_THREADS sets its
// threads as well as the benchmark's own; each OpenBLAS thread adds the
// part of its buffer its kernels touch to the peak, about 1 MiB and 2 KiB
// per order of A (6 MiB at n = 3000, 8 MiB at n = 4000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli/matrix_io.h"
#include "cli/output_files.h"
#include "cli/text_input.h"
#include "refhost/reference_host.h"

namespace {

int order = 3000;
std::string work_dir;

struct Data {
    velmar_cli::ParsedMatrix a;
    std::string matrix_market;  // path of the exact-digit Matrix Market file
    std::string table;          // path of the same matrix as a table
};

const Data& data() {
    static const Data d = [] {
        Data made;
        made.a.rows = made.a.cols = order;
        made.a.re.resize(static_cast<std::size_t>(order) * static_cast<std::size_t>(order));
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& x : made.a.re) x = u(rng);
        std::string why;
        if (!velmar_cli::write_result_files(work_dir, {{"A.mtx", velmar_cli::view_of(made.a)}},
                                            why)) {
            std::fprintf(stderr, "matrix_io_bench: %s\n", why.c_str());
            std::exit(1);
        }
        made.matrix_market = work_dir + "/A.mtx";
        made.table = work_dir + "/A.txt";
        FILE* f = std::fopen(made.table.c_str(), "w");
        const std::size_t n = static_cast<std::size_t>(order);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) std::fprintf(f, " %.16e", made.a.re[i + j * n]);
            std::fputc('\n', f);
        }
        std::fclose(f);
        return made;
    }();
    return d;
}

std::uint64_t file_size(const std::string& path) {
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.st_size) : 0;
}

void read_file(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        velmar_cli::TextInput input(fd, file_size(path));
        velmar_cli::ParsedMatrix m;
        velmar_cli::ParseError e;
        if (!velmar_cli::read_matrix(input, m, e)) state.SkipWithError(e.message.c_str());
        ::close(fd);
        benchmark::DoNotOptimize(m.re.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size(path)));
}

void BM_WriteMatrixMarket(benchmark::State& state) {
    const Data& d = data();
    const std::string dir = work_dir + "/out";
    for (auto _ : state) {
        std::string why;
        if (!velmar_cli::write_result_files(dir, {{"T.mtx", velmar_cli::view_of(d.a)}}, why)) {
            state.SkipWithError(why.c_str());
        }
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * file_size(dir + "/T.mtx")));
}

void BM_ReadMatrixMarket(benchmark::State& state) { read_file(state, data().matrix_market); }
void BM_ReadTable(benchmark::State& state) { read_file(state, data().table); }

void BM_BlockDiagonalize(benchmark::State& state) {
    const Data& d = data();
    static refhost::Module module(VELMAR_MODULE_PATH);
    const refhost::ArrayPtr a = refhost::make_real(order, order, d.a.re);
    for (auto _ : state) {
        refhost::Outcome outcome = module.call(3, {a.get()});
        if (outcome.failed) state.SkipWithError(outcome.error_message.c_str());
        benchmark::DoNotOptimize(outcome.results.data());
    }
}

// A whole `velmar --summary FILE` run; its peak resident memory in n^2
// doubles is the counter peak_n2.
void BM_CommandSummaryRun(benchmark::State& state) {
    const Data& d = data();
    double peak_kib = 0.0;
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl(VELMAR_CLI_PATH, VELMAR_CLI_PATH, "--summary", d.matrix_market.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        struct rusage usage;
        ::wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the velmar command failed");
        }
        peak_kib = static_cast<double>(usage.ru_maxrss);
    }
    const double n2_doubles = 8.0 * order * static_cast<double>(order);
    state.counters["peak_MiB"] = peak_kib / 1024.0;
    state.counters["peak_n2"] = peak_kib * 1024.0 / n2_doubles;
}

// Keeps the real time of every run, for the summary at the end.
class Collecting : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    Collecting() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            seconds[name] = run.GetAdjustedRealTime() /
                            benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& counter : run.counters) counters[name + "." + counter.first] = counter.second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    std::map<std::string, double> counters;
};

}  // namespace

BENCHMARK(BM_WriteMatrixMarket)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadMatrixMarket)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BlockDiagonalize)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CommandSummaryRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg.rfind("--velmar_io_order=", 0) == 0) {
            order = std::atoi(arg.c_str() + 18);
        } else {
            args.push_back(argv[k]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    char pattern[] = "/tmp/velmar-io-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    work_dir = pattern;

    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto time = [&](const char* name) {
        const auto it = reporter.seconds.find(name);
        return it == reporter.seconds.end() ? -1.0 : it->second;
    };
    const double write = time("BM_WriteMatrixMarket");
    const double read = time("BM_ReadMatrixMarket");
    const double split = time("BM_BlockDiagonalize");
    std::printf("\nn = %d\n", order);
    if (write > 0 && read > 0 && split > 0) {
        std::printf("reading + writing the Matrix Market file: %.3f s, block diagonalization: "
                    "%.3f s, ratio %.3f (target at most 0.5)\n",
                    read + write, split, (read + write) / split);
    }
    const auto peak = reporter.counters.find("BM_CommandSummaryRun.peak_n2");
    if (peak != reporter.counters.end()) {
        std::printf("peak resident memory of velmar --summary: %.2f n^2 doubles (target at most "
                    "5); OPENBLAS_NUM_THREADS=%s\n",
                    peak->second,
                    std::getenv("OPENBLAS_NUM_THREADS") ? std::getenv("OPENBLAS_NUM_THREADS")
                                                        : "(unset)");
    }
    std::system(("rm -rf '" + work_dir + "'").c_str());
    benchmark::Shutdown();
    return 0;
}
