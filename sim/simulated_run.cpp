#include "simulated_run.h"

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

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The appliance's own tools that kavosim put there, whose calls it reports.
std::vector<std::string> StandInPaths(const RunRequest& request) {
    std::set<std::string> paths = {"/usr/bin/cksum", "/sbin/sfdisk", "/sbin/insmod", "/sbin/rmmod"};
    if (request.profile.vmCluster) {
        paths.insert("/usr/kavo/bin/kavocccupgradeprepare");
    }
    for (const auto& [path, status] : request.toolExits) {
        paths.insert(path);
    }
    return {paths.begin(), paths.end()};
}

// Files of a volume outside the update directory, and its checksum lists.
void DescribeVolume(const Appliance& appliance, const std::string& volume, ApplianceState* state) {
    std::map<std::string, std::string> files;
    const std::string root = appliance.HostPath(volume);
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).string();
        if (name == "upd@te" && it->is_directory()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            host::ReadFile(it->path().string(), &files[name]);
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
    if (!files.empty() ||
        stat(appliance.HostPath("/dev/kavoboot" + std::to_string(which)).c_str(), &device) != 0 ||
        stat(root.c_str(), &mountPoint) != 0 || device.st_rdev != mountPoint.st_dev) {
        return files;
    }
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = fs::relative(it->path(), root).string();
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
        if (all.size() > from) {
            calls[tool].assign(all.begin() + static_cast<long>(from), all.end());
        }
        from = all.size();
    }
    return calls;
}

std::string RecordText(const ProgressRecord& record) {
    return std::string(1, record.stage) + ":" + std::to_string(record.value);
}

RunReport RunOnce(Appliance& appliance, const RunRequest& request, const std::string& label,
                  bool withKill, FILE* out) {
    RunReport run;
    run.label = label;
    run.argv = {std::string(kUpdateDirectory) + "/updater"};
    std::fprintf(out, "%s: %s\n", label.c_str(), run.argv[0].c_str());
    ProgressView view(out);
    RunOptions options;
    options.argv = run.argv;
    const Clock::time_point start = Clock::now();
    options.onProgress = [&](const ProgressRecord& record) {
        run.progress.push_back({record, MillisecondsSince(start)});
        view.Show(record);
    };
    if (withKill) {
        options.killWhen = [&request](const ProgressRecord& record) {
            return record == request.killRecord;
        };
    }
    run.result = appliance.Run(options);
    run.milliseconds = MillisecondsSince(start);
    view.End();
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
        host::MakeDirs(dir + volume.mountPoint);
        host::Run({"cp", "-a", "--", appliance.HostPath(volume.mountPoint) + "/.",
                   dir + volume.mountPoint});
    }
    for (const char* tree : {"/tmp", "/var/log"}) {
        host::MakeDirs(dir + tree);
        host::Run({"cp", "-a", "--", appliance.HostPath(tree) + "/.", dir + tree});
    }
}

std::unique_ptr<Appliance> BuildAppliance(const RunRequest& request, std::string* why) {
    std::unique_ptr<Appliance> appliance =
        Appliance::Create(ApplianceConfigFor(request.profile), why);
    if (!appliance) {
        *why = "cannot build the appliance: " + *why;
        return nullptr;
    }
    InstallProfileTools(*appliance, request.profile);
    UpdaterChoice updater = request.updater;
    updater.path = request.updaterReach;
    if (!InstallPackage(*appliance, request.packageReach, &updater, why)) {
        return nullptr;
    }
    for (const auto& [path, status] : request.toolExits) {
        appliance->InstallStandIn(path, {status, ""});
    }
    return appliance;
}

}  // namespace

int SimulateUpdate(const RunRequest& request, Report* report, FILE* out, std::string* why) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<Appliance> appliance = BuildAppliance(request, why);
    if (!appliance) {
        return -1;
    }
    report->packageDir = request.packageDir;
    report->updater =
        request.updater.path.empty() ? request.packageDir + "/updater" : request.updater.path;
    report->updaterSource = request.updater.source;
    report->profile = request.profile;
    report->faults = request.faults;
    report->boot1Before = DescribeFiles(appliance->BootPartitionFiles(1));
    report->boot2Before = DescribeFiles(appliance->BootPartitionFiles(2));
    std::fprintf(out, "Profile %s: %s\nPackage %s, updater %s (%s)\n", request.profile.name.c_str(),
                 Summary(request.profile).c_str(), request.packageDir.c_str(),
                 report->updater.c_str(), report->updaterSource.c_str());

    const std::vector<std::string> tools = StandInPaths(request);
    std::map<std::string, size_t> seen;
    report->runs.push_back(RunOnce(*appliance, request, "update", request.killAt, out));
    report->runs.back().toolCalls = NewCalls(*appliance, tools, &seen);
    report->runs.back().after = DescribeAppliance(*appliance, request.profile);
    if (report->runs.back().killed && request.then != AfterKill::kStop) {
        const bool restart = request.then == AfterKill::kRestart;
        if (restart) {
            std::fprintf(out, "simulated restart\n");
            appliance->Restart();
        }
        report->runs.push_back(
            RunOnce(*appliance, request, restart ? "after restart" : "rerun", false, out));
        report->runs.back().toolCalls = NewCalls(*appliance, tools, &seen);
        report->runs.back().after = DescribeAppliance(*appliance, request.profile);
    }
    if (!request.keepReach.empty()) {
        KeepAppliance(*appliance, request.profile, request.keepReach);
    }
    report->exitStatus = report->runs.back().result.exitStatus;
    report->milliseconds = MillisecondsSince(start);
    return report->exitStatus;
}

}  // namespace sim
