// kavosim's own outcomes. They are sysexits.h values, none of which the
// updater uses as an exit code, so that a caller can tell kavosim's verdict
// from the updater's exit status.
#pragma once

#include <sysexits.h>

#include <string>

namespace sim {

inline constexpr int kUsageError = EX_USAGE;           // 64
inline constexpr int kBadPackage = EX_DATAERR;         // 65: a malformed package or profile file
inline constexpr int kMissingInput = EX_NOINPUT;       // 66: an input is missing or unreadable
inline constexpr int kFaultNotFired = EX_UNAVAILABLE;  // 69: a requested fault did not happen
inline constexpr int kInternalError = EX_SOFTWARE;     // 70: the simulation itself failed
inline constexpr int kCannotWrite = EX_CANTCREAT;      // 73: an output file cannot be written
inline constexpr int kNoPermission = EX_NOPERM;        // 77: not root, or no namespaces

// A failure of kavosim itself: one of the statuses above and one line.
struct Refusal {
    int status = 0;
    std::string why;
    explicit operator bool() const { return status != 0; }
};

}  // namespace sim
