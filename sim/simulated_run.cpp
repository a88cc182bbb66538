/*
 * Carries a simulated update from a fresh appliance to a filled report. SimulateUpdate prepares
 * the appliance, finds the calls to fail by tracing an update on a separate one, runs the updater
 * once or twice through AddRun and then works out which requested faults happened. Both runs share
 * the same appliance, so the second starts from what the first left behind. They also share the
 * call counts in seen, which let each run report only its own tool calls. The fault outcomes come
 * last because they are read from the finished runs.
 */
#include "simulated_run.h"

#include "fault_points.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "host.h"
#include "progress_view.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes to the system time, so these spans cannot go negative.
// The report's start and finish times come from UtcTimestamp instead.
int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The stand-ins every appliance has from the start (its checksum tool, disk
// listing and module loaders).
const std::vector<std::string> kApplianceStandIns = {"/usr/bin/cksum", "/sbin/sfdisk",
                                                     "/sbin/insmod", "/sbin/rmmod"};

// Files of a volume outside the update directory, and its checksum lists.
void DescribeVolume(const Appliance& appliance, const std::string& volume, ApplianceState* state) {
    std::map<std::string, std::string> files;
    const std::string root = appliance.HostPath(volume);
    // With an error code, a directory that cannot be opened or stepped through ends the walk
    // instead of throwing. A root that cannot be opened leaves the file map empty.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).string();
        // The name is relative to the volume's root, so only a directory at the top level is
        // skipped; one of the same name further down is still walked.
        if (name == "upd@te" && it->is_directory()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            host::ReadFile(it->path().string(), &files[name]);
            // Lists are picked up at any depth. One in a directory "a" is stored under the
            // volume's path plus "/a/checksum.kavo", which keeps several lists of a volume apart.
            if (it->path().filename() == "checksum.kavo") {
                state->stagedLists[volume + "/" + name] = files[name];
            }
        }
    }
    state->staged[volume] = DescribeFiles(files);
}

// A boot partition's files; when a killed run left it mounted at
// "/tmp/bootmnt", they are read there.
std::map<std::string, std::string> BootFiles(const Appliance& appliance, int which) {
    std::map<std::string, std::string> files = appliance.BootPartitionFiles(which);
    struct stat device {
    }, mountPoint{};
    const std::string root = appliance.HostPath("/tmp/bootmnt");
    // The mount point is read only when the direct read gave no files. The device number of the
    // partition's node must also equal that of the file system at the mount point, which tells
    // whether it is this partition or the other one that is mounted there.
    if (!files.empty() ||
        stat(appliance.HostPath("/dev/kavoboot" + std::to_string(which)).c_str(), &device) != 0 ||
        stat(root.c_str(), &mountPoint) != 0 || device.st_rdev != mountPoint.st_dev) {
        return files;
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).string();
        // Searching backwards from position 0 tests for a prefix, so this leaves out whatever lies
        // under lost+found, the directory ext file systems keep for fsck.
        if (it->is_regular_file() && name.rfind("lost+found", 0) != 0) {
            host::ReadFile(it->path().string(), &files[name]);
        }
    }
    return files;
}

ApplianceState DescribeAppliance(const Appliance& appliance, const Profile& profile) {
    ApplianceState state;
    state.boot1 = DescribeFiles(BootFiles(appliance, 1));
    state.boot2 = DescribeFiles(BootFiles(appliance, 2));
    state.mountsLeft = appliance.ForeignMounts();
    for (const VolumeConfig& volume : profile.volumes) {
        DescribeVolume(appliance, volume.mountPoint, &state);
    }
    // Names are compared without a leading slash, and the prefix is cut off:
    // ".kavo/patch/checksum.kavo" becomes "checksum.kavo", the key looked up below.
    const std::string prefix = ".kavo/patch/";
    std::map<std::string, std::string> patch;
    for (const auto& [name, content] : appliance.SystemPartitionFiles()) {
        if (name.rfind(prefix, 0) == 0) {
            patch[name.substr(prefix.size())] = content;
        }
    }
    if (const auto list = patch.find("checksum.kavo"); list != patch.end()) {
        state.recoverPatchList = list->second;
    }
    state.recoverPatch = DescribeFiles(patch);
    return state;
}

