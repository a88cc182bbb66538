/*
 * Stages one complete update in a simulated appliance and prints what it left behind. RunDemo gets
 * the updater and the namespaces ready, builds the appliance and then a package in it, and takes
 * listings of the second boot partition and the data volume. It runs the updater with live
 * progress, then prints the outcome, the messages and logs, and the differences from those
 * listings. A failed preparation step ends the demo with its reason on stderr before anything is
 * run.
 */
#include "demo.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "appliance.h"
#include "kavosim_status.h"
#include "package.h"
#include "package_input.h"
#include "progress_view.h"
#include "report.h"

namespace sim {

namespace {

// Ends the text with a newline when it lacks one, so that the next heading starts on its own line.
void ShowSection(const char* title, const std::string& text) {
    std::printf("\n== %s ==\n%s", title, text.empty() ? "(empty)\n" : text.c_str());
    if (!text.empty() && text.back() != '\n') {
        std::printf("\n");
    }
}

void ShowChanges(const char* title, const std::map<std::string, std::string>& before,
                 const std::map<std::string, std::string>& after) {
    std::printf("\n== %s ==\n", title);
    bool any = false;
    for (const auto& [name, content] : after) {
        const auto old = before.find(name);
        if (old == before.end() || old->second != content) {
            std::printf("  %s %s (%zu bytes)\n", old == before.end() ? "added  " : "changed",
                        name.c_str(), content.size());
            any = true;
        }
    }
    // The loop above walks only the names in after, so names that exist only in before need this
    // second pass.
    for (const auto& [name, content] : before) {
        if (after.find(name) == after.end()) {
            std::printf("  removed %s\n", name.c_str());
            any = true;
        }
    }
    if (!any) {
        std::printf("  (unchanged)\n");
    }
}

// Maps each file to its size as text, such as "23 bytes", so ShowChanges compares volume files by
// size rather than by content.
std::map<std::string, std::string> VolumeListing(const Appliance& appliance) {
    std::map<std::string, std::string> files;
    const std::string root = appliance.HostPath("/volume1");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            const std::string name = std::filesystem::relative(entry.path(), root).string();
            // Matches only at position 0: "upd@te/updater" is left out, while "x/upd@te/a" is
            // kept.
            if (name.rfind("upd@te/", 0) != 0) {
                files[name] = std::to_string(entry.file_size()) + " bytes";
            }
        }
    }
    return files;
}

}  // namespace

int RunDemo(const std::string& updaterBinary) {
    PinnedPath updater;
    std::string why;
    // Pinning comes first because the private /tmp hides the host's, where the given binary may
    // lie.
    if (!updater.Pin(updaterBinary, &why) || !EnterPrivateNamespaces(&why)) {
        std::fprintf(stderr, "kavosim: %s\n", why.c_str());
        return kNoPermission;
    }
    ApplianceConfig config;
    // Old contents let ShowChanges tell a replaced file ("changed") from a new one ("added").
    config.boot2Files = {{"zImage", "old kernel"},
                         {"rd.gz", "old ramdisk"},
                         {"vendor", "old vendor data"},
                         {"grub_cksum.kavo", "old grub checksum"}};
    auto appliance = Appliance::Create(config, &why);
    if (!appliance) {
        std::fprintf(stderr, "kavosim: cannot build the appliance: %s\n", why.c_str());
        return kInternalError;
    }
    PackageConfig package;
    package.updaterBinary = updater.path();
    package.packages = {{"Sample.kpk", "sample package archive\n"}};
    if (!BuildPackage(*appliance, package, &why)) {
        std::fprintf(stderr, "kavosim: cannot build the package: %s\n", why.c_str());
        return kInternalError;
    }
    std::printf("Simulated appliance: build 7321 (OVX 6.2), volume /volume1, package build 7400\n");
    std::printf("Running %s/updater ...\n\n", kUpdateDirectory);

    // Taken after the package is built, so that the differences shown come from the run alone.
    const auto bootBefore = appliance->BootPartitionFiles(2);
    const auto volumeBefore = VolumeListing(*appliance);
    ProgressView view(stdout);
    RunOptions options;
    options.argv = {std::string(kUpdateDirectory) + "/updater"};
    options.onProgress = [&](const ProgressRecord& record) { view.Show(record); };
    const RunResult result = appliance->Run(options);
    view.End();

    const char stage = FinalStage(result);
    std::printf("\n== outcome ==\nexit status %d: %s\n", result.exitStatus,
                ExitMeaning(result.exitStatus, stage, false).c_str());
    if (!result.output.empty()) {
        ShowSection("output of the updater", result.output);
    }
    ShowSection("message file /tmp/update.message", result.message);
    ShowSection("update log /var/log/kavoupdate.log", result.updateLog);
    std::string syslog;
    for (const SyslogLine& line : result.syslog) {
        syslog += "  " + line.text + "\n";
    }
    ShowSection("syslog", syslog);
    ShowChanges("second boot partition", bootBefore, appliance->BootPartitionFiles(2));
    ShowChanges("data volume /volume1 (without the update directory)", volumeBefore,
                VolumeListing(*appliance));
    // A run killed at the timeout by signal 9 returns 128 + 9 = 137 here.
    return result.exitStatus;
}

}  // namespace sim
