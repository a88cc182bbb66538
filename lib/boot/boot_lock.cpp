#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"

int KAVOBootLock() {
    int semId = -1;
    if (!KAVOBootSemGet(&semId)) {
        KAVO_LOG("KAVOBootSemGet fail\n");
        KAVO_LOG("Wait fail");
        return 0;
    }
    if (!kavo::detail::WaitBootLock(semId)) {
        KAVO_LOG("semop fail semid %d errno %d\n", semId, errno);
        KAVO_LOG("Wait fail");
        return 0;
    }
    kavo::detail::GiveBackReferenceOfDeadHolder();
    switch (kavo::detail::TakeInstallReference()) {
        case kavo::detail::FlagWrite::kDone:
            return 1;
        case kavo::detail::FlagWrite::kOpenFailed:
            KAVO_BOOT_OP_LOG("failed to open %s", kavo::detail::kInstallFlagPath);
            break;
        case kavo::detail::FlagWrite::kWriteFailed:
            KAVO_BOOT_OP_LOG("failed to inc refcnt on %s", kavo::detail::kInstallFlagPath);
            break;
    }
    // Without the reference the partition must not be written: give the lock back.
    kavo::detail::SignalBootLock(semId);
    return 0;
}