// The calls each stand-in recorded since the counts in *seen, which move on.
std::map<std::string, std::vector<std::vector<std::string>>> NewCalls(
    const Appliance& appliance, const std::vector<std::string>& tools,
    std::map<std::string, size_t>* seen) {
    std::map<std::string, std::vector<std::vector<std::string>>> calls;
    for (const std::string& tool : tools) {
        const std::vector<std::vector<std::string>> all = appliance.StandInCalls(tool);
        size_t& from = (*seen)[tool];
        // With 3 calls recorded after the first run and 5 after the second, the second run gets
        // the entries at index 3 and 4. A tool without new calls gets no key at all, and Called
        // relies on that.
        if (all.size() > from) {
            calls[tool].assign(all.begin() + static_cast<long>(from), all.end());
        }
        from = all.size();
    }
    return calls;
}

RunReport RunOnce(Appliance& appliance, const RunRequest& request, const std::string& label,
                  bool withKill, const std::vector<CallFailure>& failures, FILE* out) {
    RunReport run;
    run.label = label;
    run.argv = {std::string(kUpdateDirectory) + "/updater"};
    std::fprintf(out, "%s: %s\n", label.c_str(), run.argv[0].c_str());
    ProgressView view(out);
    RunOptions options;
    options.argv = run.argv;
    options.failCalls = failures;
    const Clock::time_point start = Clock::now();
    // This captures run, view and start by reference, so it must not be called once RunOnce has
    // returned.
    options.onProgress = [&](const ProgressRecord& record) {
        run.progress.push_back({record, MillisecondsSince(start)});
        view.Show(record);
    };
    // Left unset for a run that follows a kill; otherwise that run could be stopped at the same
    // record again.
    if (withKill) {
        options.killWhen = [&request](const ProgressRecord& record) {
            return record == request.killRecord;
        };
    }
    run.result = appliance.Run(options);
    run.milliseconds = MillisecondsSince(start);
    view.End();
    // A kill needs both signs: the record was among those received, and the updater ended by a
    // signal. A signal that ends it before the record came does not count as the requested kill.
    const bool reached =
        withKill && std::find(run.result.progress.begin(), run.result.progress.end(),
                              request.killRecord) != run.result.progress.end();
    run.killed = reached && run.result.signaled;
    if (run.killed) {
        run.killedAt = RecordText(request.killRecord);
    } else if (withKill) {
        std::fprintf(out, "  (the record %s never came: nothing was killed)\n",
                     RecordText(request.killRecord).c_str());
    }
    const char stage = FinalStage(run.result);
    // The temporary strings last until the end of the full call, so the pointers from c_str() are
    // still valid while fprintf reads them. A stage of 0 leaves the brackets out.
    std::fprintf(out, "  exit status %d%s: %s\n", run.result.exitStatus,
                 stage != 0 ? (std::string(" (") + stage + ")").c_str() : "",
                 ExitMeaning(run.result.exitStatus, stage, run.killed).c_str());
    if (!run.result.message.empty()) {
        std::fprintf(out, "  message file: %s", run.result.message.c_str());
    }
    return run;
}

// The appliance's files after the run, for an engineer to look at.
void KeepAppliance(const Appliance& appliance, const Profile& profile, const std::string& dir) {
    // Files that the appliance hands over as a map of names to contents are written one by one;
    // the volumes and the trees below are copied from their host paths with cp.
    const auto write = [&](const std::string& part,
                           const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            host::WriteFile(dir + "/" + part + "/" + name, content);
        }
    };
    write("kavoboot1", appliance.BootPartitionFiles(1));
    write("kavoboot2", appliance.BootPartitionFiles(2));
    write("system", appliance.SystemPartitionFiles());
    for (const VolumeConfig& volume : profile.volumes) {
        // The directory and the mount point are joined without a separator, so the mount point has
        // to begin with a slash.
        host::MakeDirs(dir + volume.mountPoint);
        // The "/." makes cp copy the contents of the volume, hidden files included, into the
        // directory just made, instead of nesting another directory inside it.
        host::Run({"cp", "-a", "--", appliance.HostPath(volume.mountPoint) + "/.",
                   dir + volume.mountPoint});
    }
    for (const char* tree : {"/tmp", "/var/log"}) {
        host::MakeDirs(dir + tree);
        host::Run({"cp", "-a", "--", appliance.HostPath(tree) + "/.", dir + tree});
    }
}

