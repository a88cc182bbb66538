/*
 * Reads the system host name under a shared host lock and returns the part before the first dot,
 * so "nas1.lan" gives "nas1". The result is 1 for a name, 0 for an empty one and -1 on failure.
 */
#include <sys/file.h>
#include <unistd.h>

#include <string_view>

#include "ha_internal.h"
#include "klibc_lock.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr int kHostLockSeconds = 5;

}  // namespace

int HANetGetHostname(char* buffer) {
    if (buffer == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_SH | LOCK_NB, kHostLockSeconds) != 0) {
        KLIBC_FAIL(KLIBC_ERR_LOCK_FAILED);
        return -1;
    }
    // Set up only once the lock is held, so a failed attempt never unlocks.
    const kavo::ScopeGuard unlock([] { KLIBCFileUnlock(KLIBC_LOCK_HOST); });
    char name[HA_HOSTNAME_SIZE] = {};
    if (gethostname(name, sizeof name) != 0) {
        KLIBC_FAIL(KLIBC_ERR_SYSCALL);
        return -1;
    }
    // gethostname need not terminate a name it had to cut.
    name[sizeof name - 1] = '\0';
    std::string_view text(name);
    // Without a dot, find gives npos and substr keeps the whole name.
    text = text.substr(0, text.find('.'));
    kavo::CopyBounded({buffer, HA_HOSTNAME_SIZE}, text);
    return text.empty() ? 0 : 1;
}
