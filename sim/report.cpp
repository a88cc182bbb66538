/*
 * Turns the results of simulated update runs and of fault trials into pretty-printed JSON text.
 * ReportJson and FaultsJson each build one tree from the top: small builders return a new json-c
 * object for a part, and the caller hangs it under its parent with Put. Both write the same
 * profile section and pass their root to Finished, which adds the closing fields and serializes
 * the tree. The other functions prepare values for a report, such as file digests, the meaning of
 * an exit status and timestamps. Nothing here keeps state between calls.
 */
#include "report.h"
#include "report_faults.h"

#include <json-c/json.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "report_json.h"
#include "util/json_ref.h"

namespace sim {

namespace {

using Json = kavo::JsonRef;
using json::ArrayOf;
using json::Bool;
using json::Int;
using json::Put;
using json::Strings;
using json::Text;

// Used for boot partitions, staged files and the recover patch alike, so a file has the same four
// keys wherever it appears in a report and entries can be compared across sections.
json_object* Files(const std::vector<FileFacts>& files) {
    return ArrayOf(files, [](const FileFacts& file) {
        json_object* entry = json_object_new_object();
        Put(entry, "file", Text(file.name));
        Put(entry, "size", Int(static_cast<int64_t>(file.size)));
        Put(entry, "cksum", Int(file.cksum));
        Put(entry, "sha256", Text(file.sha256));
        return entry;
    });
}

json_object* BootPartitions(const std::vector<FileFacts>& boot1,
                            const std::vector<FileFacts>& boot2) {
    json_object* object = json_object_new_object();
    Put(object, "kavoboot1", Files(boot1));
    Put(object, "kavoboot2", Files(boot2));
    return object;
}

const char* HaName(HaRole role) {
    return role == HaRole::kActive ? "active" : role == HaRole::kPassive ? "passive" : "none";
}

json_object* ProfileJson(const Profile& profile) {
    json_object* object = json_object_new_object();
    Put(object, "name", Text(profile.name));
    Put(object, "source", Text(profile.source));
    Put(object, "summary", Text(Summary(profile)));
    Put(object, "model", Text(profile.model));
    // Only major and minor are joined, as in "6.2"; the build stays a separate number so that a
    // reader can compare it without splitting text.
    Put(object, "version",
        Text(std::to_string(profile.major) + "." + std::to_string(profile.minor)));
    Put(object, "build", Int(profile.build));
    Put(object, "system", Text(profile.raid ? "raid" : "disk"));
    Put(object, "boot", Text(profile.emmcBoot ? "emmc" : "disk"));
    Put(object, "install", Text(profile.networkInstall ? "network" : "installed"));
    Put(object, "ha", Text(HaName(profile.ha)));
    Put(object, "dual_head", Bool(profile.dualHead));
    Put(object, "vm_cluster", Text(profile.vmCluster ? "running" : "none"));
    Put(object, "volumes", ArrayOf(profile.volumes, [](const VolumeConfig& volume) {
            json_object* entry = json_object_new_object();
            Put(entry, "mount_point", Text(volume.mountPoint));
            Put(entry, "bytes", Int(static_cast<int64_t>(volume.sizeBytes)));
            return entry;
        }));
    Put(object, "system_partition_bytes", Int(static_cast<int64_t>(profile.systemPartitionBytes)));
    Put(object, "boot_partition_bytes", Int(static_cast<int64_t>(profile.bootPartitionBytes)));
    return object;
}

json_object* Progress(const std::vector<TimedRecord>& records) {
    return ArrayOf(records, [](const TimedRecord& timed) {
        json_object* entry = json_object_new_object();
        Put(entry, "stage", Text(std::string(1, timed.record.stage)));
        Put(entry, "value", Int(timed.record.value));
        Put(entry, "ms", Int(timed.milliseconds));
        return entry;
    });
}

json_object* Syslog(const std::vector<SyslogLine>& lines) {
    return ArrayOf(lines, [](const SyslogLine& line) {
        json_object* entry = json_object_new_object();
        Put(entry, "priority", Int(line.priority));
        // A syslog priority packs the facility above the three low bits that hold the level: 30
        // gives facility 3 and level 6. The packed number is reported too.
        Put(entry, "facility", Int(line.priority >> 3));
        Put(entry, "level", Int(line.priority & 7));
        Put(entry, "text", Text(line.text));
        return entry;
    });
}

// Each tool name leads to an array with one entry per recorded call, and each entry is itself an
// array of strings. A tool called twice therefore has two inner arrays, and arguments that contain
// blanks stay whole.
json_object* ToolCalls(const std::map<std::string, std::vector<std::vector<std::string>>>& calls) {
    json_object* object = json_object_new_object();
    for (const auto& [tool, list] : calls) {
        Put(object, tool.c_str(), ArrayOf(list, Strings));
    }
    return object;
}

// Groups what was staged by volume. The volumes come from state.staged, and the lists, which are
// kept in one map under their full names, are sorted into the volume they belong to.
json_object* Staged(const ApplianceState& state) {
    json_object* object = json_object_new_object();
    for (const auto& [volume, files] : state.staged) {
        json_object* entry = json_object_new_object();
        Put(entry, "files", Files(files));
        json_object* lists = json_object_new_object();
        for (const auto& [name, text] : state.stagedLists) {
            // The slash is part of the prefix so that "/volume1" does not also claim the lists of
            // "/volume10". The key then drops volume and slash: "/volume1/a/b" is stored as "a/b".
            if (name.rfind(volume + "/", 0) == 0) {
                Put(lists, name.substr(volume.size() + 1).c_str(), Text(text));
            }
        }
        Put(entry, "lists", lists);
        Put(object, volume.c_str(), entry);
    }
    return object;
}

json_object* RunJson(const RunReport& run) {
    json_object* object = json_object_new_object();
    // Worked out once because the same exit status can mean different things depending on the last
    // stage reached, and ExitMeaning needs it below.
    const char stage = FinalStage(run.result);
    Put(object, "label", Text(run.label));
    Put(object, "argv", Strings(run.argv));
    Put(object, "exit_status", Int(run.result.exitStatus));
    // A null pointer is json-c's form of JSON null, so a run that wrote no record has a null stage
    // rather than an empty string. killed_at follows the same rule for runs that were not killed.
    Put(object, "stage", stage != 0 ? Text(std::string(1, stage)) : nullptr);
    Put(object, "meaning", Text(ExitMeaning(run.result.exitStatus, stage, run.killed)));
    Put(object, "killed_at", run.killed ? Text(run.killedAt) : nullptr);
    Put(object, "signaled", Bool(run.result.signaled));
    Put(object, "duration_ms", Int(run.milliseconds));
    Put(object, "progress", Progress(run.progress));
    Put(object, "message", Text(run.result.message));
    Put(object, "update_log", Text(run.result.updateLog));
    Put(object, "syslog", Syslog(run.result.syslog));
    Put(object, "output", Text(run.result.output));
    Put(object, "tool_calls", ToolCalls(run.toolCalls));
    Put(object, "boot_partitions_after", BootPartitions(run.after.boot1, run.after.boot2));
    Put(object, "mounts_left", Strings(run.after.mountsLeft));
    Put(object, "staged", Staged(run.after));
    json_object* patch = json_object_new_object();
    Put(patch, "files", Files(run.after.recoverPatch));
    Put(patch, "list", Text(run.after.recoverPatchList));
    Put(object, "recover_patch", patch);
    return object;
}

}  // namespace

// Takes file contents by name and returns one entry per file, in the map's name order, so that the
// same set of files is listed the same way each time. An empty map gives an empty list.
std::vector<FileFacts> DescribeFiles(const std::map<std::string, std::string>& files) {
    std::vector<FileFacts> facts;
    for (const auto& [name, content] : files) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                           content.size());
        // Two hex digits per digest byte and the terminating null: 32 bytes need 65 characters.
        char hex[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        facts.push_back({name, content.size(), PosixCksum(content), hex});
    }
    return facts;
}

