/*
 * Answers 1 only for this user's own directory that neither group nor others may write; lstat
 * keeps links out.
 */
#include <sys/stat.h>

#include "file/file_fixed_tmp_internal.h"
#include "klibc_file.h"

int KLIBCFileDirExistFixedTmp(const char* path) {
    struct stat st {};
    return path != nullptr && lstat(path, &st) == 0 && kavo::detail::IsOwnDirectory(st) &&
                   (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
               ? 1
               : 0;
}
