// The recover patch (System Migration): a copy of the update on the disk's
// system partition, which a recovery can install from.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "updater_durable.h"
#include "updater_execute.h"
#include "updater_shell.h"
#include "updater_space.h"
#include "updater_stage.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr std::string_view kExcludedNames[] = {"hda1.tgz",      "indexdb.txz", "kavohdpack_img.txz",
                                               "checksum.kavo", "Kavotek.sig", "RedBoot.msys"};
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr const char* kCollectedList = "/tmp/checksum.kavo.recover";

using NameSlots = char[UPDT_PATH_INFO_SLOTS][UPDT_PATH_INFO_SLOT_SIZE];

bool IsRegularOrDirectory(DIR* dir, const dirent& entry, bool* directory) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    *directory = type == DT_DIR;
    return type == DT_REG || type == DT_DIR;
}

bool BelongsInPatch(DIR* dir, const dirent& entry) {
    bool directory = false;
    if (!IsRegularOrDirectory(dir, entry, &directory)) {
        return false;
    }
    const std::string_view name = entry.d_name;
    if (directory) {
        return name == kSasTool;
    }
    for (const std::string_view excluded : kExcludedNames) {
        if (name == excluded) {
            return false;
        }
    }
    return true;
}

constexpr const char* kPatchDir = "/tmpRoot/.kavo";
// The patch in place, the one being built beside it, the old one while they
// are swapped, and one being removed.
const std::string kPatch = std::string(kPatchDir) + "/patch";
const std::string kNewPatch = kPatch + ".new";
const std::string kOldPatch = kPatch + ".old";
const std::string kGonePatch = kPatch + ".gone";

// Only a warning: the copy goes on whatever the estimate says.
void EstimateRoom(const NameSlots& names, int count) {
    struct statfs fs {};
    if (statfs(kRootMountPoint, &fs) != 0) {
        KAVO_LOG("failed to statfs %s", kRootMountPoint);
        KAVO_LOG("not enough space for backup kavo image.");
        return;
    }
    int64_t room = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            KAVO_LOG("can't stat file %s", names[i]);
            return;
        }
        room -= 512 * static_cast<int64_t>(st.st_blocks);
    }
    if (room < 0) {
        KAVO_LOG("not enough space.");
    }
}

bool MakeEmptyTarget(const std::string& target) {
    const std::string quoted = kavo::ShellQuote(target);
    if (const int status = kavo::ShellExitStatus("/bin/rm -rf -- " + quoted); status != 0) {
        KAVO_LOG("fail to clear kavo boot folder (%s). WEXITSTATUS()=%d", target.c_str(), status);
        return false;
    }
    errno = 0;
    const int status = kavo::ShellExitStatus("/bin/mkdir -p -m 0755 -- " + quoted);
    if (status != 0 && errno != EEXIST) {
        KAVO_LOG("fail to create kavo boot folder (%s). WEXITSTATUS()=%d", target.c_str(), status);
        KAVO_LOG("fail to make kavo boot folder (%s).", target.c_str());
        return false;
    }
    return true;
}