// Meant for a kill that is followed by something: kStop would come out as "restart", so
// FaultOutcomes asks for the name only when the choice is not kStop.
std::string AfterKillName(AfterKill then) {
    return then == AfterKill::kRerun ? "rerun" : "restart";
}

bool Called(const Report& report, const std::string& tool) {
    for (const RunReport& run : report.runs) {
        // The key alone is proof of a call, since NewCalls adds one only when there is something
        // to put under it.
        if (run.toolCalls.count(tool) != 0) {
            return true;
        }
    }
    return false;
}

// Each requested fault, and whether the runs show that it happened.
std::vector<FaultOutcome> FaultOutcomes(const RunRequest& request, const Report& report) {
    // Each fault is first entered with the reason that would explain its absence, and the loop at
    // the end clears the reason where the fault did happen. The report must already hold at least
    // one run, because the first is read without a check.
    std::vector<FaultOutcome> faults;
    if (request.killAt) {
        const std::string record = RecordText(request.killRecord);
        faults.push_back({"--kill-at " + record, report.runs.front().killed,
                          "the record " + record + " never came"});
    }
    if (request.then != AfterKill::kStop) {
        // A second run exists only if the first was killed, so the number of runs answers this.
        faults.push_back({"--then " + AfterKillName(request.then), report.runs.size() > 1,
                          "nothing to follow: the updater was not killed"});
    }
    for (const auto& [path, status] : request.setup.toolExits) {
        faults.push_back({"--tool-exit " + path + "=" + std::to_string(status),
                          Called(report, path), path + " was never run"});
    }
    const std::vector<CallFailureOutcome>& outcomes = report.runs.front().result.callFailures;
    // Outcomes belong to requests by position, which works because ResolveFailCalls adds one
    // failure per request in the same order. A request beyond the end of the outcomes is reported
    // as not armed.
    for (size_t i = 0; i < request.failCalls.size(); ++i) {
        const CallFailureOutcome* outcome = i < outcomes.size() ? &outcomes[i] : nullptr;
        // Exactly one failure is wanted. A call that failed twice counts as not fired, with "it
        // failed 2 times" as its detail.
        const bool once = outcome != nullptr && outcome->fired && outcome->times == 1;
        faults.push_back({"--fail-call " + request.failCalls[i].text, once,
                          outcome == nullptr ? "not armed"
                          : outcome->times > 1
                              ? "it failed " + std::to_string(outcome->times) + " times"
                              : outcome->why});
    }
    for (FaultOutcome& fault : faults) {
        if (fault.fired) {
            fault.detail.clear();
        }
    }
    return faults;
}

// One more run of the updater on the appliance, with what it changed.
void AddRun(PreparedAppliance& prepared, const RunRequest& request, const std::string& label,
            bool withKill, const std::vector<CallFailure>& failures, Report* report,
            std::map<std::string, size_t>* seen, FILE* out) {
    // The run is added first so that the next two lines can complete it in place. They have to
    // follow directly, before a restart or another run changes the appliance or adds to the
    // recorded calls.
    report->runs.push_back(RunOnce(*prepared.appliance, request, label, withKill, failures, out));
    report->runs.back().toolCalls = NewCalls(*prepared.appliance, prepared.standIns, seen);
    report->runs.back().after = DescribeAppliance(*prepared.appliance, request.setup.profile);
}

// The calls the --fail-call options name, as strace fails them, from a traced
// run of the update on an appliance of its own. One that no such run makes
// is armed as given: it will not fire, and the report says so.
bool ResolveFailCalls(const RunRequest& request, std::vector<CallFailure>* failures, FILE* out,
                      std::string* why) {
    if (request.failCalls.empty()) {
        return true;
    }
    std::fprintf(out, "tracing a run of the update to find the calls to fail\n");
    // Prepared from the same setup but separate from the appliance of the reported runs, so the
    // traced update does not use up or alter the state they start from. It is released on return.
    PreparedAppliance traced;
    if (!PrepareAppliance(request.setup, &traced, why)) {
        return false;
    }
    RunOptions options;
    options.argv = {std::string(kUpdateDirectory) + "/updater"};
    options.traceCalls = true;
    const RunResult run = traced.appliance->Run(options);
    for (const FailCallRequest& call : request.failCalls) {
        // Adds one entry for each request, found or not, which keeps the positions in step with
        // request.failCalls.
        failures->push_back(FindCallFailure(run.callTrace, call.wanted).value_or(call.wanted));
    }
    return true;
}

}  // namespace

