/*
 * Answers 1 for a regular file, also when reached through a link.
 */
#include <sys/stat.h>

#include "klibc_file.h"

int KLIBCFileExist(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
