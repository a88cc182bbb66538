// The system image and the package archives staged on the data volume for the
// next boot.
#include "updater_stage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kavo_cksum.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_durable.h"
#include "updater_execute.h"
#include "updater_report.h"
#include "updater_shell.h"
#include "updater_state.h"
#include "util/unique.h"

// Every name the staging puts on the volume, with the name in the update
// directory it is moved from ("" for the image decompressed here).
struct UPDTStagedName {
    const char* target;
    const char* source;
};

namespace {

constexpr const char* kSystemImage = "hda1.tgz";
constexpr const char* kDecompressedImage = "KavoUpgrade.tar";
constexpr const char* kMovedImage = "KavoUpgrade.tar.gz";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kDecompressor = "/usr/bin/xz";
constexpr const char* kListName = "checksum.kavo";
constexpr int64_t kVolumeReserveKb = 10240;
constexpr double kProgressScale = 0.7;
constexpr int kPollMilliseconds = 1000;

std::string InUpdateDir(const char* name) {
    return std::string(g_UpdtState.szUpdateDir) + "/" + name;
}

std::string OnVolume(const char* name) {
    return std::string(g_UpdtState.szVolumePath) + "/" + name;
}

// Every move of the staging, and of its undoing, as its command line: to a
// name that is free, never into a directory that happens to be there.
std::string MoveCommand(const std::string& from, const std::string& to) {
    return "/bin/mv -f -T -- " + kavo::ShellQuote(from) + " " + kavo::ShellQuote(to);
}

// Decompressing needs room for the image and the archives it unpacks to.
bool RoomToDecompress(const UPDT_PATCH_VERSION& patch) {
    const int64_t needKb = patch.extractSize + patch.packageExtractSize + patch.indexdbExtractSize +
                           patch.kavohdpackExtractSize;
    if (needKb <= 0) {
        KAVO_LOG("Bad parameters %lld", static_cast<long long>(needKb));
        return false;
    }
    struct statfs fs {};
    if (statfs(g_UpdtState.szVolumePath, &fs) != 0) {
        KAVO_LOG("Failed to statfs %s [%m]", g_UpdtState.szVolumePath);
        return false;
    }
    const uint64_t freeKb = static_cast<uint64_t>(fs.f_bsize) * fs.f_bavail / 1024;
    const uint64_t wantedKb = static_cast<uint64_t>(needKb + kVolumeReserveKb);
    if (freeKb < wantedKb) {
        KAVO_LOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(wantedKb),
                 static_cast<unsigned long long>(freeKb));
        return false;
    }
    return true;
}

// Progress C:0..70 from how much of the image has been written.
void ReportDecompressed(const std::string& target, int64_t extractKb) {
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            KAVO_LOG("failed to stat %s, err=%m", target.c_str());
        }
        st.st_size = 0;
    }
    if (extractKb <= 0) {
        return;  // no size to measure against
    }
    const int64_t percent = (static_cast<int64_t>(st.st_size) / 1024) * 100 / extractKb;
    // A record whose extract size is far below the image's (possible with -x)
    // gives any percentage: the stage's range is 0 to 70 all the same.
    const double scaled =
        std::clamp(kProgressScale * static_cast<double>(percent), 0.0, kProgressScale * 100);
    UPDTProgressSet('C', static_cast<int>(scaled));
}

// Waits at most a poll interval for the child to end. pidfd is -1 where the
// kernel has none: then the interval is slept through.
void AwaitChild(int pidfd) {
    if (pidfd < 0) {
        sleep(kPollMilliseconds / 1000);
        return;
    }
    pollfd ready{pidfd, POLLIN, 0};
    poll(&ready, 1, kPollMilliseconds);
}

// True when the child ended with status 0; reports progress while it runs.
bool WatchDecompression(pid_t child, const std::string& target, int64_t extractKb) {
    const kavo::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    for (;;) {
        AwaitChild(pidfd.get());
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return KLIBCProcExitStatus(status) == 0;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        ReportDecompressed(target, extractKb);
    }
}

