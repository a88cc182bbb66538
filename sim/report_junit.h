// JUnit XML for CI systems: a check's findings and checked files, and a run's
// faults and stages, as test cases; a failing one carries its message.
#pragma once

#include <string>

#include "package_check.h"
#include "report.h"

namespace sim {

std::string CheckJUnit(const CheckOutcome& outcome, const std::string& profile,
                       const std::string& timestamp, double seconds);
std::string RunJUnit(const Report& report);

}  // namespace sim
