// kavosim run: a full update of a release engineer's package on a simulated
// appliance of a chosen profile, optionally interrupted at a progress record
// and continued by running it again or after a simulated restart, with a
// report of everything the upgrade service and an administrator would see.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"
#include "package_input.h"
#include "profile.h"
#include "report.h"

namespace sim {

enum class AfterKill { kStop, kRerun, kRestart };

// What kavosim puts into a fresh appliance of a profile before it checks or
// runs a package there.
struct ApplianceSetup {
    Profile profile;
    std::string packageReach;  // a path that reaches the package from inside the namespaces
    UpdaterChoice updater;     // path: one that reaches it; "" for the package's own (or none)
    std::vector<std::pair<std::string, int>> toolExits;  // stand-in path, exit status
};

struct PreparedAppliance {
    std::unique_ptr<Appliance> appliance;
    std::vector<std::string> standIns;  // every stand-in tool in it, whose calls are reported
};

// Builds the appliance, its profile's tools, the package in its update
// directory and the tool answers asked for. False with a one-line reason.
bool PrepareAppliance(const ApplianceSetup& setup, PreparedAppliance* prepared, std::string* why);

// A --fail-call as given, and the call it names.
struct FailCallRequest {
    std::string text;
    CallFailure wanted;  // its path may be a directory above the file the call touches
};

struct RunRequest {
    std::string packageDir;  // as the engineer named it (absolute)
    std::string packageVersion;
    UpdaterChoice updater;  // path as the engineer named it
    ApplianceSetup setup;
    bool killAt = false;
    ProgressRecord killRecord;
    AfterKill then = AfterKill::kStop;
    std::string keepReach;  // where --keep puts the appliance's files; "" when not
    // Failed in the first run only; a traced run of the update on an
    // appliance of its own finds the exact calls first.
    std::vector<FailCallRequest> failCalls;
};

// Builds the appliance, runs the updater (twice when killed and continued),
// fills the report (each fault with whether it happened) and shows progress
// and outcome on out. Returns the exit status of the last run, or -1 with a
// reason when the simulation itself could not be done.
int SimulateUpdate(const RunRequest& request, Report* report, FILE* out, std::string* why);

// Whether every requested fault happened; else the line that names those that did not.
bool AllFaultsFired(const Report& report, std::string* why);

}  // namespace sim
