// kavosim: the simulated appliance as a release engineer's tool. Checks an
// unpacked update package against an appliance profile without applying it,
// runs the real updater on it in a throw-away appliance (optionally killed at
// a progress record and continued) with a JSON report, makes and shows a
// package's checksum list, and shows a demo.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance.h"
#include "demo.h"
#include "fault_sweep.h"
#include "kavosim_cli.h"
#include "kavosim_status.h"
#include "package.h"
#include "package_check.h"
#include "package_info.h"
#include "package_input.h"
#include "package_list.h"
#include "profile.h"
#include "report.h"
#include "report_faults.h"
#include "report_json.h"
#include "report_junit.h"
#include "simulated_run.h"

namespace {

using sim::Refusal;
using sim::cli::Args;

// With --json, every outcome is JSON on standard output, a failure of kavosim
// too; its line still goes to standard error.
bool g_jsonErrors = false;

// Returns the refusal's own status, so that a command can end with "return Fail(...)". The JSON
// form depends on g_jsonErrors, which main sets before anything can fail.
int Fail(const Refusal& refusal) {
    std::fprintf(stderr, "kavosim: %s\n", refusal.why.c_str());
    if (g_jsonErrors) {
        json_object* root = json_object_new_object();
        sim::json::Put(root, "schema", sim::json::Text("kavosim-error/1"));
        sim::json::Put(root, "error", sim::json::Text(refusal.why));
        sim::json::Put(root, "exit_status", sim::json::Int(refusal.status));
        std::fputs(sim::json::Print(root).c_str(), stdout);
    }
    return refusal.status;
}

// The first refusal of the steps, in order; the later ones are not tried.
Refusal FirstRefusal(std::initializer_list<std::function<Refusal()>> steps) {
    for (const auto& step : steps) {
        // A step that succeeds returns an empty Refusal, which tests false. Steps may therefore
        // use what earlier ones filled in, because they run only after those succeeded.
        if (Refusal refusal = step()) {
            return refusal;
        }
    }
    return {};
}

// The refusal for a mistake on the command line, as opposed to a missing input or an unwritable
// output.
Refusal Usage(const std::string& why) {
    return {sim::kUsageError, why};
}

// ---- option values ---------------------------------------------------------------

bool ParseRecord(const std::string& text, sim::ProgressRecord* record) {
    int value = 0;
    const char* end = text.data() + text.size();
    // "P:40" passes: a known stage letter, a colon, then digits up to the end. "P:" is too short,
    // "X:40" has no such stage, and in "P:40x" the number stops before the end.
    if (text.size() < 3 || text[1] != ':' ||
        std::string("APCRS").find(text[0]) == std::string::npos ||
        std::from_chars(text.data() + 2, end, value).ptr != end) {
        return false;
    }
    *record = {text[0], value};
    return true;
}

bool ParseToolExit(const std::string& text, std::pair<std::string, int>* toolExit) {
    // The last equals sign splits the text, so a path may contain one itself: "/bin/a=b=3" gives
    // the path "/bin/a=b" and the status 3.
    const size_t equals = text.rfind('=');
    // Starting from -1 makes a missing number fail the range check below. With "/bin/a="
    // from_chars writes nothing and stops at the end of the text, so only the -1 tells it apart
    // from a valid status.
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

// An errno by its name ("ENOSPC") or number.
bool ParseErrno(const std::string& text, int* error) {
    // Names are tried first, by asking the C library for the name of each number; 4095 is the
    // highest errno Linux returns from a system call.
    for (int e = 1; e < 4096; ++e) {
        const char* name = strerrorname_np(e);
        if (name != nullptr && text == name) {
            *error = e;
            return true;
        }
    }
    // A number must use up the whole text and have a name in the C library, so "28" is taken while
    // "0" and "28x" are refused.
    return std::from_chars(text.data(), text.data() + text.size(), *error).ptr ==
               text.data() + text.size() &&
           *error > 0 && strerrorname_np(*error) != nullptr;
}

// "PROGRAM" or "PROGRAM#K".
bool ParseProgram(const std::string& text, sim::CallFailure* failure) {
    // Without a '#', find gives npos and substr takes the whole text as the program. "/bin/sh#2"
    // gives "/bin/sh" and instance 2, while "#2" and "/bin/sh#0" are refused.
    const size_t hash = text.find('#');
    failure->program = text.substr(0, hash);
    if (hash == std::string::npos) {
        return !failure->program.empty();
    }
    const std::string k = text.substr(hash + 1);
    return !failure->program.empty() &&
           std::from_chars(k.data(), k.data() + k.size(), failure->instance).ptr ==
               k.data() + k.size() &&
           failure->instance > 0;
}

// CALL:PATH[:N[:ERRNO[:PROGRAM[#K]]]]
bool ParseFailCall(const std::string& text, sim::CallFailure* failure) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        // Empty fields are kept, so positions stay fixed: "open:/x::EIO" splits into "open", "/x",
        // "" and "EIO". On the last field the length is counted from npos, which substr cuts to
        // the rest of the text. A path cannot contain a colon.
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    // The call must be named. The path may be empty, but the field itself must be there, and a
    // path that is given has to be absolute.
    if (fields.size() < 2 || fields.size() > 5 || fields[0].empty() ||
        (!fields[1].empty() && fields[1][0] != '/')) {
        return false;
    }
    failure->call = fields[0];
    failure->path = fields[1];
    // An empty or absent occurrence keeps the default of CallFailure; a given one has to be a
    // whole number from 1.
    if (fields.size() > 2 && !fields[2].empty() &&
        (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), failure->occurrence)
                 .ptr != fields[2].data() + fields[2].size() ||
         failure->occurrence < 1)) {
        return false;
    }
    if (fields.size() > 3 && !fields[3].empty() && !ParseErrno(fields[3], &failure->error)) {
        return false;
    }
    // Unlike the two fields before it, the program may not be left empty once its colon is
    // written: "open:/x:1:EIO:" is refused.
    return fields.size() <= 4 || ParseProgram(fields[4], failure);
}