// xz runs without a shell and dies with the updater: a killed run never
// leaves it writing the target while a new run writes the same file.
bool Decompress(const std::string& target, int64_t extractKb) {
    KAVO_LOG("Decompress hda1.tgz to KavoUpgrade.tar");
    // Built before the fork: the child only makes system calls.
    const std::string source = InUpdateDir(kSystemImage);
    const char* argv[] = {kDecompressor, "-cd", "--", source.c_str(), nullptr};
    const pid_t child = KLIBCProcFork(KLIBC_FORK_DEVNULL_IO | KLIBC_FORK_DIE_WITH_PARENT);
    if (child < 0) {
        KAVO_LOG_SLOT("KLIBCProcFork fail");
        return false;
    }
    if (child == 0) {
        const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(1);
        }
        execv(kDecompressor, const_cast<char* const*>(argv));
        _exit(1);
    }
    if (!WatchDecompression(child, target, extractKb)) {
        KAVO_LOG("%s -cd -- %s > %s fail.", kDecompressor, source.c_str(), target.c_str());
        return false;
    }
    return true;
}

bool Move(const std::string& target) {
    KAVO_LOG("Move hda1.tgz to %s", kMovedImage);
    const std::string command = MoveCommand(InUpdateDir(kSystemImage), target);
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("UPDTExecute(%s) fail.", command.c_str());
        return false;
    }
    return true;
}

// The list writer's failures as the staging step words them.
bool ReportListResult(int result, const std::string& produced, const std::string& list) {
    switch (result) {
        case 0:
            return true;
        case KLIBC_ERR_SYSCALL:
            KAVO_LOG("cksum popen failed!");
            return false;
        case KLIBC_ERR_OPEN_FAILED:
            KAVO_LOG("Failed to open file %s", list.c_str());
            return false;
        case KLIBC_ERR_WRITE_FAILED:
            // A list cut short would fail the next boot's check: never staged.
            KAVO_LOG("writing unequal bytes to file");
            return false;
        default:
            KAVO_LOG("Failed to calculate checksum of %s", produced.c_str());
            return false;
    }
}

// The checksum tool names the file as given, so the list is written from the
// file's own directory; under a temporary name, renamed once on disk, so that
// the volume never holds a list cut short.
bool WriteListInDirectory(const std::string& produced) {
    const size_t slash = produced.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : produced.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? produced : produced.substr(slash + 1);
    if (chdir(dir.c_str()) != 0) {
        KAVO_LOG("Failed to chdir [%m]");
        return false;
    }
    if (KLIBCFileExist(base.c_str()) != 1) {
        KAVO_LOG("%s not exists!", produced.c_str());
        return false;
    }
    const std::string list = dir + kListName;
    int result = 0;
    const bool written = kavo::ReplaceFileDurably(kListName, [&](const std::string& temp) {
        result = KAVOCksumListWriteOne(base.c_str(), temp.c_str());
        return result == 0;
    });
    if (result != 0) {
        return ReportListResult(result, produced, list);
    }
    if (!written) {
        KAVO_LOG("Failed to open file %s", list.c_str());
        return false;
    }
    return true;
}

bool WriteStagedChecksum(const std::string& produced) {
    const kavo::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        KAVO_LOG("Failed to getcwd [%m]");
        return false;
    }
    bool written = WriteListInDirectory(produced);
    if (chdir(cwd.get()) != 0) {
        KAVO_LOG("Failed to chdir back to %s [%m]", cwd.get());
        written = false;
    } else if (written) {
        KAVO_LOG("checksum of %s is written", produced.c_str());
    }
    return written;
}

constexpr UPDTStagedName kDecompressedName{kDecompressedImage, ""};
constexpr UPDTStagedName kMovedImageName{kMovedImage, kSystemImage};
constexpr UPDTStagedName kArchiveNames[] = {
    {"KavoUpgradePackages", "packages"},
    {"KavoUpgradeIndexdb.txz", "indexdb.txz"},
    {"KavoUpgradeKavohdpackImg.txz", "kavohdpack_img.txz"},
};
constexpr UPDTStagedName kSasToolName{kSasTool, kSasTool};
constexpr UPDTStagedName kAllNames[] = {kDecompressedName, kMovedImageName,  kArchiveNames[0],
                                        kArchiveNames[1],  kArchiveNames[2], kSasToolName};

