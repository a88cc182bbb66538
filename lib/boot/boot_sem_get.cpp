#include <sys/sem.h>

#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"

namespace {

// Whoever creates the set makes it free; everybody else finds it as it is.
bool CreateFreeBootLock(int* semId) {
    const int created =
        semget(kavo::detail::kBootLockKey, 1, IPC_CREAT | IPC_EXCL | kavo::detail::kBootLockMode);
    if (created < 0) {
        return false;
    }
    if (semctl(created, 0, SETVAL, 1) != 0) {
        errno = 0;  // not "exists": the caller must not look the set up instead
        return false;
    }
    *semId = created;
    return true;
}

}  // namespace

int KAVOBootSemGet(int* semId) {
    if (semId == nullptr) {
        return 0;
    }
    if (CreateFreeBootLock(semId)) {
        return 1;
    }
    if (errno != EEXIST) {
        return 0;
    }
    // An existing set this process may not use is a failure, not an id of -1.
    const int existing = semget(kavo::detail::kBootLockKey, 1, kavo::detail::kBootLockMode);
    if (existing < 0) {
        return 0;
    }
    *semId = existing;
    return 1;
}