Refusal FaultOptions(const Args& args, sim::RunRequest* request) {
    // Has to come before --then, whose check reads the killAt set here.
    if (args.Has("--kill-at")) {
        const std::string record = args.Value("--kill-at");
        if (!ParseRecord(record, &request->killRecord)) {
            return Usage("--kill-at " + record + ": want STAGE:VALUE, e.g. P:40");
        }
        request->killAt = true;
    }
    if (args.Has("--then")) {
        const std::string then = args.Value("--then");
        // Without a kill there is nothing to continue after, so --then alone is refused, as is any
        // word but the two.
        if (!request->killAt || (then != "rerun" && then != "restart")) {
            return Usage("--then takes rerun or restart, after --kill-at");
        }
        request->then = then == "rerun" ? sim::AfterKill::kRerun : sim::AfterKill::kRestart;
    }
    for (const std::string& text : args.Values("--tool-exit")) {
        std::pair<std::string, int> toolExit;
        if (!ParseToolExit(text, &toolExit)) {
            return Usage("--tool-exit " + text + ": want /PATH=N with N from 0 to 255");
        }
        request->setup.toolExits.push_back(toolExit);
    }
    for (const std::string& text : args.Values("--fail-call")) {
        sim::CallFailure failure;
        if (!ParseFailCall(text, &failure)) {
            return Usage("--fail-call " + text +
                         ": want CALL:PATH[:N[:ERRNO[:PROGRAM[#K]]]], e.g. "
                         "rename:/volume1/checksum.kavo.tmp:1:EIO");
        }
        // The option's text is kept beside the parsed failure.
        request->failCalls.push_back({text, failure});
    }
    return {};
}

// ---- the inputs, checked before any appliance is built ---------------------------

