// What a simulated update showed, kept for the release engineer: every run of
// the updater (a killed one and the one after it), the state of the boot
// partitions, the volumes and the recover patch, and the JSON report of it
// all (schema "kavosim-report/3" in doc/kavosim-report.schema.json).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "package_list.h"
#include "profile.h"

namespace sim {

// A file as the report lists it: the checksum is the POSIX CRC that the
// checksum lists carry in their first field.
struct FileFacts {
    std::string name;
    uint64_t size = 0;
    uint32_t cksum = 0;
    std::string sha256;
};

std::vector<FileFacts> DescribeFiles(const std::map<std::string, std::string>& files);

struct TimedRecord {
    ProgressRecord record;
    int64_t milliseconds = 0;  // since the program was started
};

// The appliance after a run.
struct ApplianceState {
    std::vector<FileFacts> boot1;
    std::vector<FileFacts> boot2;
    // Per volume: files outside the update directory, and the checksum lists
    // among them as text.
    std::map<std::string, std::vector<FileFacts>> staged;
    std::map<std::string, std::string> stagedLists;
    std::vector<FileFacts> recoverPatch;  // "/.kavo/patch" on the system partition
    std::string recoverPatchList;
    std::vector<std::string> mountsLeft;  // what the run left mounted (a killed one)
};

struct RunReport {
    std::string label;  // "update", "rerun", "after restart"
    std::vector<std::string> argv;
    RunResult result;
    std::vector<TimedRecord> progress;
    int64_t milliseconds = 0;
    bool killed = false;  // stopped by --kill-at
    std::string killedAt;
    std::map<std::string, std::vector<std::vector<std::string>>> toolCalls;
    ApplianceState after;
};

// A requested fault, and whether it happened.
struct FaultOutcome {
    std::string option;  // as given: "--kill-at P:40"
    bool fired = false;
    std::string detail;  // why it did not happen; "" when it did
};

struct Report {
    std::string packageDir;
    std::string packageVersion;  // "OVX 6.2-7400 for kavo_x86_ts451"
    std::string updater;
    std::string updaterSource;
    Profile profile;
    std::vector<std::string> standIns;  // the appliance's stand-in tools
    std::vector<FaultOutcome> faults;
    std::string startedAt;  // UTC, ISO 8601
    std::string finishedAt;
    std::vector<FileFacts> boot1Before;
    std::vector<FileFacts> boot2Before;
    std::vector<RunReport> runs;
    int64_t milliseconds = 0;
    int exitStatus = 0;
};

// The stage letter a run ended under: that of its last progress record.
char FinalStage(const RunResult& result);
// What an exit status means under that stage letter, as the upgrade service reads it.
std::string ExitMeaning(int status, char stage, bool killed);

// The report as JSON text.
std::string ReportJson(const Report& report);

// Now, as the report's timestamps show it: "2026-10-01T12:00:00.123Z".
std::string UtcTimestamp();

}  // namespace sim
