// kavosim: the simulated appliance as a release engineer's tool. Checks an
// unpacked update package against an appliance profile without applying it,
// runs the real updater on it in a throw-away appliance (optionally killed at
// a progress record and continued) with a JSON report, and shows a demo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "appliance.h"
#include "demo.h"
#include "package.h"
#include "package_check.h"
#include "package_input.h"
#include "profile.h"
#include "progress_view.h"
#include "report.h"
#include "simulated_run.h"

namespace {

constexpr int kUsageError = 2;

const char kHelp[] =
    "usage: kavosim COMMAND [OPTIONS]\n"
    "\n"
    "Simulated storage appliances for trying update packages before they ship.\n"
    "Needs root (private namespaces, loop devices); leaves nothing behind.\n"
    "\n"
    "Commands:\n"
    "  run --package DIR --profile NAME   run the updater on the unpacked package DIR\n"
    "                                     in an appliance of profile NAME; exits with\n"
    "                                     the updater's exit status\n"
    "  check --package DIR --profile NAME check the package without applying it: the\n"
    "                                     updater's version readers, model and upgrade\n"
    "                                     path gate, space checks, boot images against\n"
    "                                     checksum.kavo, hda1.tgz as an xz stream; exits\n"
    "                                     with the code the updater would give (0: the\n"
    "                                     analysis and flash stage would go through)\n"
    "  profiles                           list the built-in appliance profiles\n"
    "  demo-package DIR                   write the sample update package to DIR\n"
    "  demo                               run the sample package on a single-disk appliance\n"
    "\n"
    "Options of run:\n"
    "  --updater PATH          the updater to run (default: the package's own\n"
    "                          \"updater\", else the one installed with kavosim)\n"
    "  --report FILE           write the JSON report of the run(s) to FILE\n"
    "  --keep                  copy the appliance's partitions, volumes, /tmp and\n"
    "                          /var/log to ./kavosim-appliance.XXXXXX afterwards\n"
    "  --kill-at STAGE:VALUE   kill the updater (SIGKILL) after it wrote that progress\n"
    "                          record (e.g. P:40), as it goes to write the next one\n"
    "  --then rerun|restart    after --kill-at, run the updater again on the same\n"
    "                          appliance, or after a simulated restart\n"
    "  --tool-exit PATH=N      the appliance's tool at PATH answers exit status N\n"
    "                          (e.g. /usr/bin/cksum=1); may be repeated\n"
    "Options of run and check:\n"
    "  --volume-size /volumeN=SIZE   size of a data volume (K, M, G suffixes); adds\n"
    "                          the volume when the profile has none of that name\n"
    "Options of check:\n"
    "  --json                  print the findings as JSON\n"
    "Options of demo:\n"
    "  --updater PATH          the updater to run\n"
    "\n"
    "--profile takes a built-in name (kavosim profiles) or a profile file: lines\n"
    "key=\"value\" with the keys base, name, description, model, version, build,\n"
    "system (disk|raid), boot (disk|emmc), install (installed|network),\n"
    "ha (none|active|passive), dual-head (yes|no), vm-cluster (none|running),\n"
    "volumes (/volume1=4G,/volume2=1G), system-partition, boot-partition.\n"
    "\n"
    "Exit status: that of the updater (run) or the check's verdict (check);\n"
    "2 for a usage error, a bad package, profile, updater or report path, or an\n"
    "appliance that cannot be built.\n"
    "\n"
    "  -h, --help     this text\n"
    "  --version      the version\n";

int Fail(const std::string& why) {
    std::fprintf(stderr, "kavosim: %s\n", why.c_str());
    return kUsageError;
}

// ---- the command line ---------------------------------------------------------

struct Args {
    std::string command;
    std::string package;
    std::string profile;
    std::string updater;
    std::string report;
    bool keep = false;
    bool json = false;
    std::string killAt;
    std::string then;
    std::vector<std::string> toolExits;
    std::vector<std::string> volumeSizes;
    std::vector<std::string> positional;
};

// Options that take a value, and where the value goes.
std::map<std::string, std::string Args::*> ValueOptions() {
    return {{"--package", &Args::package}, {"--profile", &Args::profile},
            {"--updater", &Args::updater}, {"--report", &Args::report},
            {"--kill-at", &Args::killAt},  {"--then", &Args::then}};
}

bool ParseArgs(int argc, char** argv, Args* args, std::string* why) {
    const auto valueOptions = ValueOptions();
    const std::map<std::string, std::vector<std::string> Args::*> repeated = {
        {"--tool-exit", &Args::toolExits}, {"--volume-size", &Args::volumeSizes}};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (const size_t equals = arg.find('=');
            arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            hasValue = true;
        }
        const auto single = valueOptions.find(arg);
        const auto many = repeated.find(arg);
        if (single != valueOptions.end() || many != repeated.end()) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    *why = arg + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            if (single != valueOptions.end()) {
                args->*(single->second) = value;
            } else {
                (args->*(many->second)).push_back(value);
            }
        } else if (arg == "--keep" || arg == "--json") {
            (arg == "--keep" ? args->keep : args->json) = true;
        } else if (arg.rfind("-", 0) == 0 && arg != "-") {
            *why = "unknown option " + arg + " (see kavosim --help)";
            return false;
        } else if (args->command.empty()) {
            args->command = arg;
        } else {
            args->positional.push_back(arg);
        }
    }
    return true;
}

