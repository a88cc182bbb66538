/*
 * Prints each record as it arrives, as a timed line in a log or as a bar redrawn in place on a
 * terminal. Show stores the stage, value and time of the latest record and draws; a ticker thread,
 * started for terminals alone, redraws from the same fields with a spinner once a second has
 * passed without a record. One mutex guards those fields and the output, and a stage of 0 means
 * that no bar is open.
 */
#include "progress_view.h"

#include <unistd.h>

#include <cstring>

namespace sim {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(250);
constexpr auto kQuietBeforeSpinner = std::chrono::seconds(1);
constexpr const char kSpinner[] = "|/-\\";
// Back to the line's start and clear it, so that a shorter text leaves no
// rest of a longer one.
constexpr const char* kClearLine = "\r\033[K";

// Goes on after a partial write and gives up on a failed one, so a broken descriptor loses the
// rest of the text instead of looping.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

const char* StageName(char stage) {
    switch (stage) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot partition";
        case 'C':
            return "copying payload";
        case 'R':
            return "done, reboot";
        case 'S':
            return "done";
        default:
            return "?";
    }
}

ProgressView::ProgressView(FILE* out)
    : out_(out), terminal_(isatty(fileno(out)) == 1), start_(Clock::now()), lastRecord_(start_) {
    if (terminal_) {
        ticker_ = std::thread([this] { Tick(); });
    }
}

ProgressView::~ProgressView() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex so that the ticker cannot test stop_, miss the change and then sleep
        // through the notification.
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

void ProgressView::Show(const ProgressRecord& record) {
    const std::lock_guard lock(mutex_);
    if (!terminal_) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        if (record.value < 0) {
            std::fprintf(out_, "  [%7.1fs] %c:%d %s FAILED with code %d\n", seconds, record.stage,
                         record.value, StageName(record.stage), -record.value);
        } else {
            std::fprintf(out_, "  [%7.1fs] %c:%d %s\n", seconds, record.stage, record.value,
                         StageName(record.stage));
        }
        std::fflush(out_);
        return;
    }
    std::fflush(out_);  // what was printed before goes first
    // A new stage starts on a fresh line, which leaves the previous stage's bar standing above it.
    if (record.stage != stage_ && stage_ != 0) {
        WriteAll(fileno(out_), "\n", 1);
    }
    stage_ = record.stage;
    value_ = record.value;
    lastRecord_ = Clock::now();
    Draw(false);
    if (record.value < 0) {
        WriteAll(fileno(out_), "\n", 1);  // a failure ends the line at once
        // Keeps the ticker from redrawing after the failure and End from adding a second newline.
        stage_ = 0;
    }
}

void ProgressView::End() {
    const std::lock_guard lock(mutex_);
    if (terminal_ && stage_ != 0) {
        Draw(false);  // without the spinner
        WriteAll(fileno(out_), "\n", 1);
    }
    stage_ = 0;
}

// Called with mutex_ held.
void ProgressView::Draw(bool withWait) {
    char line[160];
    int length = 0;
    if (value_ < 0) {
        length = std::snprintf(line, sizeof line, "%s  %c %-16s FAILED with code %d", kClearLine,
                               stage_, StageName(stage_), -value_);
    } else {
        char bar[21];
        // One mark for every 5 percent, rounded down: 37 gives 7 of 20. A value over 100 fills the
        // bar without overrunning it, though the number is printed as it came.
        const int filled = value_ > 100 ? 20 : value_ / 5;
        std::memset(bar, ' ', 20);
        std::memset(bar, '#', static_cast<size_t>(filled));
        bar[20] = '\0';
        length = std::snprintf(line, sizeof line, "%s  %c %-16s [%s] %3d%%", kClearLine, stage_,
                               StageName(stage_), bar, value_);
    }
    if (withWait && length > 0 && static_cast<size_t>(length) < sizeof line) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastRecord_).count();
        length +=
            std::snprintf(line + length, sizeof line - static_cast<size_t>(length), "  %c %llds",
                          kSpinner[spins_++ % 4], static_cast<long long>(waited));
    }
    // snprintf returns the length the whole text needed, so the count is capped at what the buffer
    // holds before its terminating null.
    if (length > 0) {
        WriteAll(fileno(out_), line, std::min(static_cast<size_t>(length), sizeof line - 1));
    }
}

void ProgressView::Tick() {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps, so Show can run between ticks; it returns true,
    // ending the loop, once stop_ is set.
    while (!wake_.wait_for(lock, kTickInterval, [this] { return stop_; })) {
        if (stage_ != 0 && value_ >= 0 && Clock::now() - lastRecord_ >= kQuietBeforeSpinner) {
            Draw(true);
        }
    }
}

}  // namespace sim
