/*
 * Collects benchmark results by name and renders them as markdown tables. The name builders
 * compose the keys, the reporter files times and counters under each run's function name, and the
 * table code looks them up again through the same builders, so a key that differs in one character
 * shows up as a missing figure. Missing figures are NaN, which passes through the arithmetic and
 * is printed as a dash. The benchmarks have to finish before the tables are built, because the
 * tables read nothing but the collected map.
 */
#include "bench/performance_table.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

namespace bench {

// The order is part of the name itself: side "module" and n = 200 give "automatic/module/200".
std::string automatic_name(const char* side, int n) {
    return "automatic/" + std::string(side) + "/" + std::to_string(n);
}

// For example, kind "real", side "module", n = 1000 and 4 blocks give
// "prescribed_real/module/1000/4blocks".
std::string prescribed_name(const char* kind, const char* side, int n, int blocks) {
    return "prescribed_" + std::string(kind) + "/" + side + "/" + std::to_string(n) + "/" +
           std::to_string(blocks) + "blocks";
}

std::string sylvester_name(const char* routine, int m, int n) {
    return "sylvester/" + std::string(routine) + "/" + std::to_string(m) + "x" + std::to_string(n);
}

std::string dgees_name(int n) { return "dgees/bare/" + std::to_string(n); }

std::string split_name(const char* side, int n) {
    return "split/" + std::string(side) + "/" + std::to_string(n);
}

std::string automatic_complex_name(int n) { return "automatic_complex/module/" + std::to_string(n); }

std::string zgees_name(int n) { return "zgees/bare/" + std::to_string(n); }

std::string complex_split_name(const char* side, int n) {
    return "split_complex/" + std::string(side) + "/" + std::to_string(n);
}

std::string schur_name(const char* side, int n) {
    return "schur/" + std::string(side) + "/" + std::to_string(n);
}

// The grading stays an integer number of tenths in the key, so no rounding of a decimal fraction
// can make two spellings of the same case differ.
std::string graded_schur_name(const char* side, int n, int tenths) {
    return "schur_graded/" + std::string(side) + "/" + std::to_string(n) + "/" + std::to_string(tenths);
}

std::string threads_name(const char* side, int n, int threads) {
    return "schur_threads/" + std::string(side) + "/" + std::to_string(n) + "/" + std::to_string(threads);
}

std::string phases_name(int n) { return "schur_phases/" + std::to_string(n); }

// Can be called many times in a run; each call merges its results into the map and then hands the
// same runs to the console reporter. Failed runs are left out of the map but still reach the
// console.
void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        // With repetitions the median aggregate; a single run stands for itself.
        const bool aggregate = run.run_type == Run::RT_Aggregate;
        // With repetitions, the individual iterations are neither aggregate nor single, so they
        // change no figure here.
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        // The adjusted time is in the benchmark's own unit, and the multiplier is the number of
        // those units in a second: 250 ms becomes 250 / 1e3 = 0.25 s.
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        // The key is the function name alone, without the arguments or options the library keeps
        // in separate fields, so sizes have to be part of the registered name. Indexing creates
        // the entry even for an aggregate that is then skipped.
        Median& m = medians_[run.run_name.function_name];
        // The library computes no "min" aggregate by default; a benchmark has to register that
        // statistic for its fastest time to arrive here under repetitions.
        if (aggregate && run.aggregate_name == "min") m.fastest = seconds;
        if (single) m.fastest = seconds;
        // Stands after the fastest time is stored, because the "min" aggregate must be recorded
        // although it supplies neither the median nor the counters.
        if (!(aggregate && run.aggregate_name == "median") && !single) continue;
        m.seconds = seconds;
        for (const auto& counter : run.counters) m.counters[counter.first] = counter.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
}

