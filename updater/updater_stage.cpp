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

namespace {

constexpr const char* kSystemImage = "hda1.tgz";
constexpr const char* kDecompressedImage = "KavoUpgrade.tar";
constexpr const char* kMovedImage = "KavoUpgrade.tar.gz";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kDecompressor = "/usr/bin/xz";
constexpr const char* kListName = "checksum.kavo";
constexpr const char* kListTemp = "checksum.kavo.tmp";
constexpr int64_t kVolumeReserveKb = 10240;
constexpr double kProgressScale = 0.7;
constexpr int kPollMilliseconds = 1000;

std::string InUpdateDir(const char* name) {
    return std::string(g_UpdtState.szUpdateDir) + "/" + name;
}

std::string OnVolume(const char* name) {
    return std::string(g_UpdtState.szVolumePath) + "/" + name;
}

// Every move of the staging, and of its undoing, as its command line.
std::string MoveCommand(const std::string& from, const std::string& to) {
    return "/bin/mv -f -- " + kavo::ShellQuote(from) + " " + kavo::ShellQuote(to);
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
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
    if (!ReportListResult(KAVOCksumListWriteOne(base.c_str(), kListTemp), produced, list)) {
        return false;
    }
    if (!kavo::RenameDurably(kListTemp, kListName)) {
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

// True when the volume's list is the one-entry list of name.
bool ListedOnVolume(const char* name) {
    const kavo::UniqueFile list(std::fopen(OnVolume(kListName).c_str(), "re"));
    char line[512];
    if (!list || std::fgets(line, sizeof line, list.get()) == nullptr) {
        return false;
    }
    const std::string_view text = line;
    const std::string field = std::string(" ") + name + " ";
    return text.find(field) != std::string_view::npos;
}

bool MoveBack(const std::string& staged, const std::string& source) {
    const std::string command = MoveCommand(staged, source);
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("%s fail.", command.c_str());
        return false;
    }
    return true;
}

void RemoveTree(const std::string& path) {
    if (KLIBCProcExec("/bin/rm", "-rf", "--", path.c_str()) != 0) {
        KAVO_LOG("remove %s fail [%m]", path.c_str());
    }
}

void RemoveFile(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        KAVO_LOG("unlink %s fail [%m]", path.c_str());
    }
}

// The volume gets the update's copy of the tool in place of its own. True
// when it was placed.
bool PlaceSasTool(const char* how) {
    const std::string source = InUpdateDir(kSasTool);
    if (access(source.c_str(), X_OK) != 0) {
        return false;
    }
    const std::string target = OnVolume(kSasTool);
    if (Exists(target)) {
        RemoveTree(target);
    }
    const std::string command =
        std::string(how) + " -- " + kavo::ShellQuote(source) + " " + kavo::ShellQuote(target);
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("%s fail.", command.c_str());
        return false;
    }
    return true;
}

}  // namespace

UPDTPayloadStaging::~UPDTPayloadStaging() {
    for (auto undo = done_.rbegin(); undo != done_.rend(); ++undo) {
        struct stat st {};
        if (lstat(undo->staged.c_str(), &st) != 0) {
            continue;
        }
        if (!undo->source.empty()) {
            MoveBack(undo->staged, undo->source);
        } else if (S_ISDIR(st.st_mode)) {
            RemoveTree(undo->staged);
        } else {
            RemoveFile(undo->staged);
        }
    }
}

bool UPDTPayloadStaging::StageImage(bool decompress, const UPDT_PATCH_VERSION& patch) {
    if (!decompress) {
        decompress = RoomToDecompress(patch);
    }
    const std::string produced = OnVolume(decompress ? kDecompressedImage : kMovedImage);
    if (decompress) {
        Produced(produced);  // a partial file is removed too
        if (!Decompress(produced, patch.extractSize)) {
            return false;
        }
    } else {
        if (!Move(produced)) {
            return false;
        }
        Moved(produced, InUpdateDir(kSystemImage));
    }
    if (!WriteStagedChecksum(produced)) {
        KAVO_LOG("Failed to write checksum of %s under %s", produced.c_str(),
                 g_UpdtState.szVolumePath);
        return false;
    }
    return true;
}

int UPDTPayloadStaging::StageSystemImage(bool decompress, const UPDT_PATCH_VERSION& patch) {
    bool staged = true;
    if (Exists(InUpdateDir(kSystemImage))) {
        staged = StageImage(decompress, patch);
    } else if (const std::string moved = OnVolume(kMovedImage); Exists(moved)) {
        // An interrupted run of this update moved the image: it is this run's
        // now, and its list is completed when the run was cut off before it.
        Moved(moved, InUpdateDir(kSystemImage));
        if (!ListedOnVolume(kMovedImage)) {
            KAVO_LOG("completing the checksum list of %s", moved.c_str());
            staged = WriteStagedChecksum(moved);
        }
    }
    if (!staged) {
        KAVO_LOG("Fail to move/extract hda1 and packages!!");
        return -1;
    }
    UPDTProgressSet('C', 70);
    return 0;
}

// An archive the update directory no longer has but the volume has was moved
// by an interrupted run of this update: it is this run's now.
void UPDTPayloadStaging::MoveIfPresent(const char* source, const char* target) {
    const std::string from = InUpdateDir(source);
    const std::string to = OnVolume(target);
    if (!Exists(from)) {
        if (Exists(to)) {
            Moved(to, from);
        }
        return;
    }
    const std::string command = MoveCommand(from, to);
    if (UPDTExecute(command.c_str()) != 0) {
        KAVO_LOG("mv %s to %s/%s fail.", source, g_UpdtState.szVolumePath, target);
        return;
    }
    Moved(to, from);
}

void UPDTPayloadStaging::MovePackages() {
    MoveIfPresent("packages", "KavoUpgradePackages");
    MoveIfPresent("indexdb.txz", "KavoUpgradeIndexdb.txz");
    MoveIfPresent("kavohdpack_img.txz", "KavoUpgradeKavohdpackImg.txz");
    if (PlaceSasTool("/bin/mv -f")) {
        Moved(OnVolume(kSasTool), InUpdateDir(kSasTool));
    }
}

int UPDTPayloadStaging::MakeDurable() {
    if (!kavo::SyncFileSystemOf(g_UpdtState.szVolumePath)) {
        KAVO_LOG("failed to sync %s [%m]", g_UpdtState.szVolumePath);
        return -1;
    }
    return 0;
}

void UPDTCopySasTool() {
    PlaceSasTool("/bin/cp -rf");
}
