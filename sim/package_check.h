// Checks an unpacked update package against an appliance profile without
// applying it: the updater's own readers, gate, space checks and boot image
// verification run inside a simulated appliance of that profile, on a copy of
// the package, and the simulator then confirms that nothing was changed.
#pragma once

#include <string>
#include <vector>

#include "appliance.h"
#include "package_list.h"
#include "profile.h"

namespace sim {

struct Finding {
    std::string check;  // "VERSION", "model", "boot images", ...
    bool ok = true;
    int code = 0;    // the updater's exit status for this fault (kBadPackage when
                     // the updater would go on regardless); 0 when ok
    char stage = 0;  // the stage letter it would fail under; 0 for none
    std::string detail;
    std::vector<std::string> syslog;  // the updater's own lines about it
};

struct CheckOutcome {
    std::string package;  // "OVX 6.2-7400 for kavo_x86_ts451", when VERSION reads
    std::vector<Finding> findings;
    ListCheck list;  // every file the checksum list names, against the package's copy
    std::vector<std::string> sideEffects;  // what the check changed: none, or a defect
    // The updater's code of the first failing finding in run order (the
    // analysis decides stage A); else kBadPackage when a finding of the
    // package alone fails (a file against its line, a missing system image).
    int exitStatus = 0;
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
