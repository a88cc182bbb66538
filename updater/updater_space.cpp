// Space and partition checks of the analysis step. Logged as "updater_util.c".
#include "updater_space.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "kavo_disk.h"
#include "kavo_fs.h"
#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_conf.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "klibc_proc.h"
#include "updater_report.h"
#include "updater_shell.h"
#include "updater_space_internal.h"
#include "updater_state.h"
#include "util/bounded.h"
#include "util/checked.h"
#include "util/owner_record.h"
#include "util/sz_list.h"
#include "util/unique.h"

namespace {

// Decides whether the update package fits this machine before the run goes on. CheckPackageSize
// reads the package's version and sizes, then compares them with the system partition, the running
// system and, for older builds, the data volumes; a network install also mounts the root partition
// and compares the system found there. Partition sizes come from the RAID device or from the first
// line sfdisk prints. The root mount keeps an owner flag and a record under /run, so that a run
// unmounts only what it mounted or took over from a dead run. Refusals travel back as updater
// error codes, two of them with a text in the message file.
constexpr int64_t kSystemPartitionReserveKb = 10240;
constexpr int64_t kResizableCapacityKb = 361431;
constexpr int64_t kLegacySectorsLarge = 530082;
constexpr int64_t kLegacySectorsSmall = 273042;
// An exclusive bound: a following partition that starts exactly here still counts as not
// resizable.
constexpr uint64_t kLowestStartAfterSwap = 1333331;
// Inclusive: build 7277 still gets the data volume check, build 7278 skips it.
constexpr int kLastBuildWithVolumeCheck = 7277;
constexpr const char* kSystemDisk = "/dev/sata1";
constexpr const char* kNoRoomMessage =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

int SystemPartitionNumber() {
    return KLIBCConfIsAliOvx() == 1 ? 5 : 1;
}
int PartitionAfterSwapNumber() {
    return KLIBCConfIsAliOvx() == 1 ? 7 : 3;
}

// A failed write is only logged, so the caller's error code stands with or without the message.
void WriteExtraMessage(const char* text) {
    if (KLIBCFileSetKeyValue(kMessagePath, "extramsg", text, "%s=\"%s\"\n") < 0) {
        KAVO_LOG_SLOT("Failed to KLIBCFileSetKeyValue");
    }
}

// Capacity of the RAID system device in KB, or -1 (logged).
int64_t RaidCapacityKb() {
    const char* device = "/dev/md0";
    const kavo::UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        KAVO_LOG("Failed to open [%s]", device);
        return -1;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        KAVO_LOG("Failed to ioctl get size [BLKGETSIZE64]");
        return -1;
    }
    // The cast cannot overflow: a 64-bit byte count divided by 1024 stays below 2^54.
    return static_cast<int64_t>(bytes / 1024);
}

// Capacity of the single disk's system partition in KB, or -1 (logged).
int64_t DiskCapacityKb() {
    uint64_t start = 0;
    uint64_t typeId = 0;
    const int64_t sectors =
        DiskPartitionInfoGet(SystemPartitionNumber(), kSystemDisk, &start, &typeId);
    if (sectors < 0) {
        KAVO_LOG("RCPartitionConfigs(/dev/sata1p1) failed");
        return -1;
    }
    // Sectors are 512 bytes, so half their number is the size in KB: 530082 sectors give 265041
    // KB. If the partition can be resized, the larger fixed capacity is reported instead of its
    // present size.
    return UPDTSysPartitionResizable(sectors) == 1 ? kResizableCapacityKb : sectors / 2;
}

// Stays silent when no internal volume was visited, an empty walk included.
void LogVolumeCount(const VolumeWalk& walk) {
    if (walk.paths != walk.external) {
        KAVO_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize",
                 walk.paths, walk.external);
    }
}

void LogVolumeResult(int err) {
    KAVO_LOG("%s, err=%d", "CheckPackageSize", err);
}

