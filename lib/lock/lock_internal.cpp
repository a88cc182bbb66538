/*
 * Records which lock-file descriptors the calling thread has open and, in a forked child, closes
 * them while emptying the table. Both functions walk the table by index, so held.fds[i] belongs to
 * entry i.
 */
#include "lock/lock_internal.h"

#include <stdio.h>
#include <unistd.h>

#include "klibc_lock.h"

namespace kavo::detail {

HeldLockFiles CollectHeldLockFiles() {
    HeldLockFiles held;
    const KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet();
    for (size_t i = 0; i < kLockCount && entry[i].bit != 0; ++i) {
        if (entry[i].stream != nullptr) {
            held.fds[i] = fileno(entry[i].stream);
        }
    }
    return held;
}

void DropInheritedLockFiles(const HeldLockFiles& held) {
    KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet();
    for (size_t i = 0; i < kLockCount && entry[i].bit != 0; ++i) {
        // The stream test covers a repeated call: an entry emptied earlier, say by the fork
        // handler, does not get its descriptor number closed again.
        if (entry[i].stream != nullptr && held.fds[i] >= 0) {
            close(held.fds[i]);
        }
        entry[i].stream = nullptr;
        entry[i].holdCount = 0;
    }
}

}  // namespace kavo::detail