bool PrepareAppliance(const ApplianceSetup& setup, PreparedAppliance* prepared, std::string* why) {
    prepared->appliance = Appliance::Create(ApplianceConfigFor(setup.profile), why);
    if (!prepared->appliance) {
        *why = "cannot build the appliance: " + *why;
        return false;
    }
    Appliance& appliance = *prepared->appliance;
    // A set, so that a path named both by the profile and by toolExits is listed once; it also
    // puts the final list in sorted order.
    std::set<std::string> standIns(kApplianceStandIns.begin(), kApplianceStandIns.end());
    for (const std::string& tool : InstallProfileTools(appliance, setup.profile)) {
        standIns.insert(tool);
    }
    if (!InstallPackage(appliance, setup.packageReach, &setup.updater, why)) {
        return false;
    }
    for (const auto& [path, status] : setup.toolExits) {
        appliance.InstallStandIn(path, {status, ""});
        standIns.insert(path);
    }
    prepared->standIns.assign(standIns.begin(), standIns.end());
    return true;
}

bool AllFaultsFired(const Report& report, std::string* why) {
    // Joins the missed faults with "; ", each followed by its detail in brackets. When no fault
    // was requested, nothing can be missed and the result is true.
    std::string missed;
    for (const FaultOutcome& fault : report.faults) {
        if (!fault.fired) {
            missed += (missed.empty() ? "" : "; ") + fault.option + " (" + fault.detail + ")";
        }
    }
    *why = "a requested fault did not happen: " + missed;
    return missed.empty();
}

int SimulateUpdate(const RunRequest& request, Report* report, FILE* out, std::string* why) {
    // Taken before anything is built, so the total time includes preparing the appliance and any
    // traced run, not just the reported runs.
    const Clock::time_point start = Clock::now();
    report->startedAt = UtcTimestamp();
    PreparedAppliance prepared;
    if (!PrepareAppliance(request.setup, &prepared, why)) {
        return -1;
    }
    Appliance& appliance = *prepared.appliance;
    const Profile& profile = request.setup.profile;
    report->packageDir = request.packageDir;
    report->packageVersion = request.packageVersion;
    report->updater =
        request.updater.path.empty() ? request.packageDir + "/updater" : request.updater.path;
    report->updaterSource = request.updater.source;
    report->profile = profile;
    report->standIns = prepared.standIns;
    // Read before the first run, since the updater may change the boot partitions.
    report->boot1Before = DescribeFiles(appliance.BootPartitionFiles(1));
    report->boot2Before = DescribeFiles(appliance.BootPartitionFiles(2));
    std::fprintf(out, "Profile %s: %s\nPackage %s, updater %s (%s)\n", profile.name.c_str(),
                 Summary(profile).c_str(), request.packageDir.c_str(), report->updater.c_str(),
                 report->updaterSource.c_str());

    std::vector<CallFailure> failures;
    if (!ResolveFailCalls(request, &failures, out, why)) {
        return -1;
    }
    std::map<std::string, size_t> seen;
    AddRun(prepared, request, "update", request.killAt, failures, report, &seen, out);
    // A kill record that never came leaves the report with a single run, and FaultOutcomes then
    // lists the --then option as not having happened.
    if (report->runs.back().killed && request.then != AfterKill::kStop) {
        const bool restart = request.then == AfterKill::kRestart;
        if (restart) {
            std::fprintf(out, "simulated restart\n");
            appliance.Restart();
        }
        // Neither the kill nor the failing calls are passed on, so these faults disturb the first
        // run only.
        AddRun(prepared, request, restart ? "after restart" : "rerun", false, {}, report, &seen,
               out);
    }
    // Copied after the last run, so the kept files show the final state and not the one between
    // the kill and the second run.
    if (!request.keepReach.empty()) {
        KeepAppliance(appliance, profile, request.keepReach);
    }
    report->faults = FaultOutcomes(request, *report);
    // When a killed run was followed by another, the status of the second one counts.
    report->exitStatus = report->runs.back().result.exitStatus;
    report->milliseconds = MillisecondsSince(start);
    report->finishedAt = UtcTimestamp();
    return report->exitStatus;
}

}  // namespace sim
