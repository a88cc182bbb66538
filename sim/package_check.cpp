/*
 * Tries a package on a simulated appliance without applying it and reports what the updater would
 * say. The first group of functions runs inside the appliance: each calls the updater's own
 * routines, prints key=value lines and returns an exit code. On the host, RunInside collects those
 * into an Inside, and most checks turn that into a Finding through Judge. CheckInstalledPackage
 * fixes the order of the checks, derives the exit status and compares snapshots taken before and
 * after to prove that nothing changed. CheckText and CheckJson render the finished CheckOutcome.
 */
#include "package_check.h"

#include <json-c/json.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "host.h"
#include "kavo_cksum.h"
#include "kavosim_status.h"
#include "klibc_conf.h"
#include "report_json.h"
#include "updater_boot_patch.h"
#include "updater_space.h"
#include "updater_stage.h"
#include "updater_state.h"
#include "updater_step.h"
#include "updater_version.h"
#include "util/bounded.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScratch = "/tmp/kavosim-check";
// Added to the sizes that are reported as needed, and to the threshold in StagingPlan. The system
// partition's verdict does not use it: UPDTSysPartitionSpaceCheck gets the bare size.
constexpr int64_t kVolumeReserveKb = 10240;

// ---- inside the appliance ----------------------------------------------------
// Each check runs as its own program inside the appliance, with the run state
// the updater sets up at its start, and prints what it found as key=value lines.

void StartAsTheUpdater() {
    // The reset has to come first, or it would undo the fields set below.
    UPDTRunStateReset(&g_UpdtState);
    // Only an answer of exactly 1 counts as yes; any other result leaves the flag 0.
    g_UpdtState.blEmmcBoot = KLIBCConfDefaultKeyIsYes("support_emmc_boot") == 1 ? 1 : 0;
    // The install kind is read from the root directory: without /initrd it counts as a network
    // install.
    g_UpdtState.blNetworkInstall = access("/initrd", F_OK) == 0 ? 0 : 1;
    kavo::CopyBounded(g_UpdtState.szUpdateDir, kUpdateDirectory);
    // Later steps use relative paths; CountRecoverPatchNames, for one, passes "." for the update
    // directory.
    if (chdir(kUpdateDirectory) != 0) {
        std::printf("detail=the update directory cannot be entered\n");
    }
}

// These keys are read back by name in CheckVersionRecords. The four sizes travel as one
// blank-separated value, which StagingPlan splits again.
void PrintPatch(const UPDT_PATCH_VERSION& patch) {
    std::printf("unique=%s\nproduct=%s\nbuild=%d\nsizes=%lld %lld %lld %lld\n", patch.szUnique,
                patch.szProductVersion, patch.build, static_cast<long long>(patch.extractSize),
                static_cast<long long>(patch.packageExtractSize),
                static_cast<long long>(patch.indexdbExtractSize),
                static_cast<long long>(patch.kavohdpackExtractSize));
}

// On failure nothing is printed and the updater's code becomes the exit status, so the host sees
// empty values.
int ReadPackageVersion() {
    StartAsTheUpdater();
    UPDT_PATCH_VERSION patch{};
    int error = 0;
    if (UPDTPatchVersionGet(kUpdateDirectory, &patch, &error) != 0) {
        return error;
    }
    PrintPatch(patch);
    return 0;
}

// Both records, or the code of the one that cannot be read.
int ReadBoth(UPDT_SYS_VERSION* system, UPDT_PATCH_VERSION* patch) {
    StartAsTheUpdater();
    int error = 0;
    // The system record is read first and a failure there skips the package's, so error belongs to
    // the record that failed.
    if (UPDTSysVersionGet("/", system, &error) != 0 ||
        UPDTPatchVersionGet(kUpdateDirectory, patch, &error) != 0) {
        return error;
    }
    return 0;
}

int CheckModel() {
    UPDT_SYS_VERSION system{};
    UPDT_PATCH_VERSION patch{};
    if (const int error = ReadBoth(&system, &patch); error != 0) {
        return error;
    }
    // Printed before the comparison, so that a refusal can name both models.
    std::printf("system=%s\npackage=%s\n", system.szUnique, patch.szUnique);
    return UPDTUniqueMatch(&system, &patch) == 1 ? 0 : UPDT_ERR_UNIQUE;
}

