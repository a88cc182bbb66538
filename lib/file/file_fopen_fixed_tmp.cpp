/*
 * Opens a fixed-name file as a stdio stream. The fopen mode is turned into open flags,
 * KLIBCFileOpenFixedTmp makes the descriptor, and fdopen wraps it with the same mode.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "klibc_error.h"
#include "klibc_file.h"

namespace {

// The open(2) flags of an fopen mode; -1 for a mode this helper does not take.
int FlagsOf(std::string_view mode) {
    // The "+" may stand anywhere, so "r+b" and "rb+" both give O_RDWR. Characters other than the
    // first and "+" do not affect the flags.
    const bool update = mode.find('+') != std::string_view::npos;
    switch (mode.empty() ? '\0' : mode.front()) {
        case 'r':
            return update ? O_RDWR : O_RDONLY;
        case 'w':
            return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        case 'a':
            return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        default:
            return -1;
    }
}

}  // namespace

FILE* KLIBCFileFopenFixedTmp(const char* path, const char* mode) {
    const int flags = mode == nullptr ? -1 : FlagsOf(mode);
    if (flags < 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return nullptr;
    }
    const int fd = KLIBCFileOpenFixedTmp(path, flags, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        // The descriptor still belongs to this function when fdopen fails. close may change errno,
        // so the cause is saved and put back.
        const int err = errno;
        close(fd);
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        errno = err;
    }
    return file;
}