// What the volume held under the staged names while a staging is under way,
// and, for a name it did not hold, a marker that says so. Its existence means
// an uncommitted staging: everything under a name it accounts for belongs to
// that staging.
constexpr const char* kAsideDir = "KavoUpgrade.prev";
constexpr const char* kAbsentMarker = ".absent.";
constexpr const char* kRemovingSuffix = ".gone";

std::string Aside(const char* name) {
    return OnVolume(kAsideDir) + "/" + name;
}

std::string AbsentMarker(const char* name) {
    return OnVolume(kAsideDir) + "/" + kAbsentMarker + name;
}

bool MoveBack(const std::string& staged, const std::string& source) {
    const std::string command = MoveCommand(staged, source);
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("%s fail.", command.c_str());
        return false;
    }
    return true;
}

// A marker file, on disk with its name.
bool MarkAbsent(const char* name) {
    const std::string marker = AbsentMarker(name);
    return kavo::WriteWholeFile(marker, "") && kavo::SyncPath(marker) &&
           kavo::SyncPath(OnVolume(kAsideDir));
}

// The volume's own entry under name goes aside (or its absence is noted)
// before anything of the update takes the name.
bool SetAside(const UPDTStagedName& name) {
    const std::string target = OnVolume(name.target);
    if (kavo::Exists(Aside(name.target)) || kavo::Exists(AbsentMarker(name.target))) {
        return true;
    }
    if (!kavo::Exists(target)) {
        return MarkAbsent(name.target);
    }
    KAVO_LOG("moving %s aside to %s", target.c_str(), Aside(name.target).c_str());
    return kavo::RenameDurably(target, Aside(name.target));
}

// What the staging put under name goes (back to the update directory when it
// was moved from there), and the volume's own entry comes back.
bool PutBack(const UPDTStagedName& name) {
    const std::string target = OnVolume(name.target);
    const bool wasThere = kavo::Exists(Aside(name.target));
    if (!wasThere && !kavo::Exists(AbsentMarker(name.target))) {
        return true;  // the staging never took the name
    }
    bool done = true;
    if (kavo::Exists(target)) {
        const std::string source = InUpdateDir(name.source);
        done = *name.source != '\0' && !kavo::Exists(source) ? MoveBack(target, source)
                                                             : kavo::RemoveTree(target);
    }
    if (done && wasThere) {
        done = kavo::RenameDurably(Aside(name.target), target);
    }
    if (done) {
        unlink(AbsentMarker(name.target).c_str());
    } else {
        KAVO_LOG("fail to put back %s", target.c_str());
    }
    return done;
}

bool MakeAsideDir() {
    const std::string dir = OnVolume(kAsideDir);
    if (kavo::Exists(dir)) {
        return true;
    }
    return mkdir(dir.c_str(), 0700) == 0 && kavo::SyncPath(g_UpdtState.szVolumePath);
}

}  // namespace

UPDTPayloadStaging::~UPDTPayloadStaging() {
    const std::string aside = OnVolume(kAsideDir);
    if (state_ == State::kSealed && !kavo::MoveDurably(aside + kRemovingSuffix, aside)) {
        KAVO_LOG("fail to take the staged payload away from %s", g_UpdtState.szVolumePath);
        return;
    }
    if (state_ != State::kFinished) {
        RollBack();
    }
}

bool UPDTPayloadStaging::RollBack() {
    if (!kavo::Exists(OnVolume(kAsideDir))) {
        return true;
    }
    KAVO_LOG("taking the staged payload away from %s", g_UpdtState.szVolumePath);
    bool putBack = true;
    for (auto name = std::rbegin(kAllNames); name != std::rend(kAllNames); ++name) {
        putBack = PutBack(*name) && putBack;
    }
    if (!putBack || !kavo::RemoveTree(OnVolume(kAsideDir))) {
        KAVO_LOG("fail to take the staged payload away from %s", g_UpdtState.szVolumePath);
        return false;
    }
    return true;
}

// A staging that an interrupted run left is undone before this one begins.
bool UPDTPayloadStaging::Begin() {
    if (begun_) {
        return true;
    }
    begun_ = true;
    return RollBack() && kavo::RemoveTree(OnVolume(kAsideDir) + std::string(kRemovingSuffix)) &&
           MakeAsideDir();
}