int CheckUpgradePath() {
    UPDT_SYS_VERSION system{};
    UPDT_PATCH_VERSION patch{};
    if (const int error = ReadBoth(&system, &patch); error != 0) {
        return error;
    }
    // As in CheckModel, both builds are out before the verdict, and their absence tells the host
    // that a record could not be read.
    std::printf("system=%d\npackage=%d\n", system.build, patch.build);
    int error = 0;
    return UPDTVersionCheck(&system, &patch, g_UpdtState.blNetworkInstall, 0, &error) == 0 ? 0
                                                                                           : error;
}

int CheckSystemPartition() {
    StartAsTheUpdater();
    UPDT_PATCH_VERSION patch{};
    int error = 0;
    if (UPDTPatchVersionGet(kUpdateDirectory, &patch, &error) != 0) {
        return error;
    }
    // The figure shown includes the reserve: an extractSize of 5120 prints need=15360.
    std::printf("need=%lld\n", static_cast<long long>(patch.extractSize + kVolumeReserveKb));
    return UPDTSysPartitionSpaceCheck(patch.extractSize) == 1 ? 0 : UPDT_ERR_NO_SPACE;
}

int RunAnalysis() {
    StartAsTheUpdater();
    UPDT_PATCH_VERSION patch{};
    return CheckPackageSize(g_UpdtState.blNetworkInstall, &patch);
}

// Each line of a failed list on its own, to name the image that fails.
void DiagnoseLines(const std::string& list) {
    std::istringstream lines(list);
    // The index gives each line a directory of its own, so two lines that name the same image
    // cannot mix.
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        // An entry starts with crc, size and name; the remaining fields are not needed here, as
        // the whole line is copied into the one-line list.
        std::istringstream fields(line);
        std::string crc, size, name;
        fields >> crc >> size >> name;
        const std::string dir = std::string(kScratch) + "/line" + std::to_string(index);
        fs::create_directories(dir);
        std::error_code ignored;
        // A failed copy does not stop the diagnosis; the image is then absent from the directory
        // that KAVOCksumCheckDir is asked about.
        fs::copy_file(std::string(kBootMountPoint) + "/" + name, dir + "/" + name, ignored);
        // The stream is a temporary, closed at the end of this statement, so the list is on disk
        // before the next line reads it.
        std::ofstream(dir + "/checksum.kavo") << line << "\n";
        const int result = KAVOCksumCheckDir(dir.c_str());
        // CheckBootImages recognises a bad image by the ending " mismatch", so the wording is part
        // of the interface.
        std::printf("line=%s %s\n", name.c_str(), result == 0 ? "ok" : "mismatch");
    }
}

// The flash stage's own steps on a scratch directory in place of the mounted
// partition: mark the images, install them with their checksum lines, verify.
int TryBootImages() {
    StartAsTheUpdater();
    std::error_code ignored;
    // Starting from an empty directory makes sure that only what this run installs is verified.
    fs::remove_all(kBootMountPoint, ignored);
    fs::create_directories(kBootMountPoint);
    UPDT_PATCH_INFO table[UPDT_BOOT_PATCH_COUNT];
    // The steps get a copy, which leaves the updater's global table as it was.
    std::copy(std::begin(rgBootPatchInfo), std::end(rgBootPatchInfo), table);
    // Each step fails with a code of its own, from which CheckBootImages picks its explanation.
    if (KAVOBootInitPatch(table, UPDT_BOOT_PATCH_COUNT) != 0) {
        return UPDT_ERR_BOOT_TABLE;
    }
    if (KAVOBootApplyPatch(table, UPDT_BOOT_PATCH_COUNT, 0) != 0) {
        return UPDT_ERR_INSTALL;
    }
    // The images the partition's new list names: what the verification covers.
    const std::string list = std::string(kBootMountPoint) + "/checksum.kavo";
    std::ifstream installed(list);
    for (std::string line; std::getline(installed, line);) {
        std::istringstream fields(line);
        std::string crc, size, name;
        fields >> crc >> size >> name;
        std::printf("image=%s\n", name.c_str());
    }
    // The image names are already printed at this point. Only a failed verification leads to the
    // line-by-line diagnosis, so "line" keys appear in no other case.
    if (KAVOBootVerifyPatch(kBootMountPoint) != 0) {
        std::string text;
        host::ReadFile(list, &text);
        DiagnoseLines(text);
        return UPDT_ERR_BOOT_PARTITION;
    }
    return 0;
}

