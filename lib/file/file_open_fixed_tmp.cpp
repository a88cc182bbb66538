#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file/file_fixed_tmp_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "util/unique.h"

namespace {

// A few rounds are enough: only a racing local user can make one fail, and
// /tmp's sticky bit lets nobody else replace an entry once root owns it.
constexpr int kAttempts = 4;

enum class Step { kDone, kRetry, kFail };

// Opens the entry lstat found, without following it or waiting on it, and
// makes sure it is still that file.
Step OpenExisting(const char* path, int flags, const struct stat& seen, kavo::UniqueFd* out) {
    const int access = flags & O_ACCMODE;
    kavo::UniqueFd fd(
        open(path, access | (flags & O_APPEND) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT || errno == ELOOP ? Step::kRetry : Step::kFail;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return Step::kFail;
    }
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !kavo::detail::IsOwnPlainFile(st)) {
        return Step::kRetry;
    }
    if (fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0 ||
        ((flags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0)) {
        return Step::kFail;
    }
    *out = std::move(fd);
    return Step::kDone;
}

Step CreateExclusively(const char* path, int flags, mode_t mode, kavo::UniqueFd* out) {
    kavo::UniqueFd fd(open(
        path,
        (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
        mode));
    if (!fd) {
        return errno == EEXIST ? Step::kRetry : Step::kFail;
    }
    *out = std::move(fd);
    return Step::kDone;
}

Step OpenOnce(const char* path, int flags, mode_t mode, kavo::UniqueFd* out) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT || (flags & O_CREAT) == 0) {
            return Step::kFail;
        }
        return CreateExclusively(path, flags, mode, out);
    }
    if (kavo::detail::IsOwnPlainFile(st)) {
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            errno = EEXIST;
            return Step::kFail;
        }
        return OpenExisting(path, flags, st, out);
    }
    if ((flags & O_CREAT) == 0) {
        errno = EPERM;  // planted by someone else: never read or written
        return Step::kFail;
    }
    return kavo::detail::RemoveEntry(path, st) || errno == ENOENT ? Step::kRetry : Step::kFail;
}

}  // namespace

int KLIBCFileOpenFixedTmp(const char* path, int flags, mode_t mode) {
    if (path == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        kavo::UniqueFd fd;
        const Step step = OpenOnce(path, flags, mode, &fd);
        if (step == Step::kDone) {
            return fd.release();
        }
        if (step == Step::kFail) {
            break;
        }
        errno = EAGAIN;
    }
    const int err = errno;
    KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
    errno = err;
    return -1;
}
