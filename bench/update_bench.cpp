// A whole update on the simulated appliance, measured side by side with the
// external programs doing the same work by themselves:
//   1. wall time of a full update with a 256 MB "hda1.tgz" against the programs
//      the update runs (xz -cd, cksum, cp, grep, ...) on the same files plus the
//      5 s settle the update must wait;
//   2. peak RSS of the updater process with a 10 MB and a 256 MB package;
//   3. time from xz's exit to the C:70 record, less the checksum tool's own run
//      on the produced file.
// Runs of both sides are interleaved and medians compared: the machine is shared.
// Needs root (namespaces, loop devices).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "host.h"
#include "package.h"

namespace {

using Clock = std::chrono::system_clock;

const int kRepetitions =
    std::getenv("UPDATE_BENCH_RUNS") ? std::atoi(std::getenv("UPDATE_BENCH_RUNS")) : 5;
constexpr double kSettleSeconds = 5.0;
const std::string kUpdateDir = sim::kUpdateDirectory;
const std::string kControl = "/var/lib/kavosim";

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool Sh(const std::string& command) {
    return sim::host::Run({"sh", "-c", command}) == 0;
}

// An xz-compressed system image of megabytes MB that does not compress. xz
// takes minutes to compress that much random data, so the image is made once
// and kept in /var/tmp for later runs.
bool MakeSystemImage(sim::Appliance& appliance, int megabytes) {
    const std::string cached = "/var/tmp/update_bench-" + std::to_string(megabytes) + "M.xz";
    const std::string image = appliance.HostPath(kUpdateDir + "/hda1.tgz");
    if (access(cached.c_str(), R_OK) != 0 &&
        !Sh("head -c " + std::to_string(megabytes) + "M /dev/urandom | xz -0 -T2 > '" + cached +
            ".part' && mv '" + cached + ".part' '" + cached + "'")) {
        return false;
    }
    return Sh("cp '" + cached + "' '" + image + "'");
}

// The appliance's xz and cksum note when they end and how long the checksum
// of the staged image took; both still do their real work.
void InstallTimedTools(sim::Appliance& appliance) {
    appliance.InstallHostFile("/usr/bin/xz", kControl + "/bin/real-xz", 0755);
    appliance.WriteFile("/usr/bin/xz",
                        "#!/bin/sh\n" + kControl +
                            "/bin/real-xz \"$@\"\nrc=$?\ndate +%s%N > /tmp/xz.exit\nexit $rc\n",
                        0755);
    appliance.WriteFile("/usr/bin/cksum",
                        "#!/bin/sh\nshift 2\ns=$(date +%s%N)\n" + kControl +
                            "/bin/gnu-cksum \"$@\"\nrc=$?\n"
                            "case \"$1\" in *KavoUpgrade.tar) echo \"$s $(date +%s%N)\" > "
                            "/tmp/cksum.times ;; esac\nexit $rc\n",
                        0755);
}

struct UpdateRun {
    double wall = 0;
    double exitToRecord = 0;  // xz's exit to C:70, less the checksum tool's run
    bool ok = false;
};

UpdateRun RunUpdate(sim::Appliance& appliance) {
    int64_t c70 = 0;
    sim::RunOptions options;
    options.argv = {kUpdateDir + "/updater"};
    const Clock::time_point start = Clock::now();
    options.onProgress = [&c70, start](const sim::ProgressRecord& record) {
        if (std::getenv("UPDATE_BENCH_TRACE") != nullptr) {
            std::printf("  %8.3f s  %c:%d\n", Seconds(start, Clock::now()), record.stage,
                        record.value);
        }
        if (record.stage == 'C' && record.value == 70) {
            c70 = NowNs();
        }
    };
    const sim::RunResult result = appliance.Run(options);
    UpdateRun run;
    run.wall = Seconds(start, Clock::now());
    run.ok = result.exitStatus == 0;
    const int64_t xzExit = std::atoll(appliance.ReadFile("/tmp/xz.exit").c_str());
    std::istringstream times(appliance.ReadFile("/tmp/cksum.times"));
    int64_t cksumStart = 0, cksumEnd = 0;
    times >> cksumStart >> cksumEnd;
    run.exitToRecord = static_cast<double>((c70 - xzExit) - (cksumEnd - cksumStart)) / 1e9;
    if (!run.ok) {
        std::fprintf(stderr, "update failed with %d\n", result.exitStatus);
    }
    return run;
}

// The external programs a normal update runs, on the same files, in the same
// order and through the shell as the updater runs them (boot images go to a
// scratch directory instead of the mounted partition): what is left of the
// update's wall time beyond these and the settle is the updater's own cost.
std::vector<std::string> ToolCommands() {
    const std::string dir = kUpdateDir;
    const std::string boot = "/volume1/tools-boot";
    const std::string backup = "/volume1/tools-backup";
    const std::string patch = "/tmpRoot/.kavo/tools-patch";
    const char* images[] = {"zImage", "rd.gz", "grub_cksum.kavo"};
    const char* rows[] = {"zImage",  "rd.gz",   "grub_cksum.kavo", "hda1.tgz",
                          "updater", "VERSION", "checksum.kavo"};
    const char* patchNames[] = {"zImage", "rd.gz", "grub_cksum.kavo", "VERSION", "updater"};
    std::vector<std::string> commands = {
        "/sbin/sfdisk -l -uS -N1 /dev/sata1 > /dev/null",
        "/sbin/sfdisk -l -uS -N3 /dev/sata1 > /dev/null",
        "mkdir -p " + boot + " && cp -f " + dir + "/zImage " + dir + "/rd.gz " + boot,
        "/bin/mkdir -p -- " + backup,
    };
    for (int mount = 0; mount < 5; ++mount) {
        commands.push_back("/bin/mkdir -p /tmp/bootmnt");
    }
    for (const char* row : rows) {
        commands.push_back("cp -f -- " + boot + "/" + row + " " + backup + "/" + row +
                           " 2>/dev/null; true");
    }
    commands.push_back("/bin/rm -f /tmp/tools.list");
    for (const char* image : images) {
        commands.push_back("cd " + dir + " && /bin/grep -i -- " + image +
                           " checksum.kavo >> /tmp/tools.list");
        commands.push_back("cd " + dir + " && /bin/cp -f -- " + image + " " + boot);
    }
    for (const char* removed : {"hda1.tgz", "updater", "VERSION"}) {
        commands.push_back("/bin/rm -f -- " + boot + "/" + removed);
    }
    commands.push_back("/bin/cp -f /tmp/tools.list " + boot + "/checksum.kavo");
    commands.push_back("/bin/sync");
    for (const char* image : images) {
        commands.push_back("/usr/bin/cksum -o 3 " + boot + "/" + image + " > /dev/null");
    }
    commands.push_back("/sbin/rmmod phy_alloc");
    commands.push_back("/bin/mkdir -p /tmpRoot > /dev/null 2>&1");
    commands.push_back("/bin/mount /dev/sata1p1 /tmpRoot");
    commands.push_back("/bin/rm -rf -- " + patch);
    commands.push_back("/bin/mkdir -p -m 0755 -- " + patch);
    for (const char* name : patchNames) {
        commands.push_back("cd " + dir + " && /bin/cp -rf -- " + name + " " + patch);
        commands.push_back("cd " + dir + " && /bin/grep -i -- " + name +
                           " checksum.kavo >> /tmp/tools.recover");
    }
    commands.push_back("/bin/cp -af /tmp/tools.recover " + patch + "/checksum.kavo");
    commands.push_back("/bin/rm -rf -- " + patch + " /tmp/tools.recover /tmp/tools.list");
    commands.push_back("/bin/umount -R /tmpRoot");
    commands.push_back("/usr/bin/xz -cd -- " + dir + "/hda1.tgz > /volume1/tools.tar");
    commands.push_back("cd /volume1 && /usr/bin/cksum -o 3 tools.tar > /dev/null");
    commands.push_back("/bin/rm -rf -- " + backup);
    return commands;
}

double RunTools(sim::Appliance& appliance) {
    sim::RunOptions options;
    options.function = [] {
        const std::vector<std::string> commands = ToolCommands();
        const auto start = Clock::now();
        for (const std::string& command : commands) {
            if (std::system(command.c_str()) != 0) {
                std::printf("failed: %s\n", command.c_str());
                return 1;
            }
        }
        const double seconds = Seconds(start, Clock::now());
        std::system("rm -rf /volume1/tools.tar /volume1/tools-boot");
        std::printf("tools %.6f\n", seconds);
        return 0;
    };
    const sim::RunResult result = appliance.Run(options);
    const size_t at = result.output.rfind("tools ");
    if (result.exitStatus != 0 || at == std::string::npos) {
        std::fprintf(stderr, "%s", result.output.c_str());
        return -1;
    }
    return std::atof(result.output.c_str() + at + 6);
}

// Peak resident set of the updater process itself (its children not counted),
// from its high-water mark, read until it ends.
long PeakRssKb(sim::Appliance& appliance) {
    sim::RunOptions options;
    options.function = [] {
        const std::string program = kUpdateDir + "/updater";
        const pid_t child = fork();
        if (child == 0) {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            execv(program.c_str(), argv);
            _exit(127);
        }
        long peak = 0;
        const std::string status = "/proc/" + std::to_string(child) + "/status";
        int wstatus = 0;
        while (waitpid(child, &wstatus, WNOHANG) == 0) {
            std::ifstream in(status);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    peak = std::max(peak, std::atol(line.c_str() + 6));
                }
            }
            usleep(2000);
        }
        std::printf("peak %ld\n", peak);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
    };
    const sim::RunResult result = appliance.Run(options);
    const size_t at = result.output.rfind("peak ");
    return result.exitStatus == 0 && at != std::string::npos
               ? std::atol(result.output.c_str() + at + 5)
               : -1;
}