int CountRecoverPatchNames() {
    StartAsTheUpdater();
    char names[UPDT_PATH_INFO_SLOTS][UPDT_PATH_INFO_SLOT_SIZE];
    int count = 0;
    const int result = UPDTPathInfoGet(".", names, sizeof names, &count);
    std::printf("names=%d\nresult=%d\ndualhead=%d\n", count, result, KLIBCConfSupportDualHead());
    // The 1 is no updater code, merely "failed"; CheckRecoverPatch decides from the profile
    // whether that matters.
    return result == 0 ? 0 : 1;
}

// ---- on the host ---------------------------------------------------------------

struct Inside {
    // What one run inside the appliance left behind. A repeated key keeps just its last value in
    // values, so keys such as "image" have to be read from lines through Repeated.
    int status = 0;
    std::map<std::string, std::string> values;
    std::vector<std::string> lines;  // repeated keys ("image", "line") in order
    std::vector<std::string> syslog;
    std::string message;
};

Inside RunInside(Appliance& appliance, std::function<int()> check) {
    // A message left by an earlier check would otherwise be quoted as this one's reason.
    unlink(appliance.HostPath("/tmp/update.message").c_str());
    RunOptions options;
    options.function = std::move(check);
    options.captureProgress = false;
    const RunResult result = appliance.Run(options);
    Inside inside;
    inside.status = result.exitStatus;
    std::istringstream output(result.output);
    for (std::string line; std::getline(output, line);) {
        // The split is at the first '=', so a value may contain more of them. Output without any
        // '=' is dropped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            inside.values[line.substr(0, equals)] = line.substr(equals + 1);
            inside.lines.push_back(line);
        }
    }
    for (const SyslogLine& line : result.syslog) {
        inside.syslog.push_back(line.text);
    }
    // The message file holds extramsg="...".
    const std::string message = result.message;
    // Taking the first and the last quote keeps quotes inside the message. With a single quote
    // both positions are equal and the message stays empty.
    const size_t open = message.find('"');
    const size_t close = message.rfind('"');
    if (open != std::string::npos && close > open) {
        inside.message = message.substr(open + 1, close - open - 1);
    }
    return inside;
}

