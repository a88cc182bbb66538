/*
 * Decides whether a volume holds GlusterFS bricks: 1 for yes, 0 for no, negative on error. The
 * node's role and then the volume's type are checked first, so the directory is searched only on a
 * storage node and only for a type that may hold bricks.
 */
#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_conf.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "util/sz_list.h"

namespace {

constexpr int kBrickListSize = 1024;

// Only data volumes, and on dual-head systems the shared ones, hold bricks.
bool MayHoldBricks(uint32_t type) {
    return type == VOL_PATH_TYPE_VOLUME ||
           (type == VOL_PATH_TYPE_X && KLIBCConfSupportDualHead() == 1);
}

}  // namespace

int VolumeIsUsedByGlusterfs(const char* szPath) {
    if (szPath == nullptr) {
        KAVO_LOG("Bad Parameter.");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const int storageNode = KavoGlusterfsIsRole(KAVO_GLUSTERFS_ROLE_STORAGE);
    if (storageNode < 0) {
        KAVO_LOG("Failed to check storage node of glusterservice.");
        return storageNode;
    }
    if (storageNode == 0) {
        return 0;
    }
    VOL_PATH_BASE base{};
    if (VolumePathBaseParse(szPath, &base) != 0) {
        return -1;
    }
    if (!MayHoldBricks(base.type)) {
        return 0;
    }
    kavo::UniqueSzList bricks(kBrickListSize);
    if (!bricks) {
        KAVO_LOG("Failed to alloc list.");
        return -1;
    }
    // Only the number of matches counts, and the names are freed with bricks: three matches return
    // 1, none 0, and an error keeps its negative value.
    const int count = KLIBCFileEnumDir(base.szPath, "@brick", bricks.address(), 0);
    return count > 0 ? 1 : count;
}