// Old systems stage the payload on a data volume: one must have room for it.
int CheckDataVolumeRoom(const UPDT_PATCH_VERSION& patch) {
    kavo::UniqueSzList list(1024);
    if (!list) {
        LogVolumeResult(-1);
        return UPDT_ERR_NO_SPACE;
    }
    // The staged payload is the package archives: twice their extracted size.
    const int64_t needKb = kavo::CheckedMul(patch.packageExtractSize, 2).value_or(INT64_MAX);
    const FS_PATH_FILTER filter{"/volume", FS_PATH_MODE_RW};
    if (FSPathEnum(&filter, list.address()) != 0) {
        KAVO_LOG("Failed to enumerate file system path, errno=%d \n", KLIBCErrGet());
        LogVolumeResult(-1);
        return UPDT_ERR_NO_SPACE;
    }
    const VolumeWalk walk = WalkVolumes(list.get(), needKb);
    // Passes when a volume has room, and also when the walk met no internal volume at all, as with
    // an empty list (0 == 0). Only a machine that has internal volumes, none of them with enough
    // room, is refused.
    if (walk.found || walk.paths == walk.external) {
        if (walk.found) {
            LogVolumeCount(walk);
        }
        LogVolumeResult(0);
        return 0;
    }
    LogVolumeCount(walk);
    char message[256];
    // The integer division drops the fraction and the added 1 makes up for it: 600000 KB gives 585
    // + 1 and reads "586.00 MB".
    kavo::FormatBounded(message,
                        "Insufficient capacity for update. Please make sure the volume has at "
                        "least %.2f MB available.",
                        static_cast<double>(needKb / 1024 + 1));
    WriteExtraMessage(message);
    LogVolumeResult(-1);
    return UPDT_ERR_NO_SPACE;
}

// The package against the running system: room, gate, model, volume room.
int CheckAgainstRunningSystem(int networkInstall, const UPDT_PATCH_VERSION& patch) {
    // A capacity that cannot be read also comes back as 0, so it ends in the same message and code
    // as a full partition.
    if (UPDTSysPartitionSpaceCheck(patch.extractSize) == 0) {
        WriteExtraMessage(kNoRoomMessage);
        return UPDT_ERR_NO_SPACE;
    }
    UPDT_SYS_VERSION system{};
    int error = 0;
    // The version check runs only once the running system's version was read; whichever call fails
    // leaves its code in error.
    if (UPDTSysVersionGet("/", &system, &error) != 0 ||
        UPDTVersionCheck(&system, &patch, networkInstall, 0, &error) != 0) {
        return error;
    }
    if (UPDTUniqueMatch(&system, &patch) != 1) {
        return UPDT_ERR_UNIQUE;
    }
    return system.build <= kLastBuildWithVolumeCheck ? CheckDataVolumeRoom(patch) : 0;
}

// During a network install the disk may already hold a system: the package
// must not be older than it.
int CheckSystemOnDisk(UPDTRootMount& root, const UPDT_PATCH_VERSION& patch) {
    if (!root.Mount()) {
        KAVO_LOG("fail to mount root partition at %s", kRootMountPoint);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDT_SYS_VERSION disk{};
    int error = 0;
    if (UPDTSysVersionGet(kRootMountPoint, &disk, &error) != 0) {
        return 0;  // no system on the disk yet
    }
    return UPDTVersionCheck(&disk, &patch, 1, 1, &error) == 0 ? 0 : error;
}

}  // namespace

// Stops at the first volume with room, so the counts cover only the paths visited up to then.
// Paths that do not parse as a plain volume count as external and are never measured.
VolumeWalk WalkVolumes(const KSzList* list, int64_t needKb) {
    VolumeWalk walk;
    for (int i = 0; i < list->count && !walk.found; ++i) {
        const char* path = KLIBCSzListGet(list, i);
        ++walk.paths;
        VOL_PATH_NUM parsed{};
        if (VolumePathParse(path, &parsed) != 1 ||
            static_cast<uint32_t>(parsed.type) != VOL_PATH_TYPE_VOLUME) {
            ++walk.external;
            continue;
        }
        // The shift turns bytes into KB. The comparison is strict: a volume with exactly needKb
        // free does not qualify, and a need capped at INT64_MAX can never be met.
        walk.found = static_cast<int64_t>(FSGetFsAvailSize(path) >> 10) > needKb;
    }
    return walk;
}

namespace kavo::detail {

// sfdisk's first line: device, start, end, sectors, type id; the id must be
// followed by a blank or tab.
bool ParsePartitionLine(std::string_view line, uint64_t* start, int64_t* sectors,
                        uint64_t* typeId) {
    constexpr std::string_view kBlanks = " \t";
    std::string_view fields[5];
    size_t pos = line.find_first_not_of(' ');
    for (std::string_view& field : fields) {
        if (pos == std::string_view::npos) {
            return false;
        }
        const size_t end = line.find_first_of(kBlanks, pos);
        // A line feed is not a blank here. "/dev/sata1p1 2048 4982527 4980480 fd " parses to start
        // 2048, 4980480 sectors and id 0xfd, while the same line ending in "fd\n" is refused.
        if (end == std::string_view::npos) {
            return false;  // the last field must not end the line
        }
        field = line.substr(pos, end - pos);
        pos = line.find_first_not_of(kBlanks, end);
    }
    // The views are not null-terminated, which strtoull and strtoll need, hence the copies.
    const std::string startText(fields[1]);
    const std::string sectorText(fields[3]);
    const std::string idText(fields[4]);
    *start = std::strtoull(startText.c_str(), nullptr, 10);
    *sectors = std::strtoll(sectorText.c_str(), nullptr, 10);
    *typeId = std::strtoull(idText.c_str(), nullptr, 16);
    return true;
}

}  // namespace kavo::detail