// The '=' is part of the prefix, so asking for "line" does not pick up a longer key that begins
// the same way.
std::vector<std::string> Repeated(const Inside& inside, const std::string& key) {
    std::vector<std::string> values;
    for (const std::string& line : inside.lines) {
        if (line.rfind(key + "=", 0) == 0) {
            values.push_back(line.substr(key.size() + 1));
        }
    }
    return values;
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// Exit status 0 is the only pass. Callers build both texts beforehand and one is thrown away, so
// the failing text may be made of empty values on a pass. Syslog and the updater's message are
// kept for failures alone.
Finding Judge(const char* check, char stage, const Inside& inside, std::string okDetail,
              std::string failDetail) {
    Finding finding{check, inside.status == 0, inside.status, stage, {}, {}};
    finding.detail = finding.ok ? std::move(okDetail) : std::move(failDetail);
    if (!finding.ok) {
        finding.syslog = inside.syslog;
        if (!inside.message.empty()) {
            finding.detail += ": \"" + inside.message + "\"";
        }
    }
    return finding;
}

// An absent key gives "", which callers use as a sign that the check ended before printing it.
std::string Value(const Inside& inside, const std::string& key) {
    const auto found = inside.values.find(key);
    return found == inside.values.end() ? std::string() : found->second;
}

// The package's extract sizes as its VERSION gives them; empty when it
// cannot be read, and the checks that compare it are then left out.
std::string CheckVersionRecords(Appliance& appliance, CheckOutcome* outcome) {
    const Inside version = RunInside(appliance, ReadPackageVersion);
    if (version.status == 0) {
        // Product 6.2, build 7400 and unique kavo_x86_ts451 give "OVX 6.2-7400 for
        // kavo_x86_ts451". The name stays empty if VERSION cannot be read, and CheckText then
        // leaves it out.
        outcome->package = "OVX " + Value(version, "product") + "-" + Value(version, "build") +
                           " for " + Value(version, "unique");
    }
    outcome->findings.push_back(
        Judge("VERSION", 'A', version,
              outcome->package + "; extract sizes " + Value(version, "sizes") + " KB",
              "the package's VERSION cannot be read"));
    // The three checks below read the same VERSION and would only repeat this failure.
    if (version.status != 0) {
        return std::string();
    }
    const Inside model = RunInside(appliance, CheckModel);
    // CheckModel prints nothing unless both records were read. The package's own was read just
    // above, so an empty "package" points to the appliance's record.
    outcome->findings.push_back(Judge("model", 'A', model, "for " + Value(model, "package"),
                                      Value(model, "package").empty()
                                          ? "the appliance's version record cannot be read"
                                          : "the package is for " + Value(model, "package") +
                                                ", the appliance is " + Value(model, "system")));
    const Inside path = RunInside(appliance, CheckUpgradePath);
    outcome->findings.push_back(
        Judge("upgrade path", 'A', path,
              "build " + Value(path, "system") + " -> " + Value(path, "package"),
              "refused from build " + Value(path, "system") + " to " + Value(path, "package")));
    const Inside system = RunInside(appliance, CheckSystemPartition);
    outcome->findings.push_back(
        Judge("system partition", 'A', system,
              "room for " + Value(system, "need") + " KB (image and reserve)",
              "no room for " + Value(system, "need") + " KB (image and reserve)"));
    return Value(version, "sizes");
}

// The analysis as a whole decides stage A. What it refuses beyond the checks
// above is the data volume's room (old systems) or, during a network install,
// the system on the disk.
void CheckAnalysis(Appliance& appliance, CheckOutcome* outcome) {
    const Inside analysis = RunInside(appliance, RunAnalysis);
    // A refusal counts as explained when an earlier finding already carries its code. Otherwise
    // the updater's message is consulted for a full data volume. This is why the version checks
    // must have run before, and why the later checks must not have added their findings yet.
    bool explained = analysis.status == 0;
    for (const Finding& finding : outcome->findings) {
        explained = explained || finding.code == analysis.status;
    }
    outcome->findings.push_back(Judge("analysis", 'A', analysis,
                                      "the updater's analysis accepts the package",
                                      explained ? "the updater's analysis refuses the package"
                                      : analysis.message.rfind("Insufficient capacity", 0) == 0
                                          ? "not enough room on a data volume"
                                          : "refused by the updater's analysis"));
}

// What the staging step would do with hda1.tgz on this profile's volume.
std::string StagingPlan(Appliance& appliance, const std::string& sizes) {
    // With empty sizes all four stay 0, need is 0, and the test below falls through to the second
    // text.
    long long a = 0, b = 0, c = 0, d = 0;
    std::istringstream(sizes) >> a >> b >> c >> d;
    // The sizes 5120, 4096, 1536 and 512 add up to 11264 KB; with the reserve, 21504 KB must be
    // free for the image to be decompressed.
    const long long need = a + b + c + d;
    struct statvfs st {};
    if (statvfs(appliance.HostPath("/volume1").c_str(), &st) != 0) {
        return "";
    }
    const long long freeKb = static_cast<long long>(st.f_bsize * st.f_bavail / 1024);
    if (need > 0 && freeKb >= need + kVolumeReserveKb) {
        return "decompressed to KavoUpgrade.tar (" + std::to_string(need + kVolumeReserveKb) +
               " KB needed, " + std::to_string(freeKb) + " KB free on /volume1)";
    }
    return "moved as KavoUpgrade.tar.gz (" + std::to_string(need + kVolumeReserveKb) +
           " KB needed to decompress, " + std::to_string(freeKb) + " KB free on /volume1)";
}

void CheckSystemImage(Appliance& appliance, const std::string& packageHostDir,
                      const std::string& sizes, CheckOutcome* outcome) {
    const std::string image = packageHostDir + "/hda1.tgz";
    Finding finding{"hda1.tgz", true, 0, 'C', {}, {}};
    // A missing image gets kBadPackage and not an updater code, because the updater itself would
    // finish without complaint.
    if (access(image.c_str(), F_OK) != 0) {
        finding = {"hda1.tgz",
                   false,
                   kBadPackage,
                   'C',
                   "missing: the update would go through and stage no new system",
                   {}};
    } else {
        std::string output;
        // This runs on the host and reads the whole stream without writing it out.
        if (host::Run({"xz", "-t", "--", image}, &output) != 0) {
            // Trailing newlines are removed so that the detail ends on the same line in the
            // report.
            while (!output.empty() && output.back() == '\n') {
                output.pop_back();
            }
            // Unlike kBadPackage, 26 is treated by FirstFailure as the exit code the updater would
            // give.
            finding = {"hda1.tgz", false, 26, 'C', "not a complete xz stream: " + output, {}};
        } else {
            finding.detail = "a complete xz stream, " + StagingPlan(appliance, sizes);
        }
    }
    outcome->findings.push_back(std::move(finding));
}

// The images with what is wrong with their lines, as far as the list says.
std::vector<std::string> WithListProblems(const std::vector<std::string>& images,
                                          const ListCheck& list) {
    // Adds the first problem found for each image, in brackets. An image whose lines show no
    // problem keeps its bare name.
    std::vector<std::string> named;
    for (const std::string& image : images) {
        std::string text = image;
        for (const ListedFile& file : list.files) {
            // The flash stage finds an image's lines by its name, in any case.
            if (strcasecmp(file.name.c_str(), image.c_str()) == 0 && !file.problem.empty()) {
                text += " (" + file.problem + ")";
                break;
            }
        }
        named.push_back(text);
    }
    return named;
}

void CheckBootImages(Appliance& appliance, const std::string& packageHostDir,
                     CheckOutcome* outcome) {
    // With this file present the flash trial is skipped and the finding passes.
    if (access((packageHostDir + "/noflashupdate").c_str(), F_OK) == 0) {
        outcome->findings.push_back(
            {"boot images", true, 0, 'P', "not installed: the package has \"noflashupdate\"", {}});
        return;
    }
    const Inside boot = RunInside(appliance, TryBootImages);
    std::vector<std::string> bad;
    for (const std::string& line : Repeated(boot, "line")) {
        // The suffix is nine characters long, and the size test asks for a name in front of it:
        // "zImage mismatch" yields "zImage", "zImage ok" is passed over.
        if (line.size() > 9 && line.compare(line.size() - 9, 9, " mismatch") == 0) {
            bad.push_back(line.substr(0, line.size() - 9));
        }
    }
    const std::string images = Join(Repeated(boot, "image"), ", ");
    // Any status other than the two named ones gets the last text, including 0, where Judge
    // discards it.
    std::string failure = boot.status == UPDT_ERR_BOOT_TABLE ? "a required boot image is missing"
                          : boot.status == UPDT_ERR_INSTALL
                              ? "the images cannot be installed with their checksum lines"
                              : "the installed images do not match their checksum lines";
    // Named images replace the general text. Their problems come from outcome->list, so CheckList
    // must have filled it before.
    if (!bad.empty()) {
        failure = "does not match its line in the package's checksum.kavo: " +
                  Join(WithListProblems(bad, outcome->list), ", ") +
                  " (the updater verifies five times, then rolls back)";
    }
    outcome->findings.push_back(
        Judge("boot images", 'P', boot, images + " match the package's checksum.kavo", failure));
}

// Every file the checksum list names against the package's copy: the
// updater verifies only the boot images, so a stale line for VERSION or
// hda1.tgz would pass it.
void CheckListedFiles(CheckOutcome* outcome) {
    std::vector<std::string> bad;
    for (const ListedFile& file : outcome->list.files) {
        if (!file.problem.empty()) {
            bad.push_back(file.name + " (" + file.problem + ")");
        }
    }
    // A fault of the list as a whole counts as a failure even when each listed file matches.
    if (!outcome->list.problem.empty()) {
        bad.push_back(outcome->list.problem);
    }
    // Stage 0 marks a finding that belongs to no updater stage: CheckText then prints no exit
    // code, and CheckJson writes null for the stage.
    Finding finding{"checksum list", bad.empty(), bad.empty() ? 0 : kBadPackage, 0, {}, {}};
    finding.detail = bad.empty() ? "every listed file matches its line (" +
                                       std::to_string(outcome->list.files.size()) + " files)"
                                 : "does not match: " + Join(bad, "; ");
    outcome->findings.push_back(std::move(finding));
}

void CheckRecoverPatch(Appliance& appliance, const Profile& profile, CheckOutcome* outcome) {
    const Inside names = RunInside(appliance, CountRecoverPatchNames);
    Finding finding{"recover patch", true, 0, 'C', {}, {}};
    // The same result is judged by profile: a dual-head one fails with 61, any other passes with a
    // note that the patch is not made.
    if (names.status == 0) {
        finding.detail = Value(names, "names") + " names (at most 32)";
    } else if (profile.dualHead) {
        finding = {"recover patch",
                   false,
                   61,
                   'C',
                   "too many files for the recover patch (more than 32 names)",
                   names.syslog};
    } else {
        finding.detail = "not made: more than 32 names (only a dual-head model fails for it)";
    }
    outcome->findings.push_back(std::move(finding));
}

// ---- side effects ------------------------------------------------------------------

// Every file under a host directory with its size, time and mode.
std::map<std::string, std::string> TreeFacts(const std::string& root) {
    std::map<std::string, std::string> facts;
    std::error_code error;
    // Errors go to the error code and end the walk instead of throwing, so a root that does not
    // exist gives an empty map.
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        // lstat describes a symbolic link itself, not its target.
        if (lstat(it->path().c_str(), &st) == 0) {
            // Contents are not compared. The nanoseconds let a rewrite show even if size and
            // second stay the same.
            facts[it->path().string()] =
                std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
        }
    }
    return facts;
}

