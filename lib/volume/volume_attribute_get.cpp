/*
 * Answers with the number stored in an extended attribute of the volume's base directory or, when
 * none can be read, with 1 or 0 for whether a file system is found there. The path is first cut to
 * its base, so a path deep inside a volume gives the same answer as its root. *pAttr is written
 * only on success.
 */
#include <sys/xattr.h>

#include <array>
#include <cerrno>

#include "kavo_fs.h"
#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "volume/volume_internal.h"

namespace {

constexpr const char* kAttributeName = "user.kavo.vol.attr";

// Without an attribute the answer is whether the volume is mounted at all.
int MountedAsAttribute(const char* basePath, int* pAttr) {
    FS_INFO* info = nullptr;
    const int found = FSInfoGet(basePath, &info);
    if (found < 0) {
        KAVO_LOG("Fail to get file system information of [%s]", basePath);
        return -1;
    }
    FSInfoFree(info);
    *pAttr = found > 0 ? 1 : 0;
    return 0;
}

}  // namespace

int VolumeAttributeGet(const char* szPath, int* pAttr) {
    if (szPath == nullptr || pAttr == nullptr) {
        KAVO_LOG("Bad Parameter.");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    VOL_PATH_BASE base{};
    if (VolumePathBaseParse(szPath, &base) != 0) {
        return -1;
    }
    std::array<char, 1024> value{};
    const ssize_t length = getxattr(base.szPath, kAttributeName, value.data(), value.size());
    // A failed read and an empty value both take the fallback, which also keeps the index length -
    // 1 below from wrapping around.
    if (length <= 0) {
        return MountedAsAttribute(base.szPath, pAttr);
    }
    // The writer ends the number with a terminator or a line end.
    value[static_cast<size_t>(length) - 1] = '\0';
    kavo::detail::PathScanner scanner(value.data());
    if (!scanner.Int(*pAttr)) {
        KAVO_LOG("Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno,
                 value.data());
        return -1;
    }
    return 0;
}
