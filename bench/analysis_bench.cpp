// analysis_bench: what the hosts' analysis of a block diagonalization costs
// against the work it sits on, side by side in one run, each case with one
// OpenBLAS thread and with its default threads:
//
//   trust/N    the projector norms and LAPACK's estimate of cond_1(T)
//              together (the analysis core's conditioning, one LU factorization
//              and the solves), against lu/N, one LU factorization (dgetrf)
//              of the same T; T is the module's for a random A, n = 1000
//   search/N   a search of the bound for cond_1(T) <= target (the Schur
//              form of A once, then the module on it for each trial, T =
//              U*T_S and its estimate), against plain/N, one automatic call
//              of the module on A; n = 500, for a random A (target 1e3,
//              between cond_1 of its Schur vectors and of its finest split,
//              and target 1e4, above both) and for graded pairs that make the
//              search bisect (target 1e4)
//   trial/N    one trial alone: the module's automatic mode on the Schur
//              form S (its dgees on an already quasi-triangular S)
//
//   analysis_bench [--velmar_table=FILE] [Google Benchmark flags]
//
// Prints the medians and their ratios as a markdown table (to FILE too).
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "cli/analysis_host.h"
#include "gateway/numeric_libraries.h"
#include "refhost/reference_host.h"

extern "C" {
void openblas_set_num_threads(int);
int openblas_get_num_threads(void);
}

namespace {

namespace va = velmar_analysis;

// A real n-by-n matrix, column-major.
struct Dense {
    int rows = 0;
    std::vector<double> re;
    Dense() = default;
    explicit Dense(int n) : rows(n), re(static_cast<std::size_t>(n) * n, 0.0) {}
    va::MatrixIn in() const { return va::real_matrix(rows, rows, re.data()); }
};

int default_threads = 1;

const refhost::Module& module() {
    static refhost::Module loaded(VELMAR_MODULE_PATH);
    return loaded;
}

Dense random_matrix(int n, unsigned seed) {
    Dense d(n);
    unsigned long long x = seed;
    for (double& v : d.re) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
    }
    return d;
}

// n/2 pairs [k 1; 0 k+g] with gaps g from 1 down to 1e-8, rotated by the
// Schur vectors of a random matrix: splitting the pair of gap g needs a
// step with the entry 1/g, so cond(T) grows steadily with the bound.
Dense graded_pairs(int n) {
    Dense U(n);
    for (int k = 0; k + 1 < n; k += 2) {
        const double gap = std::pow(10.0, -8.0 * k / std::max(1, n - 2));
        const double lambda = 1.0 + 3.0 * k / n;
        U.re[k + static_cast<std::size_t>(k) * n] = lambda;
        U.re[k + static_cast<std::size_t>(k + 1) * n] = 1.0;
        U.re[(k + 1) + static_cast<std::size_t>(k + 1) * n] = lambda + gap;
    }
    velmar_cli::ModuleHost host(module());
    va::SchurForm q;
    va::schur_form(random_matrix(n, 3).in(), host.host(), &q);
    Dense QU(n), A(n);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, q.U.real.data(), n,
                U.re.data(), n, 0.0, QU.re.data(), n);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0, QU.re.data(), n,
                q.U.real.data(), n, 0.0, A.re.data(), n);
    return A;
}

refhost::ArrayPtr host_array(const Dense& m) { return refhost::make_real(m.rows, m.rows, m.re); }

struct Case {
    Dense A;
    Dense T;                     // the module's T for A
    std::vector<double> blocks;  // its blocks
};

