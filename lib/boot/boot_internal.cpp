#include "boot/boot_internal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "kavo_boot.h"
#include "klibc_proc.h"
#include "util/owner_record.h"
#include "util/unique.h"

namespace kavo::detail {

namespace {

// Pid of the process that holds the lock through this library, 0 when none.
// A pid rather than a flag, because a forked child inherits the variable but
// not the lock.
pid_t holderPid = 0;
// The set the holder waited on: it is given back to the same set, with no
// second look-up that could fail.
int heldSemId = -1;

// The two mount points this library mounts on, each with the pid of the
// process that mounted there (0: nobody through this library).
struct MountRecord {
    std::string_view mountPoint;
    pid_t mounterPid;
    pid_t leftBehindPid;  // this process could not unmount it: its reference is back
};
MountRecord mounts[] = {{kBootMountPoint, 0, 0}, {kEfiMountPoint, 0, 0}};

MountRecord* RecordOf(std::string_view mountPoint) {
    for (MountRecord& record : mounts) {
        if (record.mountPoint == mountPoint) {
            return &record;
        }
    }
    return nullptr;
}

sembuf BootLockOp(short delta) {
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    return op;
}

}  // namespace

bool WaitBootLock(int semId) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kBootLockWaitSeconds);
    sembuf op = BootLockOp(-1);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        if (semtimedop(semId, &op, 1, &wait) == 0) {
            holderPid = getpid();
            heldSemId = semId;
            return true;
        }
        if (errno != EINTR) {  // a signal is no reason to go without the lock
            return false;
        }
    }
}

bool SignalBootLock(int semId) {
    sembuf op = BootLockOp(+1);
    for (;;) {
        if (semop(semId, &op, 1) == 0) {
            holderPid = 0;
            return true;
        }
        if (errno != EINTR) {
            return false;  // still held: the kernel gives it back when this process ends
        }
    }
}

int HeldBootLockId() {
    return BootLockHeldHere() ? heldSemId : -1;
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

namespace {

FlagWrite WriteInstallFlagOnce(char value) {
    const UniqueFd flag(open(kInstallFlagPath, O_RDWR | O_CLOEXEC));
    if (!flag) {
        return FlagWrite::kOpenFailed;
    }
    return KLIBCProcWrite(flag.get(), &value, 1) == 1 ? FlagWrite::kDone : FlagWrite::kWriteFailed;
}

// umount2, tried again a few times while the file system is busy: a program
// that was reading the partition is often done a moment later.
int UnmountPatiently(const char* mountPoint) {
    constexpr int kAttempts = 3;
    constexpr useconds_t kPause = 100000;
    int result = umount2(mountPoint, UMOUNT_NOFOLLOW);
    for (int attempt = 1; result != 0 && errno == EBUSY && attempt < kAttempts; ++attempt) {
        usleep(kPause);
        result = umount2(mountPoint, UMOUNT_NOFOLLOW);
    }
    return result;
}

}  // namespace

FlagWrite WriteInstallFlag(char value) {
    // A reference that could not be written for a moment is written again:
    // one left behind would tell the kernel an installation is still going on.
    const FlagWrite written = WriteInstallFlagOnce(value);
    return written == FlagWrite::kDone ? written : WriteInstallFlagOnce(value);
}

FlagWrite TakeInstallReference() {
    const FlagWrite written = WriteInstallFlag('1');
    if (written == FlagWrite::kDone && !OwnerRecord(kInstallReferenceRecord).Claim()) {
        KAVO_LOG("failed to record the reference on %s in %s [%m]", kInstallFlagPath,
                 kInstallReferenceRecord);
    }
    return written;
}

FlagWrite GiveBackInstallReference() {
    OwnerRecord(kInstallReferenceRecord).Drop();
    return WriteInstallFlag('0');
}

void GiveBackReferenceOfDeadHolder() {
    const OwnerRecord record(kInstallReferenceRecord);
    if (record.Read() != OwnerRecord::Holder::kDead) {
        return;
    }
    record.Drop();
    if (WriteInstallFlag('0') == FlagWrite::kDone) {
        KAVO_LOG("gave back the reference a dead holder of the boot lock held on %s",
                 kInstallFlagPath);
    } else {
        KAVO_LOG("failed to give back the dead holder's reference on %s", kInstallFlagPath);
    }
}

namespace {

// True when one of the boot partitions is mounted right at mountPoint (never
// through a link planted there).
bool BootDeviceMountedAt(const char* mountPoint) {
    struct stat at {};
    if (lstat(mountPoint, &at) != 0 || !S_ISDIR(at.st_mode)) {
        return false;
    }
    for (const char* device : {kBoot1Device, kBoot2Device}) {
        struct stat dev {};
        if (stat(device, &dev) == 0 && S_ISBLK(dev.st_mode) && dev.st_rdev == at.st_dev) {
            return true;
        }
    }
    return false;
}

// The lock is free only when no live process holds it, so a boot partition
// found mounted by whoever holds it now was left by a holder that died
// mounted, or by one whose unmount failed; the reference that went with it is
// settled by its record, not here. A mount still in use is left: the mount
// then fails as busy, as always.
void RemoveMountLeftBehind(const char* mountPoint) {
    if (!BootLockHeldHere() || !BootDeviceMountedAt(mountPoint) ||
        umount2(mountPoint, UMOUNT_NOFOLLOW) != 0) {
        return;
    }
    MountRecord* record = RecordOf(mountPoint);
    if (record != nullptr && record->leftBehindPid == getpid()) {
        record->leftBehindPid = 0;
        KAVO_LOG("removed the boot partition mount left at %s", mountPoint);
        return;
    }
    KAVO_LOG("removed a boot partition mount left at %s by a dead holder", mountPoint);
}

}  // namespace

int LockAndMount(const char* device, const char* mountPoint) {
    // A lock that cannot be had at all (no semaphore, no install flag) does
    // not stop the mount: systems whose kernel lacks the install flag still
    // get their boot partition. A lock another program holds and does not
    // give back in time does: the partition is that program's.
    if (TakeBootLock() == LockTaken::kWaitFailed) {
        return -1;
    }
    RemoveMountLeftBehind(mountPoint);
    if (KAVOBootMount(device, mountPoint) == 0) {
        NoteMountedHere(mountPoint);
        return 0;
    }
    KAVOBootUnlock();
    return -1;
}

int UnmountAndUnlock(const char* mountPoint) {
    // Only a mount this process made is taken away, and never through a link
    // planted at the mount point. Nothing mounted is no reason to keep the
    // lock, and neither is a failed unmount: the next holder removes a mount
    // left behind, or fails as busy while something still uses it.
    int result = 0;
    if (TakeMountedHere(mountPoint) && UnmountPatiently(mountPoint) != 0) {
        KAVO_LOG("fail to umount %s (errno:%d)", mountPoint, errno);
        if (MountRecord* record = RecordOf(mountPoint)) {
            record->leftBehindPid = getpid();
        }
        result = -1;
    }
    KAVOBootUnlock();
    return result;
}

}  // namespace kavo::detail
