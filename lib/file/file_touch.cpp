#include <fcntl.h>

#include <cerrno>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "util/unique.h"

int KLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        KAVO_LOG("Bad parameters");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (KLIBCFileExist(path) == 1) {
        return 0;  // contents and times stay as they are
    }
    // Created exclusively: a symbolic link, FIFO or device planted at the
    // path (these names live in /tmp) is never followed or opened.
    const kavo::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    const int openError = errno;
    // Another process may have created the file meanwhile.
    if (!fd && !(openError == EEXIST && KLIBCFileExist(path) == 1)) {
        errno = openError;
        KAVO_LOG("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