const Case& random_case(int n) {
    static std::map<int, Case> cases;
    auto it = cases.find(n);
    if (it != cases.end()) return it->second;
    Case c;
    c.A = random_matrix(n, 1);
    refhost::ArrayPtr a = host_array(c.A);
    refhost::Outcome o = module().call(3, {a.get()});
    c.T = Dense(n);
    const double* t = static_cast<const double*>(o.results[0]->real_data);
    c.T.re.assign(t, t + c.T.re.size());
    const double* sizes = static_cast<const double*>(o.results[2]->real_data);
    c.blocks.assign(sizes, sizes + o.results[2]->get_dimensions()[0]);
    return cases.emplace(n, std::move(c)).first->second;
}

void set_threads(benchmark::State& state) {
    openblas_set_num_threads(state.range(1) == 1 ? 1 : default_threads);
}

void trust(benchmark::State& state) {
    set_threads(state);
    const Case& c = random_case(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        va::Conditioning r;
        va::conditioning(c.T.in(), va::BlockList{c.blocks.data(), c.blocks.size()}, &r);
        benchmark::DoNotOptimize(r.projector_norms.data());
    }
    state.counters["blocks"] = static_cast<double>(c.blocks.size());
}

void lu(benchmark::State& state) {
    set_threads(state);
    const Case& c = random_case(static_cast<int>(state.range(0)));
    int n = c.T.rows, info = 0;
    std::vector<int> piv(static_cast<std::size_t>(n));
    std::vector<double> a(c.T.re.size());
    for (auto _ : state) {
        a = c.T.re;  // the copy belongs to the factorization, as in conditioning
        LAPACK_dgetrf(&n, &n, a.data(), &n, piv.data(), &info);
        benchmark::DoNotOptimize(a.data());
    }
}

const Dense& search_matrix(int which, int n) {
    static std::map<std::pair<int, int>, Dense> matrices;
    auto key = std::make_pair(which, n);
    auto it = matrices.find(key);
    if (it == matrices.end()) {
        it = matrices.emplace(key, which == 1 ? graded_pairs(n) : random_matrix(n, 1)).first;
    }
    return it->second;
}

void search(benchmark::State& state) {
    set_threads(state);
    const int which = static_cast<int>(state.range(2));
    const Dense& A = search_matrix(which, static_cast<int>(state.range(0)));
    // Random A: a target between cond_1(U) and the finest split's (1e3),
    // where the answer needs small, costly bounds, and one above it (1e4).
    const double target = which == 0 ? 1e3 : 1e4;
    std::size_t blocks = 0;
    double condition = 0.0;
    int trials = 0;
    for (auto _ : state) {
        velmar_cli::ModuleHost host(module());
        va::ConditionLimit s;
        va::limit_condition(A.in(), target, host.host(), &s);
        blocks = s.blocks.size();
        condition = s.condition;
        trials = s.trials;
        benchmark::DoNotOptimize(s.T.real.data());
    }
    state.counters["trials"] = trials;
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["condition"] = condition;
}

void plain(benchmark::State& state) {
    set_threads(state);
    const Dense& A = search_matrix(static_cast<int>(state.range(2)), static_cast<int>(state.range(0)));
    refhost::ArrayPtr a = host_array(A);
    for (auto _ : state) {
        refhost::Outcome o = module().call(3, {a.get()});
        benchmark::DoNotOptimize(o.results.data());
    }
}

void trial(benchmark::State& state) {
    set_threads(state);
    const Dense& A = search_matrix(static_cast<int>(state.range(2)), static_cast<int>(state.range(0)));
    velmar_cli::ModuleHost host(module());
    va::SchurForm schur;
    va::schur_form(A.in(), host.host(), &schur);
    refhost::ArrayPtr s = refhost::make_real(schur.S.rows, schur.S.cols, schur.S.real);
    refhost::ArrayPtr b = refhost::make_scalar(1e4);
    for (auto _ : state) {
        refhost::Outcome o = module().call(3, {s.get(), b.get()});
        benchmark::DoNotOptimize(o.results.data());
    }
}