Refusal LoadPackage(const Args& args, std::string* dir) {
    if (!args.Has("--package")) {
        return Usage("--package is required");
    }
    return sim::CheckPackageDirectory(args.Value("--package"), dir);
}

Refusal LoadProfileWithSizes(const Args& args, sim::Profile* profile) {
    if (!args.Has("--profile")) {
        return Usage("--profile is required (see kavosim profiles)");
    }
    // The profile comes first because the sizes change it in place. Several --volume-size options
    // are applied in the order given, each to the result of the one before.
    if (Refusal refusal = sim::LoadProfile(args.Value("--profile"), profile)) {
        return refusal;
    }
    for (const std::string& size : args.Values("--volume-size")) {
        std::string why;
        if (!sim::ApplyVolumeSize(size, profile, &why)) {
            return Usage("--volume-size: " + why);
        }
    }
    return {};
}

// The update directory lies on /volume1: a volume too small for the package
// is the engineer's setting, said before any appliance is built.
Refusal PackageFitsTheVolume(const std::string& dir, uint64_t updaterBytes,
                             const sim::Profile& profile) {
    // Relies on the profile having at least one volume and on /volume1 being the first, which is
    // the name the message gives. A need equal to the room still passes.
    const uint64_t need = sim::TreeBytes(dir) + updaterBytes;
    const uint64_t room = profile.volumes.front().sizeBytes;
    if (need <= room) {
        return {};
    }
    return Usage("/volume1 (" + sim::FormatSize(room) + ") cannot hold the package (" +
                 std::to_string(need) + " bytes): give --volume-size /volume1=SIZE");
}

// An empty path or a failed stat counts as 0. Callers pass an empty path when no updater outside
// the package was chosen, so the package's own updater, already part of the tree's bytes, is not
// counted twice.
uint64_t FileBytes(const std::string& path) {
    struct stat st {};
    return path.empty() || stat(path.c_str(), &st) != 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

// Run, Check and Faults put this last in their steps, after their inputs and output directories
// are pinned. An error in the options is therefore reported before any privilege is asked for.
Refusal EnterNamespaces() {
    std::string why;
    return sim::EnterPrivateNamespaces(&why) ? Refusal{} : Refusal{sim::kNoPermission, why};
}

// An output file (--report, --junit): its directory is held open and tried
// with a scratch file now, so that an unwritable path is refused before the
// run, not after it. "-" is standard output.
class OutputFile {
  public:
    explicit OutputFile(const char* option) : option_(option) {}

    // Must succeed before Write. An empty path means the option was not given, and Write then does
    // nothing.
    Refusal Prepare(const std::string& path) {
        path_ = path;
        if (path.empty() || path == "-") {
            return {};
        }
        namespace fs = std::filesystem;
        struct stat st {};
        // Creating the scratch file would not reveal this case: the directory around it may be
        // writable, and only the final rename would fail.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {sim::kCannotWrite, option_ + " " + path + ": is a directory"};
        }
        // Made absolute first so that a bare name has a parent to pin: "out.json" gives the
        // current directory and the name "out.json".
        const fs::path absolute = fs::absolute(path);
        name_ = absolute.filename().string();
        const std::string dir = absolute.parent_path().string();
        std::string why;
        // The pinned directory is what Write uses later, when the process may be in other
        // namespaces.
        if (!dir_.Pin(dir, &why)) {
            return {sim::kCannotWrite, option_ + " " + path + ": " + why};
        }
        std::string scratch = dir + "/.kavosim-output.XXXXXX";
        // Making a real file also catches a read-only or full filesystem, which permission bits
        // would not show. mkstemp puts the chosen name into scratch, and unlink below needs it.
        const int fd = mkstemp(scratch.data());
        if (fd < 0) {
            return {sim::kCannotWrite,
                    option_ + " " + path + ": cannot be written: " + strerror(errno)};
        }
        close(fd);
        unlink(scratch.c_str());
        return {};
    }

    bool Wanted() const { return !path_.empty(); }
    bool ToStandardOutput() const { return path_ == "-"; }

    // Written whole under a temporary name, then renamed over the target.
    Refusal Write(const std::string& text) const {
        if (path_.empty()) {
            return {};
        }
        if (ToStandardOutput()) {
            std::fputs(text.c_str(), stdout);
            return {};
        }
        // The temporary file lies beside the target because rename works only within one
        // filesystem. A reader sees the old file or the complete new one, and a failed write
        // leaves the old one in place.
        const std::string target = dir_.path() + "/" + name_;
        const std::string temporary = target + ".tmp";
        if (!sim::host::WriteFile(temporary, text) ||
            rename(temporary.c_str(), target.c_str()) != 0) {
            unlink(temporary.c_str());
            return {sim::kCannotWrite, "cannot write " + path_ + ": " + strerror(errno)};
        }
        return {};
    }

  private:
    // Names the option in Prepare's refusals, since one command may have two output files.
    std::string option_;
    // As the user typed it: empty when not asked for, "-" for standard output, else used in
    // messages only once Prepare has split it.
    std::string path_;
    // Held from Prepare until the object goes, so Write reaches the same directory that was tried.
    sim::PinnedPath dir_;
    std::string name_;
};

