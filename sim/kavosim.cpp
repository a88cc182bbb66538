// kavosim: runs the updater on a freshly built simulated appliance.
//
//   kavosim demo [path-to-updater]
//
// Builds a sample update package, runs a full update the way the upgrade
// service starts it, draws the progress records as they arrive and then shows
// the outcome: exit status, message, update log, syslog, and what changed on
// the second boot partition and on the data volume.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "appliance.h"
#include "package.h"

namespace {

const char* StageName(char stage) {
    switch (stage) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot partition";
        case 'C':
            return "copying payload";
        case 'R':
            return "done, reboot";
        case 'S':
            return "done";
        default:
            return "?";
    }
}

class ProgressView {
  public:
    void Show(const sim::ProgressRecord& record) {
        if (record.stage != stage_ && stage_ != 0) {
            std::printf("\n");
        }
        stage_ = record.stage;
        if (record.value < 0) {
            std::printf("\r  %c %-16s FAILED with code %d", record.stage, StageName(record.stage),
                        -record.value);
        } else {
            const int filled = record.value / 5;
            std::printf("\r  %c %-16s [%-20s] %3d%%", record.stage, StageName(record.stage),
                        std::string(static_cast<size_t>(filled), '#').c_str(), record.value);
        }
        std::fflush(stdout);
    }
    void End() {
        if (stage_ != 0) {
            std::printf("\n");
        }
    }

  private:
    char stage_ = 0;
};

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

std::map<std::string, std::string> VolumeListing(const sim::Appliance& appliance) {
    std::map<std::string, std::string> files;
    const std::string root = appliance.HostPath("/volume1");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            const std::string name = std::filesystem::relative(entry.path(), root).string();
            if (name.rfind("upd@te/", 0) != 0) {
                files[name] = std::to_string(entry.file_size()) + " bytes";
            }
        }
    }
    return files;
}

int Demo(const std::string& updaterBinary) {
    std::string why;
    if (!sim::EnterPrivateNamespaces(&why)) {
        std::fprintf(stderr, "kavosim: %s\n", why.c_str());
        return 2;
    }
    sim::ApplianceConfig config;
    config.boot2Files = {{"zImage", "old kernel"},
                         {"rd.gz", "old ramdisk"},
                         {"vendor", "old vendor data"},
                         {"grub_cksum.kavo", "old grub checksum"}};
    auto appliance = sim::Appliance::Create(config, &why);
    if (!appliance) {
        std::fprintf(stderr, "kavosim: cannot build the appliance: %s\n", why.c_str());
        return 2;
    }
    sim::PackageConfig package;
    package.updaterBinary = updaterBinary;
    package.packages = {{"Sample.kpk", "sample package archive\n"}};
    if (!sim::BuildPackage(*appliance, package, &why)) {
        std::fprintf(stderr, "kavosim: cannot build the package: %s\n", why.c_str());
        return 2;
    }
    std::printf("Simulated appliance: build 7321 (OVX 6.2), volume /volume1, package build 7400\n");
    std::printf("Running %s/updater ...\n\n", sim::kUpdateDirectory);

    const auto bootBefore = appliance->BootPartitionFiles(2);
    const auto volumeBefore = VolumeListing(*appliance);
    ProgressView view;
    sim::RunOptions options;
    options.argv = {std::string(sim::kUpdateDirectory) + "/updater"};
    options.onProgress = [&](const sim::ProgressRecord& record) { view.Show(record); };
    const sim::RunResult result = appliance->Run(options);
    view.End();

    std::printf("\n== outcome ==\nexit status %d: %s\n", result.exitStatus,
                result.exitStatus == 0 ? "update completed, reboot to finish"
                                       : "the update was not applied");
    ShowSection("message file /tmp/update.message", result.message);
    ShowSection("update log /var/log/kavoupdate.log", result.updateLog);
    std::string syslog;
    for (const sim::SyslogLine& line : result.syslog) {
        syslog += "  " + line.text + "\n";
    }
    ShowSection("syslog", syslog);
    ShowChanges("second boot partition", bootBefore, appliance->BootPartitionFiles(2));
    ShowChanges("data volume /volume1 (without the update directory)", volumeBefore,
                VolumeListing(*appliance));
    return result.exitStatus == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "demo") != 0) {
        std::fprintf(stderr, "usage: kavosim demo [path-to-updater]\n");
        return 2;
    }
    return Demo(argc > 2 ? argv[2] : UPDATER_BINARY);
}
