/*
 * Throttles progress reports by elapsed steady-clock time. A clock made by start_progress is
 * handed through the work; progress_point decides whether a report is due, and report_progress
 * clamps the fraction and calls back.
 */
#include "blockdiag/schur/schur_progress.h"

#include <chrono>

namespace velmar {
namespace {

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

progress_clock start_progress(const schur_progress* progress) {
    progress_clock clock;
    // A missing callback is treated like missing progress, so later calls need only one test.
    clock.progress = progress != nullptr && progress->report != nullptr ? progress : nullptr;
    clock.last = seconds_now();
    return clock;
}

void report_progress(progress_clock* clock, double fraction) {
    if (clock == nullptr || clock->progress == nullptr) return;
    if (fraction < clock->fraction) fraction = clock->fraction;
    if (fraction > 1.0) fraction = 1.0;
    clock->fraction = fraction;
    clock->last = seconds_now();
    clock->progress->report(clock->progress->context, fraction);
    // The time spent in the report is not work.
    clock->last = seconds_now();
}

void progress_point(progress_clock* clock, double fraction) {
    if (clock == nullptr || clock->progress == nullptr) return;
    // With the default 0.1 s, a step ending at 0.04 s stays silent and one ending at 0.08 s
    // reports.
    if (seconds_now() - clock->last >= 0.5 * clock->interval) report_progress(clock, fraction);
}

}  // namespace velmar
