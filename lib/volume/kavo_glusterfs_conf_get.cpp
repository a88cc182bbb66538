#include <cstring>

#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "volume/volume_internal.h"

int KavoGlusterfsConfGet(const char* szKey, char* szBuffer, int size) {
    if (szKey == nullptr) {
        KAVO_LOG("Bad Parameter");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // The buffer is cleared below, so it must be as large as claimed.
    if (size < 0 || (szBuffer == nullptr && size > 0)) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (KLIBCFileExist(kavo::detail::kGlusterConfPath) != 1) {
        return 0;  // GlusterFS is not installed
    }
    if (size > 0) {
        std::memset(szBuffer, 0, static_cast<size_t>(size));
    }
    return KLIBCFileGetKeyValue(kavo::detail::kGlusterConfPath, szKey, szBuffer, size, 0);
}
