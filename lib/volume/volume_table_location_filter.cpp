/*
 * Keeps an entry whose location shares at least one bit with the caller's 32-bit mask.
 */
#include <cstdint>

#include "kavo_volume.h"
#include "klibc_error.h"

int VolumeTableLocationFilter(const VOLTAB_ENTRY* entry, void* pLocationMask) {
    if (entry == nullptr || pLocationMask == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return VOLTAB_FILTER_ABORT;
    }
    const uint32_t mask = *static_cast<const uint32_t*>(pLocationMask);
    // Location 2 passes mask 3; a zero mask drops every entry.
    return (entry->location & mask) != 0 ? VOLTAB_FILTER_KEEP : VOLTAB_FILTER_DROP;
}