// Returns 0 or the updater error code of the first check that failed. The patch is cleared first,
// so nothing of an earlier call survives in it.
int CheckPackageSize(int networkInstall, UPDT_PATCH_VERSION* patch) {
    *patch = {};
    int error = 0;
    int result = 0;
    // A package that cannot be read is refused with the reader's code.
    if (UPDTPatchVersionGet(g_UpdtState.szUpdateDir, patch, &error) != 0) {
        result = error;
    } else {
        result = CheckAgainstRunningSystem(networkInstall, *patch);
    }
    if (networkInstall != 0) {
        UPDTRootMount root;  // "/tmpRoot" never stays mounted here
        // The disk is looked at only after the earlier checks passed, so their error code is never
        // overwritten.
        if (result == 0) {
            result = CheckSystemOnDisk(root, *patch);
        }
    }
    return result;
}

// 1 when the extracted size plus the reserve fits, 0 when it does not or the capacity is unknown.
// For 250000 KB the need is 260240 KB, which a partition of 265041 KB meets. A sum that overflows
// becomes INT64_MAX and is refused.
int UPDTSysPartitionSpaceCheck(int64_t extractKb) {
    const int64_t capacityKb = KLIBCConfSupportRaid() == 1 ? RaidCapacityKb() : DiskCapacityKb();
    if (capacityKb < 0) {
        return 0;
    }
    const int64_t needKb =
        kavo::CheckedAdd(extractKb, kSystemPartitionReserveKb).value_or(INT64_MAX);
    if (capacityKb < needKb) {
        KAVO_LOG("System Partition is not sufficient. (%lu < %lld)",
                 static_cast<unsigned long>(capacityKb), static_cast<long long>(needKb));
        return 0;
    }
    return 1;
}

// Answers 1 only if the partition after swap starts high enough and the system partition has one
// of the two legacy sizes. With 273042 sectors DiskCapacityKb then reports 361431 KB rather than
// 136521. A failed lookup counts as not resizable.
int UPDTSysPartitionResizable(int64_t sectors) {
    uint64_t start = 0;
    uint64_t typeId = 0;
    if (DiskPartitionInfoGet(PartitionAfterSwapNumber(), kSystemDisk, &start, &typeId) < 0) {
        KAVO_LOG("RCPartitionConfigs(/dev/sata1p3) failed");
        return 0;
    }
    if (start <= kLowestStartAfterSwap) {
        KAVO_LOG("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(start));
        return 0;
    }
    return sectors == kLegacySectorsLarge || sectors == kLegacySectorsSmall ? 1 : 0;
}

// Returns the sector count of partition n, or -1 with start and typeId left untouched. The disk
// may be given as "/dev/sata1" or "sata1", and either output pointer may be null.
int64_t DiskPartitionInfoGet(int n, const char* disk, uint64_t* start, uint64_t* typeId) {
    if (n <= 0 || disk == nullptr) {
        return -1;
    }
    std::string_view name = disk;
    if (name.substr(0, 5) == "/dev/") {
        name.remove_prefix(5);
    }
    char partitionArg[64];
    char devicePath[64];
    kavo::FormatBounded(partitionArg, "-N%d", n);
    kavo::FormatBounded(devicePath, "/dev/%.*s", static_cast<int>(name.size()), name.data());
    // The arguments go in as a list, so no quoting is needed. The closing null is cast because a
    // variadic call does not convert a bare nullptr constant by itself to the expected char
    // pointer type.
    const kavo::UniquePopen pipe(KLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", partitionArg,
                                                devicePath, static_cast<char*>(nullptr)));
    if (!pipe) {
        return -1;
    }
    char line[256];
    if (KLIBCProcFgets(line, sizeof line, pipe.get()) == nullptr) {
        return -1;
    }
    uint64_t foundStart = 0;
    uint64_t foundId = 0;
    int64_t sectors = 0;
    if (!kavo::detail::ParsePartitionLine(line, &foundStart, &sectors, &foundId)) {
        return -1;
    }
    if (start != nullptr)
        *start = foundStart;
    if (typeId != nullptr)
        *typeId = foundId;
    return sectors;
}

