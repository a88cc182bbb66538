/*
 * Gives up one hold on each lock named in bits that the calling thread has open. A failed release
 * is reported and turns the result into -1, but the remaining locks are still processed.
 */
#include <sys/file.h>

#include "klibc_error.h"
#include "klibc_lock.h"

namespace {

// Drops the thread's last hold: unlock, then close the lock file. False when either failed.
bool ReleaseLastHold(KLIBC_LOCK_ENTRY& entry) {
    bool ok = true;
    if (flock(fileno(entry.stream), LOCK_UN) != 0) {
        ok = false;
    }
    if (std::fclose(entry.stream) != 0) {
        ok = false;
    }
    entry.stream = nullptr;
    entry.holdCount = 0;
    return ok;
}

}  // namespace

int KLIBCFileUnlock(uint32_t bits) {
    int result = 0;
    for (KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        if (entry->stream == nullptr || (entry->bit & bits) == 0) {
            continue;
        }
        // Nested holds are only counted down: 2 becomes 1 and the file stays locked, and the next
        // call unlocks and closes it.
        if (entry->holdCount >= 2) {
            --entry->holdCount;
        } else if (!ReleaseLastHold(*entry)) {
            KLIBC_FAIL(KLIBC_ERR_UNLOCK_FAILED);
            result = -1;
        }
    }
    return result;
}