bool ParseRecord(const std::string& text, sim::ProgressRecord* record) {
    int value = 0;
    const char* end = text.data() + text.size();
    if (text.size() < 3 || text[1] != ':' ||
        std::string("APCRS").find(text[0]) == std::string::npos ||
        std::from_chars(text.data() + 2, end, value).ptr != end) {
        return false;
    }
    *record = {text[0], value};
    return true;
}

bool ParseToolExit(const std::string& text, std::pair<std::string, int>* toolExit) {
    const size_t equals = text.rfind('=');
    int status = -1;
    if (equals == std::string::npos || text.empty() || text[0] != '/' ||
        std::from_chars(text.data() + equals + 1, text.data() + text.size(), status).ptr !=
            text.data() + text.size() ||
        status < 0 || status > 255) {
        return false;
    }
    *toolExit = {text.substr(0, equals), status};
    return true;
}

// ---- the inputs, checked before any appliance is built -------------------------

bool LoadProfileWithSizes(const Args& args, sim::Profile* profile, std::string* why) {
    if (args.profile.empty()) {
        *why = "--profile is required (see kavosim profiles)";
        return false;
    }
    if (!sim::LoadProfile(args.profile, profile, why)) {
        return false;
    }
    for (const std::string& size : args.volumeSizes) {
        if (!sim::ApplyVolumeSize(size, profile, why)) {
            return false;
        }
    }
    return true;
}

bool CheckPackageArg(const Args& args, std::string* dir, std::string* why) {
    if (args.package.empty()) {
        *why = "--package is required";
        return false;
    }
    *dir = sim::CheckPackageDirectory(args.package, why);
    return !dir->empty();
}

// The report's directory is held open and tried with a scratch file now, so
// that an unwritable path is refused before the run, not after it.
class ReportFile {
  public:
    bool Prepare(const std::string& path, std::string* why) {
        namespace fs = std::filesystem;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *why = "report " + path + ": is a directory";
            return false;
        }
        const fs::path absolute = fs::absolute(path);
        name_ = absolute.filename().string();
        const std::string dir = absolute.parent_path().string();
        if (!dir_.Pin(dir, why)) {
            *why = "report " + path + ": " + *why;
            return false;
        }
        std::string scratch = dir + "/.kavosim-report.XXXXXX";
        const int fd = mkstemp(scratch.data());
        if (fd < 0) {
            *why = "report " + path + ": cannot be written: " + strerror(errno);
            return false;
        }
        close(fd);
        unlink(scratch.c_str());
        return true;
    }
    // Written whole under a temporary name, then renamed over the target.
    bool Write(const std::string& text, std::string* why) const {
        const std::string target = dir_.path() + "/" + name_;
        const std::string temporary = target + ".tmp";
        if (!sim::host::WriteFile(temporary, text) ||
            rename(temporary.c_str(), target.c_str()) != 0) {
            *why = "cannot write the report " + name_ + ": " + strerror(errno);
            unlink(temporary.c_str());
            return false;
        }
        return true;
    }

  private:
    sim::PinnedPath dir_;
    std::string name_;
};

// ---- commands ------------------------------------------------------------------

int Profiles() {
    for (const sim::Profile& profile : sim::BuiltinProfiles()) {
        std::printf("%-16s %s\n%-16s %s\n", profile.name.c_str(), profile.description.c_str(), "",
                    sim::Summary(profile).c_str());
    }
    return 0;
}

bool FaultOptions(const Args& args, sim::RunRequest* request, std::string* why) {
    if (!args.killAt.empty()) {
        if (!ParseRecord(args.killAt, &request->killRecord)) {
            *why = "--kill-at " + args.killAt + ": want STAGE:VALUE, e.g. P:40";
            return false;
        }
        request->killAt = true;
        request->faults.push_back("--kill-at " + args.killAt);
    }
    if (!args.then.empty()) {
        if (!request->killAt || (args.then != "rerun" && args.then != "restart")) {
            *why = "--then takes rerun or restart, after --kill-at";
            return false;
        }
        request->then = args.then == "rerun" ? sim::AfterKill::kRerun : sim::AfterKill::kRestart;
        request->faults.push_back("--then " + args.then);
    }
    for (const std::string& text : args.toolExits) {
        std::pair<std::string, int> toolExit;
        if (!ParseToolExit(text, &toolExit)) {
            *why = "--tool-exit " + text + ": want /PATH=N with N from 0 to 255";
            return false;
        }
        request->toolExits.push_back(toolExit);
        request->faults.push_back("--tool-exit " + text);
    }
    for (const std::string& size : args.volumeSizes) {
        request->faults.push_back("--volume-size " + size);
    }
    return true;
}