namespace {

// Names the run that mounted "/tmpRoot", so that a later run can tell a mount
// left by a run that died from one another process holds.
constexpr const char* kRootMountRecord = "/run/kavo_tmproot.holder";

// UPDTMountRoot, telling whether the partition was found mounted already.
int MountRoot(const char* device, bool* alreadyMounted) {
    *alreadyMounted = false;
    const std::string mountPoint = kavo::ShellQuote(kRootMountPoint);
    // Cleared so that an EEXIST left by some earlier call cannot excuse a failed mkdir below.
    errno = 0;
    const int made = kavo::ShellExitStatus("/bin/mkdir -p " + mountPoint + " > /dev/null 2>&1");
    if (made != 0 && errno != EEXIST) {
        KAVO_LOG("fail to make directory :%s", kRootMountPoint);
        return made;
    }
    FS_INFO* info = nullptr;
    if (FSInfoGet(kRootMountPoint, &info) == 1 && info != nullptr) {
        // The comparison has to come before FSInfoFree, which ends the life of szDevice. If
        // another device is mounted here, the code goes on and tries the mount all the same.
        const bool same = std::strcmp(info->szDevice, device) == 0;
        FSInfoFree(info);
        if (same) {
            KAVO_LOG("already mounted. dev=%s, path=%s", device, kRootMountPoint);
            *alreadyMounted = true;
            return 0;
        }
    }
    const int mounted =
        kavo::ShellExitStatus("/bin/mount " + kavo::ShellQuote(device) + " " + mountPoint);
    if (mounted != 0) {
        KAVO_LOG("mount root partition failed. devPath=%s, path=%s", device, kRootMountPoint);
    }
    return mounted;
}

}  // namespace

// Gives only the status: a mount made this way gets no owner record, and its caller has to unmount
// it.
int UPDTMountRoot(const char* device) {
    bool alreadyMounted = false;
    return MountRoot(device, &alreadyMounted);
}

// A network install forces the unmount; otherwise whatever is mounted below path is unmounted
// along with it.
int UPDTUmount(const char* path) {
    const char* command = g_UpdtState.blNetworkInstall ? "/bin/umount -f " : "/bin/umount -R ";
    return kavo::ShellExitStatus(command + kavo::ShellQuote(path));
}

// True means the mount point can be used, not that this object will unmount it; own_ alone says
// that.
bool UPDTRootMount::Mount() {
    char device[64];
    bool alreadyMounted = false;
    // One return serves two cases: an object that already owns the mount answers true without
    // mounting again, and a failed lookup or mount answers false because own_ is still unset.
    if (own_ || KAVODiskSysDevicePathGet(device, sizeof device) != 0 ||
        MountRoot(device, &alreadyMounted) != 0) {
        return own_;
    }
    const kavo::OwnerRecord record(kRootMountRecord);
    if (alreadyMounted && record.Read() != kavo::OwnerRecord::Holder::kDead) {
        return true;  // another process's mount: used, not ours to take away
    }
    if (alreadyMounted) {
        KAVO_LOG("taking over the mount a run that ended left at %s", kRootMountPoint);
    }
    // Set before the claim, so the mount is still taken away by this object when the record cannot
    // be written.
    own_ = true;
    if (!record.Claim()) {
        KAVO_LOG("failed to record the mount at %s in %s [%m]", kRootMountPoint, kRootMountRecord);
    }
    return true;
}

int UPDTRootMount::Unmount() {
    // Clears the flag and tests it in one step: a mount that is not ours, or was already
    // unmounted, is left alone and reported as success.
    if (!std::exchange(own_, false)) {
        return 0;
    }
    int status = UPDTUmount(kRootMountPoint);
    if (status != 0) {
        status = UPDTUmount(kRootMountPoint);  // busy for a moment, perhaps
    }
    if (status != 0) {
        own_ = true;  // the record stays too: whoever comes next takes it away
        KAVO_LOG("fail to umount %s [%d]", kRootMountPoint, status);
        return status;
    }
    // Dropped only after the unmount succeeded: while the mount exists, the record is what lets a
    // later run tell that its holder died.
    kavo::OwnerRecord(kRootMountRecord).Drop();
    return 0;
}