// ---- commands ------------------------------------------------------------------

int Profiles(const Args&) {
    for (const sim::Profile& profile : sim::BuiltinProfiles()) {
        // The empty string padded to 16 columns puts the summary under the description rather than
        // under the name.
        std::printf("%-16s %s\n%-16s %s\n", profile.name.c_str(), profile.description.c_str(), "",
                    sim::Summary(profile).c_str());
    }
    return 0;
}

// The --keep directory, made now in the current directory.
Refusal MakeKeepDirectory(sim::PinnedPath* keep, std::string* shown) {
    char name[] = "kavosim-appliance.XXXXXX";
    std::string why;
    // mkdtemp replaces the X's in the array itself, so from here name is the directory that was
    // made. The absolute form is for the user, the pinned one for the run.
    if (mkdtemp(name) == nullptr) {
        return {sim::kCannotWrite,
                std::string("--keep: cannot make a directory here: ") + strerror(errno)};
    }
    *shown = std::filesystem::absolute(name).string();
    return keep->Pin(name, &why) ? Refusal{} : Refusal{sim::kCannotWrite, why};
}

// What the run shows and writes: progress for a person, the report and the
// JUnit file for CI. When the report goes to standard output, the progress
// goes to standard error.
struct RunOutputs {
    OutputFile report{"--report"};
    OutputFile junit{"--junit"};
    // Run sets this before the simulation starts, once it knows whether standard output is taken
    // by JSON.
    FILE* progress = stdout;
};

int FinishRun(const Args& args, const RunOutputs& outputs, sim::Report* result,
              const std::string& keepShown) {
    std::string why;
    const bool fired = sim::AllFaultsFired(*result, &why);
    if (!fired) {
        // A fault that never fired overrides even a successful run, since the run did not test
        // what was asked. It is set before the report is made, so that the JSON and the process
        // give the same status.
        result->exitStatus = sim::kFaultNotFired;
    }
    const std::string json = sim::ReportJson(*result);
    // A report that cannot be written ends the command with that refusal's status, whatever the
    // run's own result was.
    if (Refusal refusal = outputs.report.Write(json)) {
        return Fail(refusal);
    }
    // With both --json and "--report -" the report has already gone to standard output, and a
    // second copy would make it invalid JSON.
    if (args.Has("--json") && !outputs.report.ToStandardOutput()) {
        std::fputs(json.c_str(), stdout);
    }
    if (Refusal refusal = outputs.junit.Write(sim::RunJUnit(*result))) {
        return Fail(refusal);
    }
    if (outputs.report.Wanted() && !outputs.report.ToStandardOutput()) {
        std::fprintf(outputs.progress, "report: %s\n", args.Value("--report").c_str());
    }
    // Reached after the files are written, for failed runs as well: the kept appliance is most
    // useful then.
    if (args.Has("--keep")) {
        std::fprintf(outputs.progress, "appliance kept in %s\n", keepShown.c_str());
    }
    if (!fired) {
        // The report (JSON included) says so already; this is the line for a person.
        std::fprintf(stderr, "kavosim: %s\n", why.c_str());
    }
    return result->exitStatus;
}