// The --keep directory, made now in the current directory.
bool MakeKeepDirectory(sim::PinnedPath* keep, std::string* shown, std::string* why) {
    char name[] = "kavosim-appliance.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        *why = std::string("--keep: cannot make a directory here: ") + strerror(errno);
        return false;
    }
    *shown = std::filesystem::absolute(name).string();
    return keep->Pin(name, why);
}

int Run(const Args& args) {
    std::string why;
    sim::RunRequest request;
    ReportFile report;
    sim::PinnedPath package, updater, keep;
    std::string keepShown;
    if (!CheckPackageArg(args, &request.packageDir, &why) ||
        !LoadProfileWithSizes(args, &request.profile, &why) ||
        !sim::ChooseUpdater(args.updater, request.packageDir, &request.updater, &why) ||
        !FaultOptions(args, &request, &why) ||
        (!args.report.empty() && !report.Prepare(args.report, &why)) ||
        !package.Pin(request.packageDir, &why) ||
        (!request.updater.path.empty() && !updater.Pin(request.updater.path, &why)) ||
        (args.keep && !MakeKeepDirectory(&keep, &keepShown, &why)) ||
        !sim::EnterPrivateNamespaces(&why)) {
        return Fail(why);
    }
    request.packageReach = package.path();
    request.updaterReach = updater ? updater.path() : "";
    request.keepReach = keep ? keep.path() : "";
    sim::Report result;
    const int status = sim::SimulateUpdate(request, &result, stdout, &why);
    if (status < 0) {
        return Fail(why);
    }
    if (!args.report.empty()) {
        if (!report.Write(sim::ReportJson(result), &why)) {
            return Fail(why);
        }
        std::printf("report: %s\n", args.report.c_str());
    }
    if (args.keep) {
        std::printf("appliance kept in %s\n", keepShown.c_str());
    }
    return status;
}

int Check(const Args& args) {
    std::string why;
    std::string dir;
    sim::Profile profile;
    sim::PinnedPath package;
    if (!CheckPackageArg(args, &dir, &why) || !LoadProfileWithSizes(args, &profile, &why) ||
        !package.Pin(dir, &why) || !sim::EnterPrivateNamespaces(&why)) {
        return Fail(why);
    }
    std::unique_ptr<sim::Appliance> appliance =
        sim::Appliance::Create(sim::ApplianceConfigFor(profile), &why);
    if (!appliance) {
        return Fail("cannot build the appliance: " + why);
    }
    sim::InstallProfileTools(*appliance, profile);
    sim::CheckOutcome outcome;
    if (!sim::InstallPackage(*appliance, package.path(), nullptr, &why) ||
        !sim::CheckInstalledPackage(*appliance, profile, package.path(), &outcome, &why)) {
        return Fail(why);
    }
    const std::string text =
        args.json ? sim::CheckJson(outcome, profile, dir) : sim::CheckText(outcome, profile, dir);
    std::fputs(text.c_str(), stdout);
    return outcome.exitStatus;
}

int DemoPackage(const Args& args) {
    if (args.positional.size() != 1) {
        return Fail("demo-package takes one directory");
    }
    const std::string& dir = args.positional[0];
    std::string why;
    sim::UpdaterChoice updater;
    if (!sim::ChooseUpdater(args.updater, "", &updater, &why)) {
        return Fail(why);
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
        return Fail(dir + ": " + strerror(errno));
    }
    sim::PackageConfig package;
    package.updaterBinary = updater.path;
    package.packages = {{"Sample.kpk", "sample package archive\n"}};
    char scratch[] = "/tmp/kavosim-package.XXXXXX";
    if (mkdtemp(scratch) == nullptr ||
        !sim::WritePackage(dir, std::string(scratch) + "/hda1", package, &why)) {
        sim::host::RemoveTree(scratch);
        return Fail("cannot write the package: " + why);
    }
    sim::host::RemoveTree(scratch);
    std::printf("sample package (OVX 6.2-7400 for kavo_x86_ts451) written to %s\n", dir.c_str());
    return 0;
}

int Demo(const Args& args) {
    // "kavosim demo PATH" names the updater as --updater does.
    const std::string option =
        args.updater.empty() && !args.positional.empty() ? args.positional[0] : args.updater;
    sim::UpdaterChoice updater;
    std::string why;
    if (!sim::ChooseUpdater(option, "", &updater, &why)) {
        return Fail(why);
    }
    return sim::RunDemo(updater.path);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kavosim %s\n", KAVO_VERSION);
            return 0;
        }
    }
    Args args;
    std::string why;
    if (!ParseArgs(argc, argv, &args, &why)) {
        return Fail(why);
    }
    if (args.command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.command == "run") {
        return Run(args);
    }
    if (args.command == "check") {
        return Check(args);
    }
    if (args.command == "profiles") {
        return Profiles();
    }
    if (args.command == "demo-package") {
        return DemoPackage(args);
    }
    if (args.command == "demo") {
        return Demo(args);
    }
    return Fail(args.command.empty() ? "no command (see kavosim --help)"
                                     : "unknown command " + args.command + " (see kavosim --help)");
}
