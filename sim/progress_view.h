// Shows progress records as they arrive. On a terminal: a bar per stage,
// redrawn in place, with a sign of life (a spinner and the seconds waited)
// while the updater works towards its next record. Anywhere else (logs,
// pipes, CI): one line per record with the seconds since the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "appliance.h"

namespace sim {

const char* StageName(char stage);

class ProgressView {
  public:
    // Bars when out is a terminal.
    explicit ProgressView(FILE* out);
    ~ProgressView();
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    void Show(const ProgressRecord& record);
    // Ends the last bar's line.
    void End();

  private:
    using Clock = std::chrono::steady_clock;
    // The ticker redraws the bar while no record comes. It runs beside the
    // appliance's forks, so it takes no lock they could need: no heap, no
    // stdio, only write(2) of text formatted on its stack.
    void Tick();
    void Draw(bool withWait);

    FILE* out_;
    bool terminal_;
    char stage_ = 0;
    int value_ = 0;
    Clock::time_point start_;
    Clock::time_point lastRecord_;
    unsigned spins_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread ticker_;
};

}  // namespace sim
