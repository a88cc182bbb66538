#include <unistd.h>

#include <cerrno>

#include "klibc_error.h"
#include "klibc_proc.h"

namespace {
constexpr int kTries = 3;
}

// A partial write is returned as it is; the caller decides whether to go on.
ssize_t KLIBCProcWrite(int fd, const void* buf, size_t len) {
    if (fd < 0 || buf == nullptr || len == 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const int savedErrno = errno;
    ssize_t result = -1;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        errno = 0;
        result = write(fd, buf, len);
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}
