// Reports of progress from the Schur reduction to its caller.
#ifndef VELMAR_BLOCKDIAG_SCHUR_SCHUR_PROGRESS_H
#define VELMAR_BLOCKDIAG_SCHUR_SCHUR_PROGRESS_H

namespace velmar {

// report(context, fraction) is called on the calling thread between steps
// of the work, with no task running and nothing held that the caller's
// buffers do not already hold, at least every kProgressInterval seconds of
// work; `fraction` (0 to 1, never decreasing) is the part of the work done.
// It may leave by an exception: the caller then abandons every buffer it
// passed, and no task is left that could touch one.
struct schur_progress {
    void (*report)(void* context, double fraction) = nullptr;
    void* context = nullptr;
};

// The longest the work goes between two reports, in seconds.
constexpr double kProgressInterval = 0.1;

// The time of the last report of one computation.
struct progress_clock {
    const schur_progress* progress = nullptr;
    double interval = kProgressInterval;  // tests may shorten it (0: every step boundary)
    double last = 0.0;      // steady-clock seconds of the last report
    double fraction = 0.0;  // the last fraction reported
};

// A clock for `progress` (null: no reports), started now.
progress_clock start_progress(const schur_progress* progress);

// A step boundary: reports `fraction` (kept from falling below the last one)
// when half the clock's interval has passed since the last report, so that
// steps shorter than half the interval keep the reports within it. `clock`
// may be null.
void progress_point(progress_clock* clock, double fraction);

// Reports `fraction` now.
void report_progress(progress_clock* clock, double fraction);

}  // namespace velmar

#endif  // VELMAR_BLOCKDIAG_SCHUR_SCHUR_PROGRESS_H