// Part name to path to facts. The part names appear word for word in the message about side
// effects.
struct Snapshot {
    std::map<std::string, std::map<std::string, std::string>> parts;
};

// Both snapshots have to be taken with the same profile, as its volumes decide which parts exist.
Snapshot Take(const Appliance& appliance, const Profile& profile, const std::string& packageDir) {
    Snapshot snapshot;
    snapshot.parts["the package directory"] = TreeFacts(packageDir);
    snapshot.parts["the first boot partition"] = appliance.BootPartitionFiles(1);
    snapshot.parts["the second boot partition"] = appliance.BootPartitionFiles(2);
    snapshot.parts["the system partition"] = appliance.SystemPartitionFiles();
    for (const VolumeConfig& volume : profile.volumes) {
        snapshot.parts[volume.mountPoint] = TreeFacts(appliance.HostPath(volume.mountPoint));
    }
    return snapshot;
}

std::vector<std::string> Changes(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> changes;
    for (const auto& [part, facts] : before.parts) {
        // at() throws for a part missing from the second snapshot, so the two need equal keys. A
        // changed part is named once, however many of its files differ.
        if (after.parts.at(part) != facts) {
            changes.push_back(part);
        }
    }
    return changes;
}

// The updater's code of the first failing finding; kBadPackage when only
// findings about the package alone fail.
int FirstFailure(const std::vector<Finding>& findings) {
    int status = 0;
    for (const Finding& finding : findings) {
        // An updater code wins over kBadPackage wherever it stands: codes 65 then 26 give 26,
        // while 65 followed by passes stays 65.
        if (!finding.ok && finding.code != kBadPackage) {
            return finding.code;
        }
        status = finding.ok ? status : kBadPackage;
    }
    return status;
}

}  // namespace

