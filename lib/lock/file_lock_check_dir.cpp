/*
 * Makes sure that each path in the calling thread's lock table is a regular file, creating what is
 * absent. The first file that cannot be created ends the walk with -1, so later entries are then
 * left unchecked.
 */
#include <sys/stat.h>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_lock.h"
#include "util/unique.h"

namespace {

bool IsRegularFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Lock files are read-only for everybody: they are only ever opened to be locked.
bool CreateLockFile(const char* path) {
    kavo::UniqueFile file(std::fopen(path, "w"));
    if (!file) {
        return false;
    }
    // fopen's mode is cut down by the umask, so the final mode is set explicitly; a failure is
    // logged and the file still counts as created.
    if (fchmod(fileno(file.get()), 0444) != 0) {
        KAVO_LOG_AT(LOG_ERR, "fchmod failed, %m");
    }
    return true;
}

}  // namespace

int KLIBCFileLockCheckDir() {
    for (const KLIBC_LOCK_ENTRY* entry = KLIBCFileLockTableGet(); entry->bit != 0; ++entry) {
        if (IsRegularFile(entry->path)) {
            continue;
        }
        if (!CreateLockFile(entry->path)) {
            KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
            return -1;
        }
    }
    return 0;
}