int Run(const Args& args) {
    sim::RunRequest request;
    RunOutputs outputs;
    sim::PinnedPath package, updater, keep;
    std::string keepShown;
    sim::ApplianceSetup& setup = request.setup;
    // The order matters: the updater is chosen from the package directory the first step finds,
    // and the size check needs the package, the profile and the updater. The keep directory comes
    // late, so that a mistake in the options leaves no empty directory behind.
    const Refusal refusal = FirstRefusal({
        [&] { return LoadPackage(args, &request.packageDir); },
        [&] { return LoadProfileWithSizes(args, &setup.profile); },
        [&] {
            std::string why;
            return sim::ChooseUpdater(args.Value("--updater"), request.packageDir, &request.updater,
                                      &why)
                       ? Refusal{}
                       : Refusal{sim::kMissingInput, why};
        },
        [&] { return FaultOptions(args, &request); },
        [&] {
            return PackageFitsTheVolume(request.packageDir, FileBytes(request.updater.path),
                                        setup.profile);
        },
        [&] { return outputs.report.Prepare(args.Value("--report")); },
        [&] { return outputs.junit.Prepare(args.Value("--junit")); },
        [&] {
            std::string why;
            // The updater is pinned only when it has a path of its own; otherwise it stays
            // unpinned, which the setup below turns into an empty path.
            return package.Pin(request.packageDir, &why) &&
                           (request.updater.path.empty() || updater.Pin(request.updater.path, &why))
                       ? Refusal{}
                       : Refusal{sim::kMissingInput, why};
        },
        [&] { return args.Has("--keep") ? MakeKeepDirectory(&keep, &keepShown) : Refusal{}; },
        EnterNamespaces,
    });
    if (refusal) {
        return Fail(refusal);
    }
    // Standard output must hold nothing but the JSON when a program is going to read it, so the
    // progress lines move to standard error.
    const bool reportOnStdout = args.Has("--json") || outputs.report.ToStandardOutput();
    outputs.progress = reportOnStdout ? stderr : stdout;
    request.packageVersion = sim::PackageVersionText(request.packageDir);
    setup.packageReach = package.path();
    setup.updater = {updater ? updater.path() : "", request.updater.source};
    request.keepReach = keep ? keep.path() : "";
    sim::Report result;
    std::string why;
    // A negative value means the simulation itself could not be carried out. A failed update is no
    // such error: its status is in the report and goes through FinishRun.
    if (sim::SimulateUpdate(request, &result, outputs.progress, &why) < 0) {
        return Fail({sim::kInternalError, why});
    }
    return FinishRun(args, outputs, &result, keepShown);
}