bool CheckInstalledPackage(Appliance& appliance, const Profile& profile,
                           const std::string& packageHostDir, CheckOutcome* outcome,
                           std::string* why) {
    // Taken before the first check, so that whatever any of them alters shows up in the
    // comparison.
    const Snapshot before = Take(appliance, profile, packageHostDir);
    // Has to precede CheckBootImages and CheckListedFiles, which both read the list.
    outcome->list = CheckList(packageHostDir);
    // An empty result means VERSION is unreadable; it is handed on to CheckSystemImage, which
    // copes with it.
    const std::string sizes = CheckVersionRecords(appliance, outcome);
    CheckAnalysis(appliance, outcome);
    CheckBootImages(appliance, packageHostDir, outcome);
    CheckRecoverPatch(appliance, profile, outcome);
    CheckSystemImage(appliance, packageHostDir, sizes, outcome);
    CheckListedFiles(outcome);
    // The second snapshot follows the last check. Leftover mounts are asked for separately, since
    // the trees compared here need not show them.
    outcome->sideEffects = Changes(before, Take(appliance, profile, packageHostDir));
    for (const std::string& mount : appliance.ForeignMounts()) {
        outcome->sideEffects.push_back("a mount left at " + mount);
    }
    // The analysis decides stage A as the updater does; later stages follow.
    outcome->exitStatus = FirstFailure(outcome->findings);
    // If an earlier finding failed with another code than the analysis, the analysis wins, because
    // it stops where the updater would stop. When it passes, the result of FirstFailure stands.
    for (const Finding& finding : outcome->findings) {
        if (finding.check == "analysis" && !finding.ok) {
            outcome->exitStatus = finding.code;
        }
    }
    // A check that left traces is a failure of the simulation and not a verdict on the package, so
    // it returns false although the outcome is complete.
    if (!outcome->sideEffects.empty()) {
        *why = "the check changed " + Join(outcome->sideEffects, ", ");
        return false;
    }
    return true;
}

