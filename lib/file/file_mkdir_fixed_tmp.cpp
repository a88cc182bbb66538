#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/file_fixed_tmp_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"

namespace {

constexpr int kAttempts = 4;

}  // namespace

int KLIBCFileMkdirFixedTmp(const char* path, mode_t mode) {
    if (path == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st {};
        if (lstat(path, &st) == 0) {
            if (kavo::detail::IsOwnDirectory(st)) {
                return 0;
            }
            // A link, a file or another user's directory: taken away. A
            // foreign directory that is not empty stays and the call fails.
            if (!kavo::detail::RemoveEntry(path, st) && errno != ENOENT) {
                break;
            }
        } else if (errno != ENOENT) {
            break;
        }
        if (mkdir(path, mode) != 0 && errno != EEXIST) {
            break;
        }
        errno = EAGAIN;
    }
    const int err = errno;
    KLIBC_FAIL(KLIBC_ERR_MKDIR_FAILED);
    errno = err;
    return -1;
}