// The stage of the last record, or 0 when there was none. Callers test for 0 before they turn it
// into text.
char FinalStage(const RunResult& result) {
    return result.progress.empty() ? 0 : result.progress.back().stage;
}

// Explains an exit status in words. A deliberate kill is checked first, since the status such a
// run leaves says nothing about the updater's own verdict. The stage settles the statuses that are
// used for more than one outcome.
std::string ExitMeaning(int status, char stage, bool killed) {
    if (killed) {
        return "killed by --kill-at";
    }
    switch (status) {
        case 0:
            // Status 0 is told apart by the final record: S is complete, R still needs a reboot,
            // and a run that ended on another stage or without records is just "completed".
            return stage == 'S'   ? "update completed (S)"
                   : stage == 'R' ? "update completed, reboot to finish"
                                  : "completed";
        case 255:
            return "invalid option, or the mode refused";
        case 1:
            return "the current directory cannot be opened";
        case 2:
            return "returning to the starting directory failed";
        case 3:
            return "the update directory cannot be entered";
        case 5:
            return "the disk's system partition cannot be mounted";
        case 6:
            return "the installed system's VERSION is incomplete or invalid";
        case 7:
            return "the package's VERSION is missing, empty, incomplete or invalid";
        case 8:
            return "the installed system's kavoinfo.conf has no unique";
        case 9:
            return "the package's VERSION has no unique";
        case 10:
            return "the package's build is not newer than the installed one";
        case 12:
            return "the package is for another model";
        case 13:
            return "a major version of 1 or less";
        case 15:
            return "backing up the boot images failed";
        case 16:
            // Shared status: after a P record the boot images were being installed, while at an
            // earlier point it reports a lack of space.
            return stage == 'P' ? "installing the boot images failed" : "not enough space";
        case 19:
            return "the boot-loader script cannot be run, or a required boot image is missing";
        case 20:
            return "the installed system is too old for a direct upgrade";
        case 21:
            return stage == 'A' ? "the second boot partition cannot be mounted"
                                : "boot partition mount, verification, first boot partition or "
                                  "BIOS update failed";
        case 26:
            return "staging hda1.tgz or writing its checksum list failed";
        case 56:
        case 57:
        case 58:
            return "the virtual-machine cluster preparation refused the update";
        case 61:
            return "the System Migration copy failed on a dual-head model";
        default:
            // Follows the shell's convention of 128 plus the signal number, so 139 reads as signal
            // 11. Status 255 has its own case above and is therefore not taken for signal 127.
            return status > 128 ? "ended by signal " + std::to_string(status - 128)
                                : "exit status " + std::to_string(status);
    }
}