// Installs the package in a prepared appliance and checks it there; nothing in this path starts
// the updater. The exit status is the outcome's, unless a step fails first or the JUnit file
// cannot be written.
int Check(const Args& args) {
    std::string dir;
    sim::ApplianceSetup setup;
    sim::PinnedPath package;
    OutputFile junit("--junit");
    const Refusal refusal = FirstRefusal({
        [&] { return LoadPackage(args, &dir); },
        [&] { return LoadProfileWithSizes(args, &setup.profile); },
        [&] { return PackageFitsTheVolume(dir, 0, setup.profile); },
        [&] { return junit.Prepare(args.Value("--junit")); },
        [&] {
            std::string why;
            return package.Pin(dir, &why) ? Refusal{} : Refusal{sim::kMissingInput, why};
        },
        EnterNamespaces,
    });
    if (refusal) {
        return Fail(refusal);
    }
    // The wall clock gives the time stamp, the steady clock the duration, which a clock adjustment
    // during the check cannot distort.
    const std::string started = sim::UtcTimestamp();
    const auto start = std::chrono::steady_clock::now();
    setup.packageReach = package.path();
    sim::PreparedAppliance prepared;
    sim::CheckOutcome outcome;
    std::string why;
    // The check runs only on an appliance that was prepared; both steps put their reason in the
    // same string.
    if (!sim::PrepareAppliance(setup, &prepared, &why) ||
        !sim::CheckInstalledPackage(*prepared.appliance, setup.profile, package.path(), &outcome,
                                    &why)) {
        return Fail({sim::kInternalError, why});
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::fputs((args.Has("--json") ? sim::CheckJson(outcome, setup.profile, dir)
                                   : sim::CheckText(outcome, setup.profile, dir))
                   .c_str(),
               stdout);
    if (Refusal failed =
            junit.Write(sim::CheckJUnit(outcome, setup.profile.name, started, seconds.count()))) {
        return Fail(failed);
    }
    return outcome.exitStatus;
}

// Reads the package directory where it lies: no appliance, profile or namespaces, so it needs none
// of the preparation of Run and Check. The operand must be present, as front() is undefined on an
// empty list.
int Info(const Args& args) {
    std::string dir;
    if (Refusal refusal = sim::CheckPackageDirectory(args.operands.front(), &dir)) {
        return Fail(refusal);
    }
    const sim::PackageInfo info = sim::ReadPackageInfo(dir);
    std::fputs((args.Has("--json") ? sim::InfoJson(info) : sim::InfoText(info)).c_str(), stdout);
    return info.exitStatus;
}

int Pack(const Args& args) {
    const std::string& dir = args.operands.front();
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail({sim::kMissingInput, dir + ": not a directory"});
    }
    sim::PackResult packed;
    std::string why;
    if (!sim::PackDirectory(dir, &packed, &why)) {
        return Fail({sim::kCannotWrite, why});
    }
    // The two lists tell what differs from the earlier checksum list; when nothing changed, only
    // the closing count is printed.
    for (const std::string& name : packed.dropped) {
        std::printf("dropped %s: no longer in the package\n", name.c_str());
    }
    for (const std::string& name : packed.changed) {
        std::printf("re-summed %s: changed since the list was written\n", name.c_str());
    }
    std::printf("%s/%s lists %zu files\n", dir.c_str(), sim::kChecksumList, packed.listed.size());
    return 0;
}

int DemoPackage(const Args& args) {
    const std::string& dir = args.operands.front();
    std::string why;
    sim::UpdaterChoice updater;
    // Chosen before the directory is made, so that a missing updater leaves nothing behind. The
    // empty argument says there is no package to take it from.
    if (!sim::ChooseUpdater(args.Value("--updater"), "", &updater, &why)) {
        return Fail({sim::kMissingInput, why});
    }
    // mkdir fails when the path exists, so the sample is never mixed with files already there. The
    // parent directory must exist.
    if (mkdir(dir.c_str(), 0755) != 0) {
        return Fail({sim::kCannotWrite, dir + ": " + strerror(errno)});
    }
    sim::PackageConfig package;
    package.updaterBinary = updater.path;
    package.packages = {{"Sample.kpk", "sample package archive\n"}};
    char scratch[] = "/tmp/kavosim-package.XXXXXX";
    // WritePackage runs only when the scratch directory was made. The hda1 path given to it lies
    // in there, apart from the package, and is removed on success and on failure.
    if (mkdtemp(scratch) == nullptr ||
        !sim::WritePackage(dir, std::string(scratch) + "/hda1", package, &why)) {
        sim::host::RemoveTree(scratch);
        return Fail({sim::kInternalError, "cannot write the package: " + why});
    }
    sim::host::RemoveTree(scratch);
    std::printf("sample package (OVX 6.2-7400 for kavo_x86_ts451) written to %s\n", dir.c_str());
    return 0;
}

