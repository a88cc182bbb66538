#include "boot/boot_internal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include <string_view>

#include "kavo_boot.h"
#include "klibc_proc.h"
#include "util/unique.h"

namespace kavo::detail {

namespace {

// Pid of the process that holds the lock through this library, 0 when none.
// A pid rather than a flag, because a forked child inherits the variable but
// not the lock.
pid_t holderPid = 0;

// The two mount points this library mounts on, each with the pid of the
// process that mounted there (0: nobody through this library).
struct MountRecord {
    std::string_view mountPoint;
    pid_t mounterPid;
};
MountRecord mounts[] = {{kBootMountPoint, 0}, {kEfiMountPoint, 0}};

MountRecord* RecordOf(std::string_view mountPoint) {
    for (MountRecord& record : mounts) {
        if (record.mountPoint == mountPoint) {
            return &record;
        }
    }
    return nullptr;
}

bool BootLockOp(int semId, short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return semop(semId, &op, 1) == 0;
}

}  // namespace

bool WaitBootLock(int semId) {
    if (!BootLockOp(semId, -1)) {
        return false;
    }
    holderPid = getpid();
    return true;
}

bool SignalBootLock(int semId) {
    holderPid = 0;
    return BootLockOp(semId, +1);
}

bool BootLockHeldHere() {
    return holderPid != 0 && holderPid == getpid();
}

void NoteMountedHere(const char* mountPoint) {
    if (MountRecord* record = RecordOf(mountPoint)) {
        record->mounterPid = getpid();
    }
}

bool TakeMountedHere(const char* mountPoint) {
    MountRecord* record = RecordOf(mountPoint);
    if (record == nullptr || record->mounterPid != getpid()) {
        return false;
    }
    record->mounterPid = 0;
    return true;
}

FlagWrite WriteInstallFlag(char value) {
    const UniqueFd flag(open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
    if (!flag) {
        return FlagWrite::kOpenFailed;
    }
    return KLIBCProcWrite(flag.get(), &value, 1) == 1 ? FlagWrite::kDone : FlagWrite::kWriteFailed;
}

int LockAndMount(const char* device, const char* mountPoint) {
    // A lock failure does not stop the mount: systems whose kernel lacks the
    // install flag still get their boot partition.
    KAVOBootLock();
    if (KAVOBootMount(device, mountPoint) == 0) {
        NoteMountedHere(mountPoint);
        return 0;
    }
    KAVOBootUnlock();
    return -1;
}

int UnmountAndUnlock(const char* mountPoint) {
    // Only a mount this process made is taken away, and never through a link
    // planted at the mount point. Nothing mounted is no reason to keep the lock.
    if (TakeMountedHere(mountPoint)) {
        umount2(mountPoint, UMOUNT_NOFOLLOW);
    }
    KAVOBootUnlock();
    return 0;
}

}  // namespace kavo::detail