namespace {

// NaN marks a figure that did not run. Any ratio or difference built on it is NaN too, so the
// sections need no special case for a missing operand; they test for it with x != x, which holds
// for NaN alone.
const double kMissing = std::numeric_limits<double>::quiet_NaN();

// Uses find rather than indexing, so asking for a benchmark that did not run adds no entry.
double seconds_of(const std::map<std::string, Median>& medians, const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() ? kMissing : it->second.seconds;
}

// A fastest time of zero or less counts as not recorded, which also keeps it from becoming a
// divisor in the fastest-run ratios.
double fastest_of(const std::map<std::string, Median>& medians, const std::string& name) {
    auto it = medians.find(name);
    return it == medians.end() || it->second.fastest <= 0.0 ? kMissing : it->second.fastest;
}

// Missing at either level, the benchmark or the counter within it, gives the same NaN.
double counter_of(const std::map<std::string, Median>& medians, const std::string& name,
                  const char* counter) {
    auto it = medians.find(name);
    if (it == medians.end()) return kMissing;
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? kMissing : c->second;
}

// The pattern must consume exactly one double. Text beyond 63 bytes is cut off by snprintf, so
// patterns have to stay short.
std::string format(const char* pattern, double value) {
    if (value != value) return "—";
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Picks the unit by size: 0.00025 s prints as 250.00 µs, 0.25 s as 250.00 ms and 2.5 s as 2.500 s.
// NaN has to be caught first, since it fails both comparisons and would fall through to seconds.
std::string duration(double seconds) {
    if (seconds != seconds) return "—";
    if (seconds < 1e-3) return format("%.2f µs", seconds * 1e6);
    if (seconds < 1.0) return format("%.2f ms", seconds * 1e3);
    return format("%.3f s", seconds);
}

// "yes"/"no" against a target; "—" where there is no target or no figure.
std::string verdict(double value, double target) {
    // A target of zero or less means that none is set. The comparison is inclusive and uses the
    // unrounded value, so a ratio of 1.0304 prints as 1.030 and still misses a target of 1.03.
    if (target <= 0.0 || value != value) return "—";
    return value <= target ? "yes" : "**no**";
}

// Follows the same convention as verdict, so the target and met columns show their dashes together
// when no target is set.
std::string target_text(const char* pattern, double target) {
    return target > 0.0 ? format(pattern, target) : "—";
}

// The faster of the baselines that ran.
double fastest(std::initializer_list<double> values) {
    // Starting from NaN works because best <= v is then false and its negation accepts the first
    // real value. For {NaN, 2.0, 1.5} the result moves from NaN to 2.0 to 1.5; if all values are
    // missing it stays NaN.
    double best = kMissing;
    for (double v : values)
        if (v == v && !(best <= v)) best = v;
    return best;
}

}  // namespace

// Each block below gathers its rows from the medians and passes them with a heading to emit. The
// crossover orders and choose only fill the "module uses" columns; they have no effect on the
// figures. The thread count selects the targets of the large-order section.
std::string performance_tables(const Suite& suite, const std::map<std::string, Median>& medians,
                               std::string (*choose)(bool is_complex, int m, int n),
                               int split_crossover, int complex_split_crossover, int threads,
                               int schur_crossover) {
    std::ostringstream out;
    // A section is written only when at least one of its rows ran.
    auto emit = [&out](const std::string& head, const std::ostringstream& rows, int count) {
        // The write position is still 0 before the first section, so the blank line goes between
        // sections and not at the top. With no rows the heading is dropped as well.
        if (count > 0) out << (out.tellp() > 0 ? "\n" : "") << head << rows.str();
    };

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.automatic_orders) {
            const double module = seconds_of(medians, automatic_name("module", n));
            const double bare = seconds_of(medians, automatic_name("bare", n));
            // A missing module time drops the row, while a missing bare time keeps it with dashes
            // in the bare and ratio columns.
            if (module != module) continue;
            // Orders from 200 up must stay within 3 % of the bare calls and n = 10 within 15 %;
            // other orders, such as 100, get 0.0 and are shown without a target.
            const double target = n >= 200 ? 1.03 : n == 10 ? 1.15 : 0.0;
            const double ratio = module / bare;
            // Compares the two fastest runs instead of the two medians, which is less affected by
            // other load on the machine. It is shown for information; the verdict uses the median
            // ratio.
            const double ratio_of_fastest = fastest_of(medians, automatic_name("module", n)) /
                                            fastest_of(medians, automatic_name("bare", n));
            rows << "| " << n << " | " << duration(module) << " | " << duration(bare) << " | "
                 << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest) << " | "
                 << target_text("≤ %.2f", target) << " | " << verdict(ratio, target) << " |\n";
            ++count;
        }
        emit("### Automatic mode: module against bare `dgees` + `mb03rd`\n\n"
             "| n | module | bare | ratio | fastest-run ratio | target | met |\n"
             "|---:|---:|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.call_orders) {
            const double module = seconds_of(medians, automatic_name("module", n));
            const double bare = seconds_of(medians, automatic_name("bare", n));
            if (module != module) continue;
            // An absolute difference, not a ratio: 12 µs against 10.5 µs gives 1.5 µs, which meets
            // the 2 µs target of n = 4. A module faster than the bare calls gives a negative
            // figure and also passes.
            const double extra_us = (module - bare) * 1e6;
            const double target = n == 4 ? 2.0 : 0.0;
            rows << "| " << n << " | " << duration(module) << " | " << duration(bare) << " | "
                 << format("%.2f µs", extra_us) << " | " << target_text("≤ %.0f µs", target)
                 << " | " << verdict(extra_us, target) << " |\n";
            ++count;
        }
        emit("### Per-call overhead: a whole call against the bare calls (automatic mode)\n\n"
             "| n | module | bare | module − bare | target | met |\n"
             "|---:|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.large_orders) {
            const double module = seconds_of(medians, automatic_name("module", n));
            // The baseline is the Schur form alone, so the split and the building of the results
            // count fully against the module in this ratio.
            const double bare = seconds_of(medians, dgees_name(n));
            if (module != module) continue;
            // One thread: about dgees's speed (n = 2000), no regression
            // elsewhere; more: the parallel reduction's gain.
            const double target = threads <= 1 ? (n == 2000 ? 1.05 : 1.10) : (n >= 3000 ? 0.40 : 0.60);
            // The target is set for every order here: on one thread 1.05 at n = 2000 and 1.10
            // elsewhere, on more threads 0.40 from n = 3000 up and 0.60 below. The verdict is
            // therefore a dash only when the dgees time is missing.
            const double ratio = module / bare;
            const double ratio_of_fastest = fastest_of(medians, automatic_name("module", n)) /
                                            fastest_of(medians, dgees_name(n));
            rows << "| " << n << " | " << duration(module) << " | " << duration(bare) << " | "
                 << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest) << " | "
                 << target_text("≤ %.2f", target) << " | " << verdict(ratio, target) << " |\n";
            ++count;
        }
        emit("### Automatic mode at large orders: module against bare `dgees` alone\n\n"
             "The whole call (the parallel Schur reduction, the split, results) against "
             "bare `dgees` with the run's BLAS threads.\n\n"
             "| n | module | bare dgees | ratio | fastest-run ratio | target | met |\n"
             "|---:|---:|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.schur_orders) {
            const double lapack = seconds_of(medians, schur_name("dgees", n));
            const double ours = seconds_of(medians, schur_name("parallel", n));
            // Unlike the module sections, this one keeps a row if either side ran, and the side
            // that did not run shows a dash.
            if (lapack != lapack && ours != ours) continue;
            // The crossover order itself counts as parallel. Below 1 the ratio favours the
            // parallel reduction.
            rows << "| " << n << " | " << duration(lapack) << " | " << duration(ours) << " | "
                 << format("%.3f", ours / lapack) << " | "
                 << format("%.3f", fastest_of(medians, schur_name("parallel", n)) /
                                       fastest_of(medians, schur_name("dgees", n)))
                 << " | " << (n >= schur_crossover ? "parallel" : "dgees") << " |\n";
            ++count;
        }
        emit("### The Schur form alone: `dgees` against the parallel reduction\n\n"
             "Both as the automatic mode calls them: the BLAS on one thread, the parallel "
             "reduction's pool with the run's threads.\n\n"
             "| n | dgees | parallel | parallel / dgees | fastest-run ratio | module uses |\n"
             "|---:|---:|---:|---:|---:|:---|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.graded_orders) {
            for (int tenths : suite.gradings) {
                const double lapack = seconds_of(medians, graded_schur_name("dgees", n, tenths));
                const double ours = seconds_of(medians, graded_schur_name("parallel", n, tenths));
                if (lapack != lapack && ours != ours) continue;
                // Turns the integer tenths back into the exponent: 5 prints as 2^(-0.5 i).
                rows << "| " << n << " | 2^(-" << format("%.1f", 0.1 * tenths) << " i) | "
                     << duration(lapack) << " | " << duration(ours) << " | "
                     << format("%.3f", ours / lapack) << " | "
                     << format("%.3f", fastest_of(medians, graded_schur_name("parallel", n, tenths)) /
                                           fastest_of(medians, graded_schur_name("dgees", n, tenths)))
                     << " |\n";
                ++count;
            }
        }
        emit("### Graded matrices: the Schur form alone\n\n"
             "Entry (i, j) of the dense matrix scaled by the grading of row i and of column j; "
             "both reductions as the automatic mode calls them.\n\n"
             "| n | grading | dgees | parallel | parallel / dgees | fastest-run ratio |\n"
             "|---:|:---|---:|---:|---:|---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.thread_orders) {
            // The one-thread times are the reference for every thread count of this order. If the
            // one-thread benchmark did not run, the efficiency column shows dashes but the times
            // remain.
            const double ours1 = seconds_of(medians, threads_name("parallel", n, 1));
            const double lapack1 = seconds_of(medians, threads_name("dgees", n, 1));
            for (int p : suite.thread_counts) {
                const double ours = seconds_of(medians, threads_name("parallel", n, p));
                const double lapack = seconds_of(medians, threads_name("dgees", n, p));
                if (ours != ours && lapack != lapack) continue;
                // Efficiency is T(1) / (p T(p)): 8 s on one thread and 2.5 s on four give 8 / (4 *
                // 2.5) = 0.80. Each code is measured against its own one-thread time, so the two
                // efficiency columns do not compare the codes; the last column does.
                rows << "| " << n << " | " << p << " | " << duration(ours) << " | "
                     << format("%.2f", ours1 / (p * ours)) << " | " << duration(lapack) << " | "
                     << format("%.2f", lapack1 / (p * lapack)) << " | "
                     << format("%.3f", ours / lapack) << " |\n";
                ++count;
            }
        }
        emit("### Parallel efficiency: the Schur form at 1, 2, 4, 8 and all threads\n\n"
             "The parallel reduction with its pool at p threads (the BLAS on one), and `dgees` "
             "with OpenBLAS at p threads; efficiency T(1) / (p T(p)) against the same code on "
             "one thread.\n\n"
             "| n | threads | parallel | efficiency | dgees | efficiency | parallel / dgees |\n"
             "|---:|---:|---:|---:|---:|---:|---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.phase_orders) {
            const std::string name = phases_name(n);
            const double total = seconds_of(medians, name);
            if (total != total) continue;
            // Shows a phase's seconds and its share of the whole: 0.5 s out of 2 s gives "500.00
            // ms (25 %)". The counter must hold seconds. The shares need not add up to 100 %,
            // because the total is the benchmark's own time and not the sum of the phases.
            auto part = [&](const char* counter) {
                const double s = counter_of(medians, name, counter);
                return duration(s) + " (" + format("%.0f %%", 100.0 * s / total) + ")";
            };
            // Counters are stored as doubles, so the thread, window and sweep counts are printed
            // without decimals.
            rows << "| " << n << " | " << format("%.0f", counter_of(medians, name, "threads")) << " | "
                 << duration(total) << " | " << part("hessenberg_s") << " | " << part("vectors_s")
                 << " | " << part("windows_s") << " | " << part("sweeps_s") << " | " << part("split_s")
                 << " | " << format("%.0f", counter_of(medians, name, "windows")) << " / "
                 << format("%.0f", counter_of(medians, name, "sweeps")) << " |\n";
            ++count;
        }
        emit("### Where the time of a whole call goes (parallel reduction and split)\n\n"
             "The steps one after the other, with the run's threads: the Hessenberg form, its "
             "orthogonal factor, the QR iteration's deflation windows and sweeps (each with "
             "its updates), the split.\n\n"
             "| n | threads | total | Hessenberg | Q | deflation windows | sweeps | split | windows / sweeps |\n"
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.split_orders) {
            const double plain = seconds_of(medians, split_name("mb03rd", n));
            const double blocked = seconds_of(medians, split_name("blocked", n));
            if (plain != plain && blocked != blocked) continue;
            // Only n = 1000 and n = 3000 have a target, at most half and at most 15 % of the
            // mb03rd time; other orders are listed for comparison.
            const double target = n == 1000 ? 0.5 : n == 3000 ? 0.15 : 0.0;
            const double ratio = blocked / plain;
            const double ratio_of_fastest =
                fastest_of(medians, split_name("blocked", n)) / fastest_of(medians, split_name("mb03rd", n));
            // The routine named in the row follows from the crossover passed in, not from the
            // measured times, so a row can name the slower one. That is the sign that the
            // crossover does not fit this machine.
            rows << "| " << n << " | " << duration(plain) << " | " << duration(blocked) << " | "
                 << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest) << " | "
                 << (n >= split_crossover ? "blocked" : "mb03rd") << " | "
                 << target_text("≤ %.2f", target) << " | " << verdict(ratio, target) << " |\n";
            ++count;
        }
        emit("### The split alone: blocked against `mb03rd` on the same Schur form\n\n"
             "Default bound; both on copies of the same S and Q (the copies are timed).\n\n"
             "| n | mb03rd | blocked | blocked / mb03rd | fastest-run ratio | module uses | target | met |\n"
             "|---:|---:|---:|---:|---:|:---|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.complex_large_orders) {
            const double module = seconds_of(medians, automatic_complex_name(n));
            const double bare = seconds_of(medians, zgees_name(n));
            if (module != module) continue;
            // The same target holds for every order, so each row with both times gets a yes or a
            // no.
            const double target = 1.10;
            const double ratio = module / bare;
            const double ratio_of_fastest =
                fastest_of(medians, automatic_complex_name(n)) / fastest_of(medians, zgees_name(n));
            rows << "| " << n << " | " << duration(module) << " | " << duration(bare) << " | "
                 << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest) << " | "
                 << target_text("≤ %.2f", target) << " | " << verdict(ratio, target) << " |\n";
            ++count;
        }
        emit("### Automatic mode, complex A: module against bare `zgees` alone\n\n"
             "The whole call (complex Schur form, split, results) against the complex Schur form by "
             "itself.\n\n"
             "| n | module | bare zgees | ratio | fastest-run ratio | target | met |\n"
             "|---:|---:|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.complex_split_orders) {
            const double plain = seconds_of(medians, complex_split_name("unblocked", n));
            const double blocked = seconds_of(medians, complex_split_name("blocked", n));
            if (plain != plain && blocked != blocked) continue;
            // Only n = 1000 has a target: the blocked split may take at most a quarter of the
            // unblocked time.
            const double target = n == 1000 ? 0.25 : 0.0;
            const double ratio = blocked / plain;
            const double ratio_of_fastest = fastest_of(medians, complex_split_name("blocked", n)) /
                                            fastest_of(medians, complex_split_name("unblocked", n));
            rows << "| " << n << " | " << duration(plain) << " | " << duration(blocked) << " | "
                 << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest) << " | "
                 << (n >= complex_split_crossover ? "blocked" : "unblocked") << " | "
                 << target_text("≤ %.2f", target) << " | " << verdict(ratio, target) << " |\n";
            ++count;
        }
        emit("### The complex split alone: blocked against unblocked (MB03RZ's arithmetic)\n\n"
             "Default bound; both on copies of the same complex S and Q (the copies are timed).\n\n"
             "| n | unblocked | blocked | blocked / unblocked | fastest-run ratio | module uses | target | met |\n"
             "|---:|---:|---:|---:|---:|:---|---:|:---:|\n",
             rows, count);
    }

    // Pairs each kind of data with its two Sylvester routines. It stands outside the section
    // blocks because the prescribed, memory and Sylvester sections all loop over it.
    const struct {
        const char* kind;
        const char* unblocked;
        const char* blocked;
    } kinds[] = {{"real", "dtrsyl", "dtrsyl3"}, {"complex", "ztrsyl", "ztrsyl3"}};
    for (const auto& k : kinds) {
        const bool is_complex = std::string(k.kind) == "complex";
        // The bare sweeps are keyed by routine, with a side such as "bare_dtrsyl", so the full key
        // reads like "prescribed_real/bare_dtrsyl/1000/4blocks".
        const std::string bare_unblocked = "bare_" + std::string(k.unblocked);
        const std::string bare_blocked = "bare_" + std::string(k.blocked);
        std::ostringstream rows;
        int count = 0;
        for (int n : suite.prescribed_orders)
            for (int blocks : suite.prescribed_blocks) {
                const double module =
                    seconds_of(medians, prescribed_name(k.kind, "module", n, blocks));
                const double unblocked = seconds_of(
                    medians, prescribed_name(k.kind, bare_unblocked.c_str(), n, blocks));
                const double blocked =
                    seconds_of(medians, prescribed_name(k.kind, bare_blocked.c_str(), n, blocks));
                if (module != module) continue;
                // Because fastest passes over NaN, a case whose unblocked sweep did not run is
                // measured against the blocked sweep alone instead of losing its ratio.
                const double ratio = module / fastest({unblocked, blocked});
                // The faster sweep is chosen again from the fastest runs, so this ratio can rest
                // on a different routine than the median ratio beside it.
                const double ratio_of_fastest =
                    fastest_of(medians, prescribed_name(k.kind, "module", n, blocks)) /
                    fastest({fastest_of(medians, prescribed_name(k.kind, bare_unblocked.c_str(), n, blocks)),
                             fastest_of(medians, prescribed_name(k.kind, bare_blocked.c_str(), n, blocks))});
                // Complex data has the target 1.10 at every order; real data has 1.05 from n =
                // 1000 up and none below.
                const double target = is_complex ? 1.10 : (n >= 1000 ? 1.05 : 0.0);
                rows << "| " << n << " | " << blocks << " | " << duration(module) << " | "
                     << duration(unblocked) << " | " << duration(blocked) << " | "
                     << format("%.3f", ratio) << " | " << format("%.3f", ratio_of_fastest)
                     << " | " << target_text("≤ %.2f", target) << " | " << verdict(ratio, target)
                     << " |\n";
                ++count;
            }
        emit(std::string("### Prescribed mode, ") + k.kind + ": module against the bare `" +
                 k.unblocked + "` and `" + k.blocked + "` sweeps\n\n" +
                 "The ratio is taken against the faster bare sweep; the unblocked sweep is "
                 "not run at n = 2000.\n\n| n | blocks | module | bare " + k.unblocked +
                 " | bare " + k.blocked +
                 " | ratio | fastest-run ratio | target | met |\n"
                 "|---:|---:|---:|---:|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        // Pairs of row label and benchmark key, gathered first so that one loop can treat the
        // automatic, complex and prescribed cases alike.
        std::vector<std::pair<std::string, std::string>> memory_rows;
        // Works on a copy and appends only the large orders not yet in it, because both lists
        // share the same benchmark names and a common order would give two equal rows: 500, 1000
        // and 1000, 2000 become 500, 1000, 2000.
        std::vector<int> automatic_orders = suite.automatic_orders;
        for (int n : suite.large_orders)
            if (std::find(automatic_orders.begin(), automatic_orders.end(), n) == automatic_orders.end())
                automatic_orders.push_back(n);
        for (int n : automatic_orders)
            memory_rows.push_back({"automatic, n = " + std::to_string(n), automatic_name("module", n)});
        for (int n : suite.complex_large_orders)
            memory_rows.push_back({"automatic complex, n = " + std::to_string(n), automatic_complex_name(n)});
        for (const auto& k : kinds)
            for (int n : suite.prescribed_orders)
                for (int blocks : suite.prescribed_blocks)
                    memory_rows.push_back({std::string("prescribed ") + k.kind + ", n = " +
                                               std::to_string(n) + ", " + std::to_string(blocks) +
                                               " blocks",
                                           prescribed_name(k.kind, "module", n, blocks)});
        std::ostringstream rows;
        int count = 0;
        for (const auto& row : memory_rows) {
            const double peak = counter_of(medians, row.second, "peak_bytes");
            const double listed = counter_of(medians, row.second, "listed_bytes");
            // Only a missing peak drops the row. Cases that ran without memory accounting
            // therefore vanish from this table while their times still appear in the others.
            if (peak != peak) continue;
            const double ratio = peak / listed;
            // The ratio has four decimals because the margin is small: a peak of 8,200,000 bytes
            // against 8,000,000 listed gives 1.0250, within the limit of 1.05.
            rows << "| " << row.first << " | " << format("%.0f", peak) << " | "
                 << format("%.0f", listed) << " | " << format("%.4f", ratio) << " | ≤ 1.05 | "
                 << verdict(ratio, 1.05) << " |\n";
            ++count;
        }
        {
            std::vector<int> orders = suite.automatic_orders;
            orders.insert(orders.end(), suite.large_orders.begin(), suite.large_orders.end());
            // std::unique removes equal neighbours only, so the orders must be sorted before it
            // can drop those present in both lists.
            std::sort(orders.begin(), orders.end());
            orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
            for (int n : orders) {
                const std::string name = automatic_name("module", n);
                const double peak = counter_of(medians, name, "peak_bytes");
                const double previous = counter_of(medians, name, "previous_peak_bytes");
                // Both counters are needed here, so an order without a recorded earlier peak gets
                // no row in this comparison.
                if (peak != peak || previous != previous) continue;
                // Allows one more real matrix than before: at n = 1000 that is 8,000,000 bytes on
                // top of the earlier peak. The cast comes before the multiplication so that n * n
                // is formed in double and cannot overflow int.
                const double allowed = previous + static_cast<double>(n) * n * sizeof(double);
                // These rows go into the same table as the ones above, so here the column headed
                // "listed bytes" holds the allowed peak, and the limit is 1 instead of 1.05.
                rows << "| automatic, n = " << n << ", against the release before plus n² doubles | "
                     << format("%.0f", peak) << " | " << format("%.0f", allowed) << " | "
                     << format("%.4f", peak / allowed) << " | ≤ 1 | " << verdict(peak / allowed, 1.0)
                     << " |\n";
                ++count;
            }
        }
        emit("### Peak memory held by one call (reference host accounting)\n\n"
             "Listed: the arrays the call must hold (real: the working matrix, T and B, and in "
             "the automatic mode its workspace and block-size buffer; complex: the two "
             "interleaved copies and the two complex results, which in the automatic mode is "
             "also the real mode's allowance in complex words, A, T, B and n² for the split), "
             "plus result 3.\n\n"
             "| case | peak bytes | listed bytes | ratio | target | met |\n"
             "|:---|---:|---:|---:|---:|:---:|\n",
             rows, count);
    }

    {
        std::ostringstream rows;
        int count = 0;
        for (const auto& k : kinds) {
            const bool is_complex = std::string(k.kind) == "complex";
            // The real and the complex routines are run through the same list of shapes; a shape
            // is left out for a kind only if neither of its routines ran.
            for (const auto& shape : suite.sylvester_shapes) {
                const double unblocked =
                    seconds_of(medians, sylvester_name(k.unblocked, shape.first, shape.second));
                const double blocked =
                    seconds_of(medians, sylvester_name(k.blocked, shape.first, shape.second));
                if (unblocked != unblocked && blocked != blocked) continue;
                // This ratio is turned round compared with the split sections: 3 ms unblocked
                // against 2 ms blocked gives 1.50, so above 1 the blocked routine is faster. The
                // last column asks choose for the same shape, which lets the reader check the
                // module's choice against the measurement.
                rows << "| " << k.kind << " | " << shape.first << " | " << shape.second << " | "
                     << duration(unblocked) << " | " << duration(blocked) << " | "
                     << format("%.2f", unblocked / blocked) << " | "
                     << choose(is_complex, shape.first, shape.second) << " |\n";
                ++count;
            }
        }
        emit("### Sylvester crossover: one M × N equation, unblocked against blocked routine\n\n"
             "| data | M | N | unblocked | blocked | unblocked / blocked | module uses |\n"
             "|:---|---:|---:|---:|---:|---:|:---|\n",
             rows, count);
    }
    // The result is an empty string when no section had a row.
    return out.str();
}

}  // namespace bench
