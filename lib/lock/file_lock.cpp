#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "klibc_error.h"
#include "klibc_lock.h"
#include "util/retry_io.h"

namespace {

// The time limit counts in hundredths of a second; each attempt uses five of them
// and is followed by a 50 ms pause, so n seconds give 20 * n + 1 attempts.
constexpr long kCounterPerSecond = 100;
constexpr long kCounterPerAttempt = 5;
constexpr long kRetryPauseUs = 50000;

enum class Attempt { kAcquired, kBusy, kRefused };

// A thread holding a lock shared and non-blocking cannot turn it exclusive non-blocking.
bool IsRefusedUpgrade(const KLIBC_LOCK_ENTRY& entry, int op) {
    return entry.mode == (LOCK_SH | LOCK_NB) && op == (LOCK_EX | LOCK_NB);
}

// One walk of the table in order. Unless every wanted lock ends up held, all that
// this walk took is released again, so a failed attempt leaves nothing behind.
Attempt TryOnce(uint32_t wanted, int op) {
    uint32_t taken = 0;
    uint32_t acquired = 0;
    for (KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        if ((entry->bit & wanted) == 0) {
            continue;
        }
        if (entry->stream != nullptr) {
            ++entry->holdCount;
            taken |= entry->bit;
            if (IsRefusedUpgrade(*entry, op)) {
                KLIBCFileUnlock(taken);
                return Attempt::kRefused;
            }
            acquired |= entry->bit;
            continue;
        }
        FILE* file = std::fopen(entry->path, "r");
        if (file == nullptr) {
            continue;  // left out of the acquired set, so the attempt fails below
        }
        entry->stream = file;
        entry->holdCount = 1;
        taken |= entry->bit;
        int locked;
        do {
            locked = flock(fileno(file), op);  // a blocking request waits on through signals
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            KLIBCFileUnlock(taken);
            return Attempt::kBusy;
        }
        entry->mode = op;
        acquired |= entry->bit;
    }
    if (acquired == wanted) {
        return Attempt::kAcquired;
    }
    KLIBCFileUnlock(taken);
    return Attempt::kBusy;
}

}  // namespace

int KLIBCFileLock(uint32_t flags, int limit) {
    if (KLIBCFileLockCheckDir() != 0) {
        return -1;
    }
    const int op = static_cast<int>(flags & KLIBC_LOCK_OP_MASK);
    const uint32_t wanted = flags & ~KLIBC_LOCK_OP_MASK;
    const bool forever = limit == -1;
    const long bound = static_cast<long>(limit) * kCounterPerSecond;
    for (long counter = 0; forever || counter <= bound; counter += kCounterPerAttempt) {
        const Attempt attempt = TryOnce(wanted, op);
        if (attempt == Attempt::kAcquired) {
            return 0;
        }
        const bool lastAttempt = !forever && counter + kCounterPerAttempt > bound;
        if (attempt == Attempt::kRefused || lastAttempt) {
            break;
        }
        kavo::SleepFully(kRetryPauseUs);
    }
    KLIBC_FAIL(KLIBC_ERR_LOCK_FAILED);
    return -1;
}
