#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

// Files of group 1 are run with the owner's rights but keep the real ids.
constexpr gid_t kEffectiveOnlyGroup = 1;

}  // namespace

int KLIBCCredResetByExecutable(const char* path, int followLinks) {
    using kavo::detail::kAuthError;
    if (path == nullptr) {
        KAVO_LOG_AT(kAuthError, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st {};
    if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
        KAVO_LOG_AT(kAuthError, "ERROR: stat(%s) [%s]", path, std::strerror(errno));
        return 0;
    }
    size_t size = 0;
    const kavo::UniqueMalloc<char> buffer = kavo::detail::AllocPasswdBuffer(&size);
    if (!buffer) {
        return 0;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = getpwuid_r(st.st_uid, &entry, buffer.get(), size, &found);
    if (found == nullptr) {
        KAVO_LOG_AT(kAuthError, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                    err != 0 ? std::strerror(err) : "UID not found");
        return 0;
    }
    return kavo::detail::ApplyPasswdEntry(entry, st.st_gid == kEffectiveOnlyGroup) ? 1 : 0;
}