int Demo(const Args& args) {
    // "kavosim demo PATH" names the updater as --updater does.
    const std::string option = args.Has("--updater") || args.operands.empty()
                                   ? args.Value("--updater")
                                   : args.operands.front();
    sim::UpdaterChoice updater;
    std::string why;
    if (!sim::ChooseUpdater(option, "", &updater, &why)) {
        return Fail({sim::kMissingInput, why});
    }
    return sim::RunDemo(updater.path);
}

// How many fault points are tried side by side: most of a point's time is
// the updater's waiting (the settle before a verification).
Refusal JobsOption(const Args& args, int* jobs) {
    *jobs = 12 * static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    // Without the option the default stands: 48 jobs on four processors, and 12 when sysconf
    // fails, because its -1 is raised to 1.
    if (!args.Has("--jobs")) {
        return {};
    }
    const std::string text = args.Value("--jobs");
    // The number must take up the whole text and be at least 1, so "0", "-2" and "8x" are refused.
    if (std::from_chars(text.data(), text.data() + text.size(), *jobs).ptr !=
            text.data() + text.size() ||
        *jobs < 1) {
        return Usage("--jobs " + text + ": want a whole number from 1");
    }
    return {};
}

// The package's update on appliances of the profile, one per point.
sim::SweepTarget FaultsTarget(const sim::ApplianceSetup& setup) {
    sim::SweepTarget target;
    // The setup is captured by copy, so the target does not depend on the caller's variable. Each
    // call prepares a fresh appliance, which keeps the damage of one fault from reaching the next
    // trial; null means failure, with the reason in why.
    target.build = [setup](std::string* why) -> std::unique_ptr<sim::Appliance> {
        sim::PreparedAppliance prepared;
        return sim::PrepareAppliance(setup, &prepared, why) ? std::move(prepared.appliance)
                                                            : nullptr;
    };
    // A path inside the appliance, where the package lies in the update directory, not the host
    // path of the chosen updater.
    target.argv = {std::string(sim::kUpdateDirectory) + "/updater"};
    return target;
}

