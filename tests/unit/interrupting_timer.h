// A timer signal that interrupts the calling thread every 200 microseconds,
// installed without SA_RESTART, as a caller with its own timer may have it:
// every slow system call of the thread (reading a pipe, waiting for a child or
// a lock, sleeping) then fails with EINTR again and again.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace kavo::test {

class InterruptingTimer {
  public:
    explicit InterruptingTimer(long intervalNs = 200000) {
        struct sigaction action {};
        action.sa_handler = [](int) { ++Ticks(); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        sigaction(SIGALRM, &action, &saved_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        const itimerspec every{{0, intervalNs}, {0, intervalNs}};
        armed_ = armed_ && timer_settime(timer_, 0, &every, nullptr) == 0;
    }
    ~InterruptingTimer() {
        if (armed_) {
            timer_delete(timer_);
        }
        sigaction(SIGALRM, &saved_, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

    bool armed() const { return armed_; }
    static std::atomic<long>& Ticks() {
        static std::atomic<long> ticks{0};
        return ticks;
    }

  private:
    struct sigaction saved_ {};
    timer_t timer_{};
    bool armed_ = false;
};

}  // namespace kavo::test