std::string CheckText(const CheckOutcome& outcome, const Profile& profile,
                      const std::string& packageDir) {
    std::string text = "Package " + packageDir +
                       (outcome.package.empty() ? "" : ": " + outcome.package) + "\nProfile " +
                       profile.name + ": " + Summary(profile) + "\n";
    for (const Finding& finding : outcome.findings) {
        char head[96];
        // The name is padded to 18 characters so that the details line up; "system partition" with
        // 16 fits.
        if (finding.ok) {
            std::snprintf(head, sizeof head, "  ok    %-18s ", finding.check.c_str());
        } else if (finding.stage != 0) {
            std::snprintf(head, sizeof head, "  FAIL  %-18s exit %d (%c): ", finding.check.c_str(),
                          finding.code, finding.stage);
        } else {
            std::snprintf(head, sizeof head, "  FAIL  %-18s ", finding.check.c_str());
        }
        text += head + finding.detail + "\n";
        // The updater's last words about it; --json has them all.
        const size_t shown = std::min<size_t>(finding.syslog.size(), 3);
        // Shows the last three entries at most: with five, i runs from 2 to 4. The min keeps the
        // subtraction from going below zero when there are fewer.
        for (size_t i = finding.syslog.size() - shown; i < finding.syslog.size(); ++i) {
            text += "          syslog: " + finding.syslog[i] + "\n";
        }
    }
    // kBadPackage is singled out because the updater never returns it: it means that only checks
    // outside the updater failed.
    text += outcome.exitStatus == 0
                ? "Verdict: the updater's analysis and flash stage would go through (exit 0)\n"
            : outcome.exitStatus == kBadPackage
                ? "Verdict: the updater would go through, but the package is not as listed (exit " +
                      std::to_string(kBadPackage) + ")\n"
                : "Verdict: the updater would exit " + std::to_string(outcome.exitStatus) + "\n";
    // Printed without looking at sideEffects, so this text is meant for an outcome for which
    // CheckInstalledPackage returned true.
    text += "Nothing was changed: the package, the partitions and the volumes are as they were.\n";
    return text;
}

std::string CheckJson(const CheckOutcome& outcome, const Profile& profile,
                      const std::string& packageDir) {
    using namespace json;
    json_object* root = json_object_new_object();
    Put(root, "schema", Text("kavosim-check/2"));
    Put(root, "kavosim", Text(KAVO_VERSION));
    Put(root, "package", Text(packageDir));
    Put(root, "package_version", Text(outcome.package));
    Put(root, "profile", Text(profile.name));
    Put(root, "profile_source", Text(profile.source));
    Put(root, "profile_summary", Text(Summary(profile)));
    Put(root, "findings", ArrayOf(outcome.findings, [](const Finding& finding) {
            json_object* entry = json_object_new_object();
            Put(entry, "check", Text(finding.check));
            Put(entry, "ok", Bool(finding.ok));
            Put(entry, "exit_code", Int(finding.code));
            // json-c writes a null pointer as JSON null, so the key is present even for a finding
            // without a stage. "problem" below works the same way.
            Put(entry, "stage", finding.stage != 0 ? Text(std::string(1, finding.stage)) : nullptr);
            Put(entry, "detail", Text(finding.detail));
            // Carries the whole syslog of a failed finding, where the text report stops at three
            // lines.
            Put(entry, "syslog", Strings(finding.syslog));
            return entry;
        }));
    Put(root, "files", ArrayOf(outcome.list.files, [](const ListedFile& file) {
            json_object* entry = json_object_new_object();
            Put(entry, "file", Text(file.name));
            Put(entry, "line", Int(file.line));
            Put(entry, "ok", Bool(file.problem.empty()));
            Put(entry, "problem", file.problem.empty() ? nullptr : Text(file.problem));
            return entry;
        }));
    // Listed here even though the text report leaves them out, so a reader of the JSON can see a
    // check that changed something.
    Put(root, "side_effects", Strings(outcome.sideEffects));
    Put(root, "exit_status", Int(outcome.exitStatus));
    return Print(root);
}

}  // namespace sim
