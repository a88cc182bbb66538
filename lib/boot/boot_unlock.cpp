#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"

namespace {

void ReleaseBootLock() {
    const int semId = kavo::detail::HeldBootLockId();
    bool released = false;
    if (!kavo::detail::SignalBootLock(semId)) {
        KAVO_LOG("semop fail semid %d errno %d\n", semId, errno);
    } else {
        released = true;
    }
    if (!released) {
        KAVO_LOG("Signal fail");
    }
}

}  // namespace

int KAVOBootUnlock() {
    // Only the holder releases. A signal without a matching wait would lift the
    // semaphore above 1 and let two programs mount a boot partition at once; a
    // "0" without a matching "1" would drop another holder's install reference.
    // The lock and the reference are taken and given back together, so a process
    // that does not hold the lock holds no reference either: nothing to undo.
    if (!kavo::detail::BootLockHeldHere()) {
        return 1;
    }
    bool flagWritten = false;
    switch (kavo::detail::GiveBackInstallReference()) {
        case kavo::detail::FlagWrite::kDone:
            flagWritten = true;
            break;
        case kavo::detail::FlagWrite::kOpenFailed:
            KAVO_BOOT_OP_LOG("failed to open %s", kavo::detail::kInstallFlagPath);
            break;
        case kavo::detail::FlagWrite::kWriteFailed:
            KAVO_BOOT_OP_LOG("failed to dec refcnt on %s", kavo::detail::kInstallFlagPath);
            break;
    }
    ReleaseBootLock();
    return flagWritten ? 1 : 0;
}
