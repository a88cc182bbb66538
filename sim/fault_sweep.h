// The fault points of an update tried one by one: for each, the update runs
// on an appliance of its own with that one call failed, then once more
// without the fault on the same appliance (unless it would repeat a run
// already made: after a true success, or a failure that left everything as
// it was). The oracle judges both: a run that
// reports success must leave what a clean run leaves; a run that fails must
// say so and leave the old system exactly; no run may hang; and the run
// without the fault must end as a clean run does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "fault_points.h"
#include "snapshot.h"

namespace sim {

enum class Verdict {
    kTrueSuccess,    // exit 0 and the whole new system
    kCleanFailure,   // the failure reported, the old system exact
    kFalseSuccess,   // exit 0, but not what a clean run leaves
    kDirtyFailure,   // a failure that changed the old system or did not report itself
    kHang,           // killed for taking too long
    kNotReached,     // the call never failed (or failed more than once)
    kRerunNotClean,  // the run without the fault did not end as a clean run does
};

const char* VerdictName(Verdict verdict);
inline bool Passes(Verdict verdict) {
    return verdict == Verdict::kTrueSuccess || verdict == Verdict::kCleanFailure;
}

// An update to try: an appliance with the package in place, and the
// updater's command line.
struct SweepTarget {
    std::function<std::unique_ptr<Appliance>(std::string* why)> build;
    std::vector<std::string> argv;
    int timeoutSeconds = 90;  // a clean run takes well under 30 s
};

// The update run once, traced, on a fresh appliance: what the appliance held
// before and after, and strace's record of the calls; then run once more on
// what it left, judged as a clean run is.
struct CleanRun {
    Snapshot before;
    Snapshot after;
    std::string trace;
    int secondRunExitStatus = -1;
    std::vector<std::string> secondRunFindings;  // none when it ended as a clean run does
};

// False with a reason when the appliance cannot be built or the update does
// not go through.
bool TraceCleanRun(const SweepTarget& target, CleanRun* clean, std::string* why);

struct PointTrial {
    Verdict verdict = Verdict::kNotReached;
    int exitStatus = -1;
    std::optional<ProgressRecord> last;  // the failed run's last progress record
    int rerunExitStatus = -1;
    // What decided a verdict that does not pass: the differences found, why
    // the call did not fail, ...
    std::vector<std::string> findings;
};

PointTrial TryFaultPoint(const SweepTarget& target, const CleanRun& clean, const FaultPoint& point);

// Every point tried, by `jobs` worker processes side by side (a point's time
// is mostly the updater's own waiting). onTrial is told of each as it ends,
// in the order they end; the trials come back in the points' order.
std::vector<PointTrial> TryFaultPoints(
    const SweepTarget& target, const CleanRun& clean, const std::vector<FaultPoint>& points,
    int jobs, const std::function<void(size_t index, const PointTrial& trial)>& onTrial);

// A clean run kept in a file: its trace and snapshots as lines of text.
std::string CleanRunText(const CleanRun& clean);
bool ParseCleanRunText(const std::string& text, CleanRun* clean);

}  // namespace sim