// Copies each name with its checksum lines, then the collected lines as the
// patch's list, and puts it all on disk: the patch is swapped in whole.
bool CopyNames(const NameSlots& names, int count, const std::string& target) {
    UPDTChecksumCollector collector(kCollectedList);
    collector.Restart();
    for (int i = 0; i < count; ++i) {
        // "--": a name is a file, never an option of cp or grep.
        if (KLIBCProcExecl("/bin/cp", KLIBC_FORK_FLAGS_COPY, "-rf", "--", names[i], target.c_str(),
                           static_cast<char*>(nullptr)) != 0) {
            KAVO_LOG("fail to backup image files. file(%s), to path(%s)", names[i], target.c_str());
            return false;
        }
        if (const int status = collector.Collect(names[i]); status != 0) {
            KAVO_LOG("failed to get checksum, file(%s), Error[%d]", names[i], status);
            return false;
        }
    }
    const std::string list = target + "/checksum.kavo";
    if (KLIBCProcExecl("/bin/cp", KLIBC_FORK_FLAGS_COPY, "-af", kCollectedList, list.c_str(),
                       static_cast<char*>(nullptr)) != 0 ||
        !kavo::SyncFileSystemOf(target)) {
        KAVO_LOG("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Whatever an interrupted run left: the old patch back in place (a swap cut
// short), the new one and the remains of a removal taken away. True when the
// patch in place is the old one, whole, and nothing else is left.
bool PutBackOldPatch() {
    if (!kavo::RemoveTree(kGonePatch)) {
        return false;
    }
    if (kavo::Exists(kOldPatch)) {
        KAVO_LOG("putting back the recover patch %s", kOldPatch.c_str());
        if (!kavo::DiscardTree(kPatch, kGonePatch) || !kavo::RenameDurably(kOldPatch, kPatch)) {
            return false;
        }
    }
    return kavo::RemoveTree(kNewPatch);
}

// The new patch in place of the old one, each rename on disk before the
// next; the old one stays beside it until the update stays.
bool SwapInNewPatch() {
    if (kavo::Exists(kPatch) && !kavo::MoveDurably(kPatch, kOldPatch)) {
        return false;
    }
    return kavo::MoveDurably(kNewPatch, kPatch);
}

bool MountSystemPartition(UPDTRootMount& root) {
    if (!root.Mount()) {
        KAVO_LOG("fail to mount root partition at %s", kRootMountPoint);
        return false;
    }
    return true;
}

bool CopyToSystemPartition(const NameSlots& names, int count) {
    UPDTRootMount root;
    if (!MountSystemPartition(root)) {
        return false;
    }
    EstimateRoom(names, count);
    if (!PutBackOldPatch() || !MakeEmptyTarget(kNewPatch)) {
        return false;
    }
    if (!CopyNames(names, count, kNewPatch)) {
        KAVO_LOG("fail to back up image to %s", kPatch.c_str());
        return false;
    }
    if (root.Unmount() != 0) {
        return false;
    }
    KAVO_LOG("successfully backup image for System Migration in path (%s).", kPatch.c_str());
    return true;
}

}  // namespace

int UPDTPathInfoGet(const char* dir, char (*names)[UPDT_PATH_INFO_SLOT_SIZE], size_t capacity,
                    int* count) {
    if (dir == nullptr || names == nullptr || count == nullptr || capacity == 0) {
        KAVO_LOG("parameter cannot be NULL");
        return -1;
    }
    const kavo::UniqueDir stream(opendir(dir));
    if (!stream) {
        KAVO_LOG("failed to open %s directory", dir);
        return -5;
    }
    const size_t slots = capacity / UPDT_PATH_INFO_SLOT_SIZE;
    size_t found = 0;
    while (const dirent* entry = readdir(stream.get())) {
        if (!BelongsInPatch(stream.get(), *entry)) {
            continue;
        }
        if (found == slots) {
            KAVO_LOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        kavo::CopyBounded(names[found++], entry->d_name);
    }
    *count = static_cast<int>(found);
    return 0;
}

UPDTRecoverPatch::~UPDTRecoverPatch() {
    if (!armed_) {
        return;
    }
    if (!MountSystemPartition(root_) || !PutBackOldPatch()) {
        KAVO_LOG("fail to roll back the recover patch %s", kPatch.c_str());
    }
}

int UPDTRecoverPatch::Stage() {
    NameSlots names{};
    int count = 0;
    if (UPDTPathInfoGet(".", names, sizeof names, &count) != 0) {
        KAVO_LOG("fail to get system patch file names");
        return -1;
    }
    // A copy that failed is made once more, from the start: an error of a
    // moment should not leave the appliance without its recover patch.
    if (!CopyToSystemPartition(names, count)) {
        KAVO_LOG("making the recover patch again");
        if (!CopyToSystemPartition(names, count)) {
            return -1;
        }
    }
    staged_ = true;
    return 0;
}

int UPDTRecoverPatch::Seal() {
    if (!staged_) {
        return 0;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (MountSystemPartition(root_) && SwapInNewPatch()) {
            sealed_ = true;
            return 0;
        }
        KAVO_LOG("fail to put the recover patch in place at %s", kPatch.c_str());
    }
    return -1;
}

void UPDTRecoverPatch::Finish() {
    if (!sealed_) {
        return;  // the owner settles what is there when it ends
    }
    armed_ = false;
    if (!kavo::DiscardTree(kOldPatch, kGonePatch)) {
        KAVO_LOG("fail to remove the old recover patch %s", kOldPatch.c_str());
    }
    if (root_.Unmount() != 0) {
        KAVO_LOG("fail to umount %s", kRootMountPoint);
    }
}
