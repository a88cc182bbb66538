/*
 * Lists the internal volumes by rising number. Sorting comes last, so with firstOnly the result is
 * the first listable row of the enumerated table, not the lowest number. Null stands for both an
 * empty list and a failure; the error code, cleared on success, tells them apart.
 */
#include "kavo_log.h"
#include "kavo_volume.h"
#include "klibc_error.h"
#include "volume/volume_internal.h"

namespace {

// Stable insertion sort by volume number; the lists are a handful of volumes.
VOL_INFO* SortByVolumeNumber(VOL_INFO* head) {
    VOL_INFO* sorted = nullptr;
    while (head != nullptr) {
        VOL_INFO* entry = head;
        head = head->pNext;
        VOL_INFO** link = &sorted;
        // Stepping past equal numbers keeps their order: 3, 1a, 1b becomes 1a, 1b, 3.
        while (*link != nullptr && (*link)->volNum <= entry->volNum) {
            link = &(*link)->pNext;
        }
        entry->pNext = *link;
        *link = entry;
    }
    return sorted;
}

}  // namespace

VOL_INFO* VolumeMountVolInfoEnum(int firstOnly, int includeFlags) {
    uint32_t mask = VOLTAB_LOC_MASK_INTERNAL;
    VOLTAB_ENTRY* table = nullptr;
    if (VolumeTableEnum(&table, VolumeTableLocationFilter, &mask) != 0) {
        KAVO_LOG("Fail to enum volume table");
        KLIBC_FAIL(KLIBC_ERR_VOLTAB_COLUMN);
        return nullptr;
    }
    const kavo::UniqueVolTabList tableOwner(table);
    VOL_INFO* list = nullptr;
    if (VolumeInfoListGet(&list, table, firstOnly, includeFlags) != 0) {
        KAVO_LOG("Fail to get vol info list by vol tab list");
        KLIBC_FAIL(KLIBC_ERR_VOLUME_INFO);
        return nullptr;
    }
    // Also clears errors from lookups that were tolerated on the way, such as an unreadable
    // attribute.
    KLIBCErrSet(KLIBC_ERR_NONE, KAVO_MODULE, __LINE__);
    return SortByVolumeNumber(list);
}
