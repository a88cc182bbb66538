// Checks an unpacked update package against an appliance profile without
// applying it: the updater's own readers, gate, space checks and boot image
// verification run inside a simulated appliance of that profile, on a copy of
// the package, and the simulator then confirms that nothing was changed.
#pragma once

#include <string>
#include <vector>

#include "appliance.h"
#include "profile.h"

namespace sim {

struct Finding {
    std::string check;  // "VERSION", "model", "boot images", ...
    bool ok = true;
    int code = 0;    // the updater's exit status for this fault; 0 when ok
    char stage = 0;  // the stage letter it would fail under
    std::string detail;
    std::vector<std::string> syslog;  // the updater's own lines about it
};

struct CheckOutcome {
    std::string package;  // "OVX 6.2-7400 for kavo_x86_ts451", when VERSION reads
    std::vector<Finding> findings;
    std::vector<std::string> sideEffects;  // what the check changed: none, or a defect
    int exitStatus = 0;                    // the first failing finding's code in run order
};

// Runs every check on the package already installed in the appliance's
// update directory; packageHostDir is the engineer's original, which must
// stay untouched too. False with a reason when the checks could not be run.
bool CheckInstalledPackage(Appliance& appliance, const Profile& profile,
                           const std::string& packageHostDir, CheckOutcome* outcome,
                           std::string* why);

std::string CheckText(const CheckOutcome& outcome, const Profile& profile,
                      const std::string& packageDir);
std::string CheckJson(const CheckOutcome& outcome, const Profile& profile,
                      const std::string& packageDir);

}  // namespace sim
