#include <sys/sem.h>

#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"

namespace {

enum class Creation { kCreated, kExists, kFailed };

// Whoever creates the set makes it free; everybody else finds it as it is.
Creation CreateFreeBootLock(int* semId) {
    const int created =
        semget(kavo::detail::kBootLockKey, 1, IPC_CREAT | IPC_EXCL | kavo::detail::kBootLockMode);
    if (created < 0) {
        return errno == EEXIST ? Creation::kExists : Creation::kFailed;
    }
    if (semctl(created, 0, SETVAL, 1) != 0) {
        return Creation::kFailed;
    }
    *semId = created;
    return Creation::kCreated;
}

}  // namespace

int KAVOBootSemGet(int* semId) {
    if (semId == nullptr) {
        return 0;
    }
    switch (CreateFreeBootLock(semId)) {
        case Creation::kCreated:
            return 1;
        case Creation::kFailed:
            return 0;
        case Creation::kExists:
            break;
    }
    // An existing set this process may not use is a failure, not an id of -1.
    const int existing = semget(kavo::detail::kBootLockKey, 1, kavo::detail::kBootLockMode);
    if (existing < 0) {
        return 0;
    }
    *semId = existing;
    return 1;
}
