/*
 * Closes each lock file the calling thread has open and zeroes its hold counts, however many holds
 * were outstanding. A failed fclose gives -1 but does not stop the loop.
 */
#include "klibc_lock.h"

int KLIBCFileLockTableReset() {
    int result = 0;
    for (KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        entry->holdCount = 0;
        if (entry->stream != nullptr) {
            if (std::fclose(entry->stream) != 0) {
                result = -1;
            }
            entry->stream = nullptr;
        }
    }
    return result;
}
