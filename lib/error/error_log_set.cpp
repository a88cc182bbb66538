#include <unistd.h>

#include <cstdio>

#include "klibc_error.h"
#include "util/unique.h"

int KLIBCErrorLogSet(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::UniqueFile file(std::fopen(path, "a+"));
    if (!file) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (std::fprintf(file.get(), "%s", text) < 0 || std::fputc('\n', file.get()) == EOF) {
        KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    // The line is on its way; a failing flush or sync is not reported.
    std::fflush(file.get());
    fsync(fileno(file.get()));
    return 0;
}
