// The progress line of a long velmar run: one line on a terminal, rewritten
// in place as the work goes on, and erased when it ends.
//
//   velmar: reading 0.8 s, Schur form 9.1 s, split 35% 0.4 s
//
// The stages done, each with the time it took, then the stage running, with
// the fraction the module last reported for it (when it reported one
// between its start and its end) and the time it has run so far. The
// command shows it on standard error when that is a terminal; the Octave
// adapter when the user asks for it.
//
// Every member may be called from any thread (a ticker thread redraws the
// line while the caller's thread is inside the module). Header-only, so
// that every host build takes it without another source file.
#ifndef VELMAR_HOST_SUPPORT_PROGRESS_LINE_H
#define VELMAR_HOST_SUPPORT_PROGRESS_LINE_H

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/host_interface.h"

namespace host_support {

// The name a progress line gives a stage of the module's work.
inline const char* stage_name(std::int32_t stage) {
    switch (stage) {
        case gwSTAGE_SCHUR: return "Schur form";
        case gwSTAGE_SPLIT: return "split";
        case gwSTAGE_DECOUPLE: return "decoupling";
        default: return "working";
    }
}

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // Writes to the descriptor `fd` (a terminal).
    explicit ProgressLine(int fd) : fd_(fd) {}

    // A new stage starts (now, or at `started`); the running one, if any,
    // ends.
    void begin(const std::string& stage, Clock::time_point started = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        begin_locked(stage, started);
    }

    // The module's report: `fraction` of `stage` is done (0 starts it, 1
    // ends it).
    void report(std::int32_t stage, double fraction) {
        const char* name = stage_name(stage);
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ != name) {
            if (fraction < 1.0) begin_locked(name, Clock::now());  // an end without a start shows nothing
            return;
        }
        if (fraction >= 1.0) {
            end_running(Clock::now());
        } else if (fraction > 0.0) {
            fraction_ = fraction;
        }
        draw();
    }

    // Rewrites the line with the times as they are now.
    void redraw() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!erased_) draw();
    }

    // Erases the line, so that other text can be written; the next
    // begin() or report() shows it again.
    void erase() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shown_ != 0) put("\r\033[K");
        shown_ = 0;
        erased_ = true;
    }

    // Ends the running stage and erases the line.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            end_running(Clock::now());
        }
        erase();
    }

private:
    static std::string seconds(Clock::duration d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
        return text;
    }

    void begin_locked(const std::string& stage, Clock::time_point started) {
        end_running(started);
        running_ = stage;
        started_ = started;
        fraction_ = -1.0;
        draw();
    }

    void end_running(Clock::time_point now) {
        if (running_.empty()) return;
        done_.push_back(running_ + " " + seconds(now - started_));
        running_.clear();
    }

    void draw() {
        std::string line = "velmar:";
        const char* separator = " ";
        for (const std::string& stage : done_) {
            line += separator + stage;
            separator = ", ";
        }
        if (!running_.empty()) {
            line += separator + running_;
            if (fraction_ > 0.0) {
                char percent[16];
                std::snprintf(percent, sizeof percent, " %d%%", static_cast<int>(fraction_ * 100.0));
                line += percent;
            }
            line += " " + seconds(Clock::now() - started_);
        }
        put("\r" + line + "\033[K");
        shown_ = line.size();
        erased_ = false;
    }

    void put(const std::string& text) {
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
            if (n <= 0) return;  // a progress line is not worth an error
            written += static_cast<std::size_t>(n);
        }
    }

    std::mutex mutex_;
    int fd_;
    std::vector<std::string> done_;
    std::string running_;
    Clock::time_point started_{};
    double fraction_ = -1.0;
    std::size_t shown_ = 0;
    bool erased_ = false;
};

}  // namespace host_support

#endif  // VELMAR_HOST_SUPPORT_PROGRESS_LINE_H
