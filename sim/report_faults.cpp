/*
 * Boils the trials of a fault sweep down to one exit status and a plain-text table. The header and
 * the rows use the same column widths, so their two formats must change together. Only trials that
 * did not pass get their findings listed below the row.
 */
#include "report_faults.h"

#include <cstdio>
#include <map>

#include "kavosim_status.h"

namespace sim {

int FaultsExitStatus(const std::vector<PointTrial>& trials) {
    int status = 0;
    for (const PointTrial& trial : trials) {
        // This outranks a bad verdict, even one found earlier, so it returns at once, while
        // kBadPackage waits for the remaining trials.
        if (trial.verdict == Verdict::kNotReached) {
            return kFaultNotFired;
        }
        if (!Passes(trial.verdict)) {
            status = kBadPackage;
        }
    }
    return status;
}

std::string FaultsTableHeader() {
    char line[256];
    std::snprintf(line, sizeof line, "%-4s %-58s %4s %-6s %s\n", "#", "point", "exit", "last",
                  "verdict");
    return line;
}

std::string FaultsTableRow(size_t index, const FaultPoint& point, const PointTrial& trial) {
    const std::string last = trial.last ? RecordText(*trial.last) : "-";
    char line[512];
    std::snprintf(line, sizeof line, "%-4zu %-58s %4d %-6s %s\n", index,
                  Describe(point.failure).c_str(), trial.exitStatus, last.c_str(),
                  VerdictName(trial.verdict));
    std::string row = line;
    if (!Passes(trial.verdict)) {
        for (const std::string& finding : trial.findings) {
            row += "       " + finding + "\n";
        }
    }
    return row;
}

std::string FaultsSummary(const std::vector<PointTrial>& trials) {
    std::map<std::string, int> counts;
    for (const PointTrial& trial : trials) {
        ++counts[VerdictName(trial.verdict)];
    }
    std::string text = std::to_string(trials.size()) + " points:";
    for (const auto& [verdict, count] : counts) {
        text += ' ';
        text += std::to_string(count) + " " + verdict + ",";
    }
    // Overwrites the comma after the last count, or the colon when there are no trials.
    text.back() = '\n';
    return text;
}

}  // namespace sim
