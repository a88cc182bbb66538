#include <sys/statfs.h>
#include <syslog.h>

#include "fs/fs_internal.h"
#include "kavo_fs.h"
#include "klibc_error.h"

uint64_t FSGetFsAvailSize(const char* path) {
    if (path == nullptr) {
        // This one line keeps its own established "module(line)" form, which the
        // shared log helper does not produce.
        syslog(LOG_ERR, "%s(%d)bad parameter", KAVO_MODULE, __LINE__);
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    struct statfs figures {};
    if (::statfs(path, &figures) != 0) {
        return 0;
    }
    return kavo::detail::AvailableBytes(figures);
}