// Args: order, threads (1, or 0 for OpenBLAS's default), matrix (0 random, 1 graded).
BENCHMARK(trust)->Args({1000, 1, 0})->Args({1000, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(lu)->Args({1000, 1, 0})->Args({1000, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(search)->Args({500, 1, 0})->Args({500, 0, 0})->Args({500, 1, 1})->Args({500, 0, 1})
    ->Args({500, 1, 2})->Args({500, 0, 2})->Unit(benchmark::kMillisecond);
BENCHMARK(plain)->Args({500, 1, 0})->Args({500, 0, 0})->Args({500, 1, 1})->Args({500, 0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(trial)->Args({500, 1, 0})->Args({500, 0, 0})->Args({500, 1, 1})->Args({500, 0, 1})
    ->Unit(benchmark::kMillisecond);

// Keeps the median of every benchmark for the ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // name -> seconds
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.str()] = run.GetAdjustedRealTime() / 1e3;  // ms -> s
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A warm heap, as a host that runs for a while has (see velmar_bench):
    // freed blocks stay in malloc's heap instead of going back to the system.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
    default_threads = openblas_get_num_threads();
    std::string table_file;
    std::vector<char*> args;
    bool repetitions = false;
    for (int k = 0; k < argc; ++k) {
        if (std::strncmp(argv[k], "--velmar_table=", 15) == 0) {
            table_file = argv[k] + 15;
            continue;
        }
        if (std::strncmp(argv[k], "--benchmark_repetitions", 23) == 0) repetitions = true;
        args.push_back(argv[k]);
    }
    static char reps[] = "--benchmark_repetitions=7";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) args.push_back(reps);
    args.push_back(aggregates);
    args.push_back(interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio_row = [&](const std::string& what, const std::string& num, const std::string& den,
                         const char* target) {
        const auto a = reporter.medians.find(num), b = reporter.medians.find(den);
        if (a == reporter.medians.end() || b == reporter.medians.end()) return std::string();
        char line[256];
        std::snprintf(line, sizeof line, "| %s | %.2f ms | %.2f ms | %.3f | %s |\n", what.c_str(),
                      a->second * 1e3, b->second * 1e3, a->second / b->second, target);
        return std::string(line);
    };
    std::string table = "| what (threads) | time | against | ratio | target |\n|---|---:|---:|---:|---|\n";
    for (const char* threads : {"1", "0"}) {
        const std::string t = std::string(threads) == "1" ? "1" : std::to_string(default_threads);
        table += ratio_row("projector norms + cond_1(T) ÷ one dgetrf, n = 1000 (" + t + ")",
                           "trust/1000/" + std::string(threads) + "/0", "lu/1000/" + std::string(threads) + "/0", "≤ 1.5");
        table += ratio_row("cond(T) search ÷ one plain call, n = 500, random A, target 1e3 (" + t + ")",
                           "search/500/" + std::string(threads) + "/0", "plain/500/" + std::string(threads) + "/0", "≤ 3");
        table += ratio_row("cond(T) search ÷ one plain call, n = 500, random A, target 1e4 (" + t + ")",
                           "search/500/" + std::string(threads) + "/2", "plain/500/" + std::string(threads) + "/0", "≤ 3");
        table += ratio_row("cond(T) search ÷ one plain call, n = 500, graded pairs, target 1e4 (" + t + ")",
                           "search/500/" + std::string(threads) + "/1", "plain/500/" + std::string(threads) + "/1", "≤ 3");
        table += ratio_row("one trial (the module on S) ÷ one plain call, random A (" + t + ")",
                           "trial/500/" + std::string(threads) + "/0", "plain/500/" + std::string(threads) + "/0", "—");
        table += ratio_row("one trial (the module on S) ÷ one plain call, graded pairs (" + t + ")",
                           "trial/500/" + std::string(threads) + "/1", "plain/500/" + std::string(threads) + "/1", "—");
    }
    std::printf("\n%s", table.c_str());
    if (!table_file.empty()) std::ofstream(table_file) << table;
    return 0;
}
