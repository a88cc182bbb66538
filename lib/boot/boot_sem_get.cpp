#include <sys/sem.h>

#include <cerrno>
#include <ctime>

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
        // A set that is never made free would keep every program waiting:
        // it goes, and the next attempt creates it again.
        semctl(created, 0, IPC_RMID);
        return Creation::kFailed;
    }
    *semId = created;
    return Creation::kCreated;
}

// A set that nobody ever operated on and that is still taken was left by a
// creator that ended (or failed) before it made the set free: after a
// moment's grace for a creator still at it, it is made free here.
void FreeAbandonedBootLock(int semId) {
    constexpr time_t kCreatorGraceSeconds = 1;
    semid_ds info{};
    if (semctl(semId, 0, IPC_STAT, &info) != 0 || info.sem_otime != 0 ||
        semctl(semId, 0, GETVAL) != 0 || time(nullptr) - info.sem_ctime <= kCreatorGraceSeconds) {
        return;
    }
    if (semctl(semId, 0, SETVAL, 1) == 0) {
        KAVO_LOG("made free the boot lock its creator left taken");
    }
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
    FreeAbandonedBootLock(existing);
    *semId = existing;
    return 1;
}
