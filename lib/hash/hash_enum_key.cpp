/*
 * Appends the used slots' keys to the caller's list in table order, not insertion order, or just
 * reports the count when list is null.
 */
#include "hash/hash_internal.h"
#include "klibc_hash.h"
#include "klibc_list.h"

int KLIBCSzHashEnumKey(const KSzHash* hash, KSzList** list) {
    if (hash == nullptr) {
        return -1;
    }
    if (hash->count == 0 || list == nullptr) {
        return hash->count;
    }
    const KSzHashSlot* slots = kavo::detail::HashSlots(hash);
    for (int i = 0; i < hash->bucketCount; ++i) {
        if (kavo::detail::SlotIsUsed(slots[i]) && KLIBCSzListPush(list, slots[i].key) < 0) {
            // Keys pushed before the failure stay in the list.
            return -1;
        }
    }
    return hash->count;
}
