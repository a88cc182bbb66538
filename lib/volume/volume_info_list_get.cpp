/*
 * Turns volume table rows into a list of volume descriptions, with the identity taken from the
 * path and the sizes from the mounted file system. A row passes the test for hidden volumes, has
 * its path parsed, is filled in and goes to the front of a locally owned list. That list is joined
 * to the caller's only at the end, so an error leaves *ppHead as it was and frees the partial
 * result.
 */
#include <cstdlib>

#include "kavo_fs.h"
#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "util/bounded.h"
#include "util/unique.h"
#include "volume/volume_internal.h"

namespace {

using kavo::UniqueVolInfoList;

constexpr uint32_t kNotMountedFsType = ~0u;

// Internal volumes may be hidden from the list: GlusterFS bricks and volumes
// whose attribute asks for it, unless the include flags want them.
bool IsLeftOut(const VOLTAB_ENTRY& entry, int includeFlags) {
    if ((entry.location & VOLTAB_LOC_MASK_INTERNAL) == 0) {
        return false;
    }
    // Only a clear 1 hides the volume here; a failed check is negative and goes on to the
    // attribute test.
    if (VolumeIsUsedByGlusterfs(entry.szMountPath) == 1 &&
        (includeFlags & VOL_INCLUDE_GLUSTERFS) == 0) {
        return true;
    }
    int attribute = 0;
    // A volume whose attribute cannot be read is left out even when the flags include hidden ones.
    if (VolumeAttributeGet(entry.szMountPath, &attribute) != 0) {
        KAVO_LOG("Failed to get volume attribute over [%s]", entry.szMountPath);
        return true;
    }
    return (attribute & VOL_ATTR_HIDDEN) != 0 && (includeFlags & VOL_INCLUDE_HIDDEN) == 0;
}

// Sizes and state of the file system mounted at the volume's mount path; a
// volume that cannot be queried counts as not mounted.
void FillFileSystem(VOL_INFO& info, const VOLTAB_ENTRY& entry) {
    FS_INFO* found = nullptr;
    if (FSInfoGet(entry.szMountPath, &found) < 0) {
        KAVO_LOG("Failed to get file system information: %s", entry.szMountPath);
        found = nullptr;
    }
    const kavo::UniqueMalloc<FS_INFO> fs(found);
    if (!fs) {
        info.mounted = 0;
        info.writable = 0;
        info.fsType = kNotMountedFsType;
        return;
    }
    info.mounted = 1;
    // A crashed volume counts as not writable even when its file system is mounted read-write.
    info.writable = entry.status != VOLTAB_STATUS_CRASHED && fs->roFlag != FS_RO_FLAG_RO ? 1 : 0;
    info.availBytes = fs->availBytes;
    info.totalBytes = fs->totalBytes;
    info.fsType = fs->fsType;
}

// Walks the links rather than the nodes, so an empty list needs no special case. Entries the
// caller already has stay in front.
void AppendList(VOL_INFO** ppHead, VOL_INFO* tail) {
    VOL_INFO** link = ppHead;
    while (*link != nullptr) {
        link = &(*link)->pNext;
    }
    *link = tail;
}

}  // namespace

int VolumeInfoListGet(VOL_INFO** ppHead, const VOLTAB_ENTRY* pTable, int firstOnly,
                      int includeFlags) {
    if (ppHead == nullptr) {
        KAVO_LOG("Bad parameters");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Built in reverse of the table, which itself runs last row first.
    UniqueVolInfoList built;
    for (const VOLTAB_ENTRY* entry = pTable; entry != nullptr; entry = entry->pNext) {
        kavo::UniqueMalloc<VOL_INFO> info(static_cast<VOL_INFO*>(std::calloc(1, sizeof(VOL_INFO))));
        if (!info) {
            KAVO_LOG("Fail to allocate. errno=%m");
            KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (IsLeftOut(*entry, includeFlags)) {
            continue;
        }
        VOL_PATH_NUM parsed{};
        // A path of unsupported form gives 0 and ends the whole call with an error; unlike a
        // hidden row, it is not skipped.
        if (VolumePathParse(entry->szMountPath, &parsed) != 1) {
            KAVO_LOG("Failed to parse volume path: %s", entry->szMountPath);
            return -1;
        }
        info->volNum = parsed.number;
        info->volType = static_cast<uint32_t>(parsed.type);
        info->cntrType = entry->cntrType;
        kavo::CopyBounded(info->szDevPath, entry->szDevPath);
        kavo::CopyBounded(info->szMountPath, entry->szMountPath);
        FillFileSystem(*info, *entry);

        // release() empties the owner first, so reset() frees nothing and the old chain hangs
        // behind the new node. Rows C, B, A come out as A, B, C.
        info->pNext = built.release();
        built.reset(info.release());
        // Reached only for listed rows, so hidden ones before them do not use up firstOnly.
        if (firstOnly != 0) {
            break;
        }
    }
    AppendList(ppHead, built.release());
    return 0;
}