bool UPDTPayloadStaging::Take(const UPDTStagedName& name) {
    if (!Begin() || !SetAside(name)) {
        KAVO_LOG("fail to make room for %s on %s", name.target, g_UpdtState.szVolumePath);
        return false;
    }
    return true;
}

bool UPDTPayloadStaging::StageImage(bool decompress, const UPDT_PATCH_VERSION& patch) {
    if (!decompress) {
        decompress = RoomToDecompress(patch);
    }
    const std::string produced = OnVolume(decompress ? kDecompressedImage : kMovedImage);
    const bool staged = decompress ? Decompress(produced, patch.extractSize) : Move(produced);
    if (!staged) {
        return false;
    }
    if (!WriteStagedChecksum(produced)) {
        KAVO_LOG("Failed to write checksum of %s under %s", produced.c_str(),
                 g_UpdtState.szVolumePath);
        return false;
    }
    return true;
}

int UPDTPayloadStaging::StageSystemImage(bool decompress, const UPDT_PATCH_VERSION& patch) {
    // The image takes both of its names: whatever the volume holds under
    // either goes aside, an earlier update's payload included, so that the
    // next boot finds only this one.
    bool staged = Begin();
    if (staged && kavo::Exists(InUpdateDir(kSystemImage))) {
        staged = Take(kDecompressedName) && Take(kMovedImageName) && StageImage(decompress, patch);
    }
    if (!staged) {
        KAVO_LOG("Fail to move/extract hda1 and packages!!");
        return -1;
    }
    UPDTProgressSet('C', 70);
    return 0;
}

// What the update directory no longer holds was staged by an earlier run of
// this update, or never carried: what the volume holds under its name is
// left as it is.
bool UPDTPayloadStaging::MoveIfPresent(const UPDTStagedName& name) {
    const std::string from = InUpdateDir(name.source);
    if (!kavo::Exists(from)) {
        return true;
    }
    if (!Take(name)) {
        return false;
    }
    const std::string command = MoveCommand(from, OnVolume(name.target));
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("mv %s to %s/%s fail.", name.source, g_UpdtState.szVolumePath, name.target);
        return false;
    }
    return true;
}

// The volume gets the update's copy of the tool in place of its own.
bool UPDTPayloadStaging::PlaceSasTool(const char* how) {
    const std::string source = InUpdateDir(kSasTool);
    if (access(source.c_str(), X_OK) != 0) {
        return true;
    }
    if (!Take(kSasToolName)) {
        return false;
    }
    const std::string command = std::string(how) + " -- " + kavo::ShellQuote(source) + " " +
                                kavo::ShellQuote(OnVolume(kSasTool));
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("%s fail.", command.c_str());
        return false;
    }
    return true;
}

int UPDTPayloadStaging::MovePackages() {
    for (const UPDTStagedName& name : kArchiveNames) {
        if (!MoveIfPresent(name)) {
            return -1;
        }
    }
    return PlaceSasTool("/bin/mv -f -T") ? 0 : -1;
}

int UPDTPayloadStaging::CopySasTool() {
    return PlaceSasTool("/bin/cp -rf -T") ? 0 : -1;
}

int UPDTPayloadStaging::MakeDurable() {
    if (!kavo::SyncFileSystemOf(g_UpdtState.szVolumePath)) {
        KAVO_LOG("failed to sync %s [%m]", g_UpdtState.szVolumePath);
        return -1;
    }
    return 0;
}

bool UPDTPayloadStaging::Seal() {
    const std::string aside = OnVolume(kAsideDir);
    if (kavo::Exists(aside) && !kavo::MoveDurably(aside, aside + kRemovingSuffix)) {
        KAVO_LOG("fail to keep the staged payload on %s [%m]", g_UpdtState.szVolumePath);
        return false;
    }
    state_ = State::kSealed;
    return true;
}

void UPDTPayloadStaging::Finish() {
    state_ = State::kFinished;
    const std::string gone = OnVolume(kAsideDir) + std::string(kRemovingSuffix);
    if (!kavo::RemoveTree(gone)) {
        KAVO_LOG("remove %s fail [%m]", gone.c_str());
    }
}
