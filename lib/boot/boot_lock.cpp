/*
 * Takes the boot lock in a fixed order: find the semaphore, wait for it, settle a dead holder's
 * install reference, then add this process's own. If that last step fails the semaphore is given
 * back, so kHeld means both are held. LockAndMount stops only on kWaitFailed and still mounts on
 * kUnavailable.
 */
#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"

namespace kavo::detail {

LockTaken TakeBootLock() {
    int semId = -1;
    if (!KAVOBootSemGet(&semId)) {
        KAVO_LOG("KAVOBootSemGet fail\n");
        KAVO_LOG("Wait fail");
        return LockTaken::kUnavailable;
    }
    if (!WaitBootLock(semId)) {
        KAVO_LOG("semop fail semid %d errno %d\n", semId, errno);
        if (errno == EAGAIN) {
            KAVO_LOG("the boot lock was not given back within %d s", kBootLockWaitSeconds);
        }
        KAVO_LOG("Wait fail");
        return LockTaken::kWaitFailed;
    }
    // Needs the lock, and must precede TakeInstallReference, which claims the same record for this
    // process.
    GiveBackReferenceOfDeadHolder();
    switch (TakeInstallReference()) {
        case FlagWrite::kDone:
            return LockTaken::kHeld;
        case FlagWrite::kOpenFailed:
            KAVO_LOG("%s(%d): failed to open %s", "KAVOBootLock", __LINE__, kInstallFlagPath);
            break;
        case FlagWrite::kWriteFailed:
            KAVO_LOG("%s(%d): failed to inc refcnt on %s", "KAVOBootLock", __LINE__,
                     kInstallFlagPath);
            break;
    }
    // Without the reference the partition must not be written: give the lock back.
    SignalBootLock(semId);
    return LockTaken::kUnavailable;
}

}  // namespace kavo::detail

int KAVOBootLock() {
    return kavo::detail::TakeBootLock() == kavo::detail::LockTaken::kHeld ? 1 : 0;
}
