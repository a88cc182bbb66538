/*
 * Reads a line with fgets, trying at most three times while a signal interrupts it, and puts the
 * caller's errno back after the read.
 */
#include <cerrno>

#include "klibc_error.h"
#include "klibc_proc.h"

namespace {
constexpr int kTries = 3;
}

char* KLIBCProcFgets(char* buf, int size, FILE* stream) {
    if (buf == nullptr || stream == nullptr || size <= 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const int savedErrno = errno;
    char* result = nullptr;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // fgets does not clear errno at end of file, so a stale EINTR would look like an
        // interrupted read.
        errno = 0;
        result = std::fgets(buf, size, stream);
        if (result != nullptr || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}
