// What kavosim faults found: one row per fault point of the package's update
// (the call failed, the exit code and last progress record, the verdict and
// what differed), as a table for a person, JSON (schema "kavosim-faults/1")
// and JUnit XML for CI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "profile.h"

namespace sim {

struct FaultsReport {
    std::string packageDir;
    std::string packageVersion;
    std::string updater;
    Profile profile;
    std::vector<FaultPoint> points;
    std::vector<PointTrial> trials;  // one per point
    std::string startedAt;
    std::string finishedAt;
    int64_t milliseconds = 0;
    int exitStatus = 0;
};

// The exit status kavosim gives for the trials: 0 when every point passed,
// 69 when a call never failed, else 65.
int FaultsExitStatus(const std::vector<PointTrial>& trials);

// One line of the table for point index; the header line.
std::string FaultsTableHeader();
std::string FaultsTableRow(size_t index, const FaultPoint& point, const PointTrial& trial);
// The count of each verdict, on one line.
std::string FaultsSummary(const std::vector<PointTrial>& trials);

std::string FaultsJson(const FaultsReport& report);
std::string FaultsJUnit(const FaultsReport& report);

}  // namespace sim