// The end every report has: kavosim's exit status and the times, then the
// whole document as text.
template <typename Document>
std::string Finished(json_object* root, const Document& report) {
    Put(root, "exit_status", Int(report.exitStatus));
    Put(root, "started_at", Text(report.startedAt));
    Put(root, "finished_at", Text(report.finishedAt));
    Put(root, "duration_ms", Int(report.milliseconds));
    // The text json-c returns belongs to root and goes when root is freed, so it is copied into a
    // string here. Slashes are left unescaped to keep paths such as "/volume1" readable.
    return std::string(json_object_to_json_string_ext(
               root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE)) +
           "\n";
}

// The schema name comes first and carries its own number, separate from the one in FaultsJson, so
// a reader can tell which layout it has before it looks at the other keys.
std::string ReportJson(const Report& report) {
    const Json root(json_object_new_object());
    Put(root.get(), "schema", Text("kavosim-report/3"));
    Put(root.get(), "kavosim", Text(KAVO_VERSION));
    Put(root.get(), "package", Text(report.packageDir));
    Put(root.get(), "package_version", Text(report.packageVersion));
    json_object* updater = json_object_new_object();
    Put(updater, "path", Text(report.updater));
    Put(updater, "source", Text(report.updaterSource));
    Put(root.get(), "updater", updater);
    Put(root.get(), "profile", ProfileJson(report.profile));
    Put(root.get(), "stand_ins", Strings(report.standIns));
    Put(root.get(), "faults", ArrayOf(report.faults, [](const FaultOutcome& fault) {
            json_object* entry = json_object_new_object();
            Put(entry, "option", Text(fault.option));
            Put(entry, "fired", Bool(fault.fired));
            // The detail is given just for a fault that did not fire; one that fired has null
            // here.
            Put(entry, "detail", fault.fired ? nullptr : Text(fault.detail));
            return entry;
        }));
    Put(root.get(), "boot_partitions_before",
        BootPartitions(report.boot1Before, report.boot2Before));
    Put(root.get(), "runs", ArrayOf(report.runs, RunJson));
    return Finished(root.get(), report);
}

std::string FaultsJson(const FaultsReport& report) {
    const Json root(json_object_new_object());
    Put(root.get(), "schema", Text("kavosim-faults/1"));
    Put(root.get(), "kavosim", Text(KAVO_VERSION));
    Put(root.get(), "package", Text(report.packageDir));
    Put(root.get(), "package_version", Text(report.packageVersion));
    Put(root.get(), "updater", Text(report.updater));
    Put(root.get(), "profile", ProfileJson(report.profile));
    json_object* points = json_object_new_array();
    // Points and trials are matched by index, so trials must hold an entry for each point, in the
    // same order.
    for (size_t i = 0; i < report.points.size(); ++i) {
        const FaultPoint& point = report.points[i];
        const PointTrial& trial = report.trials[i];
        json_object* entry = json_object_new_object();
        Put(entry, "point", Text(Describe(point.failure)));
        Put(entry, "call", Text(point.call));
        Put(entry, "where", Text(point.where));
        Put(entry, "program", Text(point.failure.program));
        // Writes the symbolic name, such as ENOSPC, instead of the number, which differs between
        // platforms.
        Put(entry, "errno", Text(strerrorname_np(point.failure.error)));
        Put(entry, "exit_status", Int(trial.exitStatus));
        Put(entry, "last_record", trial.last ? Text(RecordText(*trial.last)) : nullptr);
        Put(entry, "verdict", Text(VerdictName(trial.verdict)));
        Put(entry, "passed", Bool(Passes(trial.verdict)));
        Put(entry, "rerun_exit_status", Int(trial.rerunExitStatus));
        // A passing verdict gets an empty array even if the trial holds findings, so entries
        // listed under this key belong to a failed point.
        Put(entry, "differences",
            Strings(Passes(trial.verdict) ? std::vector<std::string>() : trial.findings));
        // The array takes over the reference to entry, so entry is not released here.
        json_object_array_add(points, entry);
    }
    Put(root.get(), "points", points);
    return Finished(root.get(), report);
}

// The current time in UTC with milliseconds, in a form whose strings sort in time order.
std::string UtcTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Continues where strftime stopped. The nanoseconds are cut down to whole milliseconds and
    // padded to three digits, so 7900000 becomes ".007Z"; without the padding it would read as
    // seven tenths.
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

}  // namespace sim