std::unique_ptr<sim::Appliance> MakeAppliance(const char* updater, int imageMegabytes) {
    sim::ApplianceConfig config;
    config.volumes = {{"/volume1", 2ull << 30}};
    config.boot2Files = {{"zImage", "old kernel"},
                         {"rd.gz", "old ramdisk"},
                         {"vendor", "old vendor data"},
                         {"grub_cksum.kavo", "old grub checksum"}};
    std::string why;
    auto appliance = sim::Appliance::Create(config, &why);
    sim::PackageConfig package;
    package.updaterBinary = updater;
    package.withSystemImage = false;
    const std::string extract = std::to_string(imageMegabytes * 1024);
    package.version = {{"extractsize", extract}};
    if (!appliance || !sim::BuildPackage(*appliance, package, &why) ||
        !MakeSystemImage(*appliance, imageMegabytes)) {
        std::fprintf(stderr, "update_bench: cannot build the appliance: %s\n", why.c_str());
        return nullptr;
    }
    InstallTimedTools(*appliance);
    return appliance;
}

}  // namespace

int main(int argc, char** argv) {
    const char* updater = argc > 1 ? argv[1] : UPDATER_BINARY;
    std::string why;
    if (!sim::EnterPrivateNamespaces(&why)) {
        std::fprintf(stderr, "update_bench: %s\n", why.c_str());
        return 1;
    }
    auto large = MakeAppliance(updater, 256);
    if (!large) {
        return 1;
    }
    std::vector<double> updates, tools, latencies;
    for (int i = 0; i < kRepetitions; ++i) {
        const UpdateRun run = RunUpdate(*large);
        const double toolTime = RunTools(*large);
        if (!run.ok || toolTime < 0) {
            return 1;
        }
        updates.push_back(run.wall);
        tools.push_back(toolTime + kSettleSeconds);
        latencies.push_back(run.exitToRecord);
        std::printf(
            "run %d: update %.3f s, tools + settle %.3f s, xz exit to C:70 less cksum %.1f ms\n",
            i + 1, run.wall, toolTime + kSettleSeconds, run.exitToRecord * 1e3);
    }
    const long rssLarge = PeakRssKb(*large);
    large.reset();
    auto small = MakeAppliance(updater, 10);
    const long rssSmall = small ? PeakRssKb(*small) : -1;

    std::printf("\nmedian update wall time        %.3f s\n", Median(updates));
    std::printf("median tools + 5 s settle      %.3f s\n", Median(tools));
    std::printf("ratio update / tools           %.4f (target <= 1.02)\n",
                Median(updates) / Median(tools));
    std::printf(
        "peak RSS of the updater        %ld KB with 10 MB, %ld KB with 256 MB (target <= 4096 KB, "
        "equal)\n",
        rssSmall, rssLarge);
    std::printf("median xz exit to C:70 less cksum  %.1f ms (target <= 50 ms)\n",
                Median(latencies) * 1e3);
    return 0;
}
