// kavosim run: a full update of a release engineer's package on a simulated
// appliance of a chosen profile, optionally interrupted at a progress record
// and continued by running it again or after a simulated restart, with a
// report of everything the upgrade service and an administrator would see.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "package_input.h"
#include "profile.h"
#include "report.h"

namespace sim {

enum class AfterKill { kStop, kRerun, kRestart };

struct RunRequest {
    std::string packageDir;    // as the engineer named it (absolute)
    std::string packageReach;  // a path that reaches it from inside the namespaces
    UpdaterChoice updater;     // path as the engineer named it
    std::string updaterReach;  // a path that reaches it, unless the package's own
    Profile profile;
    std::vector<std::pair<std::string, int>> toolExits;  // stand-in path, exit status
    bool killAt = false;
    ProgressRecord killRecord;
    AfterKill then = AfterKill::kStop;
    std::vector<std::string> faults;  // the fault options as given, for the report
    std::string keepReach;            // where --keep puts the appliance's files; "" when not
};

// Builds the appliance, runs the updater (twice when killed and continued),
// fills the report and shows progress and outcome on out. Returns the exit
// status of the last run, or -1 with a reason when the simulation itself
// could not be done.
int SimulateUpdate(const RunRequest& request, Report* report, FILE* out, std::string* why);

}  // namespace sim