// Traces one undisturbed update, derives the fault points from its system calls, then repeats the
// update once per point with that fault. The inputs are settled in the same order as in Run.
int Faults(const Args& args) {
    std::string dir;
    sim::ApplianceSetup setup;
    sim::PinnedPath package, updater;
    sim::UpdaterChoice choice;
    OutputFile report("--report");
    OutputFile junit("--junit");
    int jobs = 0;
    sim::FaultsReport result;
    const Refusal refusal = FirstRefusal({
        [&] { return LoadPackage(args, &dir); },
        [&] { return LoadProfileWithSizes(args, &setup.profile); },
        [&] {
            std::string why;
            return sim::ChooseUpdater(args.Value("--updater"), dir, &choice, &why)
                       ? Refusal{}
                       : Refusal{sim::kMissingInput, why};
        },
        [&] { return JobsOption(args, &jobs); },
        [&] { return PackageFitsTheVolume(dir, FileBytes(choice.path), setup.profile); },
        [&] {
            // Read while the package's own path still reaches it.
            result.packageDir = dir;
            result.packageVersion = sim::PackageVersionText(dir);
            return Refusal{};
        },
        [&] { return report.Prepare(args.Value("--report")); },
        [&] { return junit.Prepare(args.Value("--junit")); },
        [&] {
            std::string why;
            return package.Pin(dir, &why) && (choice.path.empty() || updater.Pin(choice.path, &why))
                       ? Refusal{}
                       : Refusal{sim::kMissingInput, why};
        },
        EnterNamespaces,
    });
    if (refusal) {
        return Fail(refusal);
    }
    // As in Run, the table and progress give up standard output when JSON goes there.
    const bool jsonOut = args.Has("--json") || report.ToStandardOutput();
    FILE* out = jsonOut ? stderr : stdout;
    setup.packageReach = package.path();
    setup.updater = {updater ? updater.path() : "", choice.source};
    result.startedAt = sim::UtcTimestamp();
    const auto start = std::chrono::steady_clock::now();
    // For the report only: the host path of the updater, which is the package's own when no other
    // was chosen. The appliance gets the pinned path through the setup.
    result.updater = choice.path.empty() ? dir + "/updater" : choice.path;
    result.profile = setup.profile;
    const sim::SweepTarget target = FaultsTarget(setup);
    sim::CleanRun clean;
    std::string why;
    std::fprintf(out, "tracing the update on %s\n", setup.profile.name.c_str());
    // No fault is injected here, so an update that fails already is put down to the package, and
    // there is no baseline to compare trials with.
    if (!sim::TraceCleanRun(target, &clean, &why)) {
        return Fail({sim::kBadPackage, why});
    }
    result.points = sim::ListFaultPoints(clean.trace);
    std::fprintf(out, "%zu fault points, %d side by side\n%s", result.points.size(), jobs,
                 sim::FaultsTableHeader().c_str());
    // The callback is given the index of a point, so result.points must not change while the sweep
    // runs.
    result.trials = sim::TryFaultPoints(
        target, clean, result.points, jobs, [&](size_t index, const sim::PointTrial& trial) {
            std::fputs(sim::FaultsTableRow(index, result.points[index], trial).c_str(), out);
            // Standard output is fully buffered when it is a pipe or file; without the flush the
            // rows would show up only in large blocks.
            std::fflush(out);
        });
    // The status, the duration and the end time must all be in the result before FaultsJson and
    // FaultsJUnit read it below.
    result.exitStatus = sim::FaultsExitStatus(result.trials);
    result.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    result.finishedAt = sim::UtcTimestamp();
    std::fputs(sim::FaultsSummary(result.trials).c_str(), out);
    const std::string json = sim::FaultsJson(result);
    if (Refusal failed = report.Write(json)) {
        return Fail(failed);
    }
    if (args.Has("--json") && !report.ToStandardOutput()) {
        std::fputs(json.c_str(), stdout);
    }
    if (Refusal failed = junit.Write(sim::FaultsJUnit(result))) {
        return Fail(failed);
    }
    return result.exitStatus;
}

int Dispatch(const Args& args) {
    // Needs a successful Parse, since the command pointer is followed unchecked. With no default
    // label, a compiler can warn when an enumerator has no case; such a value ends in the internal
    // error below.
    switch (args.command->command) {
        case sim::cli::kRun:
            return Run(args);
        case sim::cli::kCheck:
            return Check(args);
        case sim::cli::kInfo:
            return Info(args);
        case sim::cli::kPack:
            return Pack(args);
        case sim::cli::kProfiles:
            return Profiles(args);
        case sim::cli::kDemoPackage:
            return DemoPackage(args);
        case sim::cli::kDemo:
            return Demo(args);
        case sim::cli::kFaults:
            return Faults(args);
    }
    return Fail({sim::kInternalError, "no handler for " + std::string(args.command->name)});
}

}  // namespace

int main(int argc, char** argv) {
    // Scanned before the real parse so that help and the version work anywhere on the line, even
    // when required options are missing, as in "kavosim run --help".
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The bare word counts only in first place; later it may be an operand, such as a
        // directory named "help".
        if (arg == "-h" || arg == "--help" || (i == 1 && arg == "help")) {
            std::fputs(sim::cli::HelpText().c_str(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kavosim %s\n", KAVO_VERSION);
            return 0;
        }
        // Set here and not after Parse, so that a usage error found by Parse is already printed as
        // JSON.
        g_jsonErrors = g_jsonErrors || arg == "--json";
    }
    Args args;
    std::string why;
    if (!sim::cli::Parse(argc, argv, &args, &why)) {
        return Fail(Usage(why));
    }
    return Dispatch(args);
}
