/*
 * Joins internal and external volumes into one list that the caller must free, internal ones
 * first. firstOnly applies to each half on its own, so a mask with both can return two volumes. A
 * failure in one half does not discard the other.
 */
#include "kavo_log.h"
#include "kavo_volume.h"
#include "volume/volume_internal.h"

namespace {

// Appends the USB and eSATA volumes of mask to *ppHead, in table order.
bool AppendExternalVolumes(VOL_INFO** ppHead, int firstOnly, uint32_t mask) {
    VOLTAB_ENTRY* table = nullptr;
    if (VolumeTableEnum(&table, VolumeTableLocationFilter, &mask) != 0) {
        KAVO_LOG("Fail to enum volume table");
        return false;
    }
    const kavo::UniqueVolTabList tableOwner(table);
    // The rows' strings are copied, so the table may be freed on return. Include flags of 0 are
    // enough, since they only affect internal rows.
    if (VolumeInfoListGet(ppHead, table, firstOnly, 0) != 0) {
        KAVO_LOG("Fail to get vol info list by vol tab list");
        return false;
    }
    return true;
}

}  // namespace

VOL_INFO* VolumeMountVolAllEnum(int firstOnly, uint32_t locationMask, int includeFlags) {
    if (locationMask == 0) {
        locationMask = VOLTAB_LOC_INTERNAL;
    }
    VOL_INFO* list = nullptr;
    if ((locationMask & VOLTAB_LOC_MASK_INTERNAL) != 0) {
        list = VolumeMountVolInfoEnum(firstOnly, includeFlags);
    }
    const uint32_t externalMask = locationMask & VOLTAB_LOC_MASK_EXTERNAL;
    if (externalMask != 0 && !AppendExternalVolumes(&list, firstOnly, externalMask)) {
        KAVO_LOG("Fail to enum external volume");  // the internal volumes still count
    }
    return list;
}
