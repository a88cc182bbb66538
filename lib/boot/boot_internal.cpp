#include "boot/boot_internal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>

#include "kavo_boot.h"
#include "klibc_proc.h"
#include "util/unique.h"

namespace kavo::detail {

namespace {

// Pid of the process that holds the lock through this library, 0 when none.
// A pid rather than a flag, because a forked child inherits the variable but
// not the lock.
pid_t holderPid = 0;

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
        return 0;
    }
    KAVOBootUnlock();
    return -1;
}

int UnmountAndUnlock(const char* mountPoint) {
    // Nothing mounted is no reason to keep the lock.
    umount(mountPoint);
    KAVOBootUnlock();
    return 0;
}

}  // namespace kavo::detail
