#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "file/file_fixed_tmp_internal.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "util/unique.h"

namespace {

// In /tmp and its kind only a plain file of this user counts; a link, FIFO,
// device or another user's file planted at the name is replaced, never
// followed or opened. A directory there stays and the touch fails.
bool TouchInSharedDirectory(const char* path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    const kavo::UniqueFd fd(KLIBCFileOpenFixedTmp(path, O_WRONLY | O_CREAT, 0666));
    return static_cast<bool>(fd);
}

bool TouchElsewhere(const char* path) {
    if (KLIBCFileExist(path) == 1) {
        return true;  // contents and times stay as they are
    }
    // Created exclusively: a symbolic link, FIFO or device at the path is
    // never followed or opened.
    const kavo::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    const int openError = errno;
    // Another process may have created the file meanwhile.
    if (!fd && !(openError == EEXIST && KLIBCFileExist(path) == 1)) {
        errno = openError;
        return false;
    }
    return true;
}

}  // namespace

int KLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        KAVO_LOG("Bad parameters");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const bool touched = kavo::detail::InSharedStickyDirectory(path) ? TouchInSharedDirectory(path)
                                                                     : TouchElsewhere(path);
    if (!touched) {
        KAVO_LOG("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
