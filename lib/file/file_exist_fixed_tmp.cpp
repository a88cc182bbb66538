/*
 * Answers 1 for this user's own, singly linked regular file; links fail.
 */
#include <sys/stat.h>

#include "file/file_fixed_tmp_internal.h"
#include "klibc_file.h"

int KLIBCFileExistFixedTmp(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && kavo::detail::IsOwnPlainFile(st) ? 1 : 0;
}
