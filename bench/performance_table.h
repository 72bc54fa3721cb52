// The ratios of the benchmark suite: a reporter that keeps the median of
// every benchmark while the console shows the usual output, and the
// Markdown tables built from those medians (module against bare library,
// each ratio against its target).
#ifndef VELMAR_BENCH_PERFORMANCE_TABLE_H
#define VELMAR_BENCH_PERFORMANCE_TABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Benchmark names; the tables pair them up by these.
std::string automatic_name(const char* side, int n);  // side: "module" or "bare"
// kind: "real" or "complex"; side: "module", "bare_dtrsyl", "bare_dtrsyl3", ...
std::string prescribed_name(const char* kind, const char* side, int n, int blocks);
std::string sylvester_name(const char* routine, int m, int n);
std::string dgees_name(int n);                        // bare dgees
std::string split_name(const char* side, int n);      // side: "mb03rd" or "blocked"
std::string automatic_complex_name(int n);            // the module on complex A
std::string zgees_name(int n);                        // bare zgees
std::string complex_split_name(const char* side, int n);  // side: "unblocked" or "blocked"
std::string schur_name(const char* side, int n);      // side: "dgees" or "parallel"
std::string graded_schur_name(const char* side, int n, int tenths);  // graded_case(n, tenths)
std::string threads_name(const char* side, int n, int threads);
std::string phases_name(int n);

// The sizes the suite runs; the tables list exactly these.
struct Suite {
    std::vector<int> automatic_orders;            // ratios
    std::vector<int> call_orders;                 // per-call differences
    std::vector<int> prescribed_orders;
    std::vector<int> prescribed_blocks;
    int largest_unblocked_baseline = 0;           // bare dtrsyl/ztrsyl sweeps up to this n
    std::vector<std::pair<int, int>> sylvester_shapes;
    std::vector<int> split_orders;                // the split alone, mb03rd and blocked
    std::vector<int> large_orders;                // whole automatic calls against bare dgees
    std::vector<int> complex_large_orders;        // whole complex automatic calls against bare zgees
    std::vector<int> complex_split_orders;        // the complex split alone, unblocked and blocked
    std::vector<int> schur_orders;                // the Schur form alone: dgees, parallel
    std::vector<int> graded_orders;               // ... on graded matrices, at each of gradings
    std::vector<int> gradings;                    // in tenths of a binary order per row
    std::vector<int> thread_orders;               // ... at each of thread_counts
    std::vector<int> thread_counts;
    std::vector<int> phase_orders;                // the steps of a whole call
};

struct Median {
    double seconds = 0.0;                     // real time per iteration
    double fastest = 0.0;                     // the fastest repetition (the "min" statistic)
    std::map<std::string, double> counters;  // medians of the user counters
};

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    const std::map<std::string, Median>& medians() const { return medians_; }

private:
    std::map<std::string, Median> medians_;
};

// The Markdown tables for the medians of one run. `choose` names the
// routine the module picks for a real or complex M x N equation;
// `split_crossover` and `complex_split_crossover` are the orders from which
// the module splits real and complex Schur forms blocked, `schur_crossover`
// the one from which its real Schur form is the parallel reduction;
// `threads` the BLAS threads the run was configured with (the targets of
// the large calls depend on it).
std::string performance_tables(const Suite& suite, const std::map<std::string, Median>& medians,
                               std::string (*choose)(bool is_complex, int m, int n),
                               int split_crossover, int complex_split_crossover, int threads,
                               int schur_crossover);

}  // namespace bench

#endif  // VELMAR_BENCH_PERFORMANCE_TABLE_H
