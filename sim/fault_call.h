// One system call of a run made to fail on purpose, and what came of it.
// strace does the failing (its fault injection); the appliance decides which
// process strace follows, so that the call fails once, in one process.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

namespace sim {

// The Nth call named `call` that touches `path`, in one process of a run,
// fails with `error` instead of being made.
struct CallFailure {
    std::string call;  // the system call as strace names it: "openat", "write", "semtimedop"
    // What the call touches, compared as strace's -P compares: a path
    // argument exactly as the process passed it (absolute, or relative to
    // its working directory), or the file of a descriptor argument (its full
    // path in the appliance; a directory descriptor of an *at call counts).
    // Empty: every call of that name counts (sync, the semaphore calls).
    std::string path;
    int occurrence = 1;  // the Nth matching call of that process
    int error = EIO;
    // "updater" (the run's program) or the name of a program the run
    // executes ("cp", "mv", "xz", ...), found in the appliance's PATH.
    std::string program = "updater";
    int instance = 1;  // the k-th process that executes that program
    // 0: that process itself. n > 0: its n-th child, before that child
    // executes a program (the xz child that opens the staged file for its
    // output). strace cannot pick one child: it then follows the process and
    // every process it starts, each counting on its own, and the call fails
    // in each one that makes it that often (CallFailureOutcome::times).
    int child = 0;
};

struct CallFailureOutcome {
    bool fired = false;
    int times = 0;     // calls failed (more than one only for a failure in children)
    pid_t pid = 0;     // the process followed, as the appliance numbers it (0: none)
    std::string line;  // the first failed call as strace recorded it
    std::string why;   // why it did not fire, when it did not
};

// "cp#2 openat /volume1/x #3 ENOSPC": what a failure fails, in one line.
std::string Describe(const CallFailure& failure);

}  // namespace sim
