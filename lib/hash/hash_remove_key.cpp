#include "hash/hash_internal.h"
#include "klibc_hash.h"

const char* KLIBCSzHashRemoveKey(KSzHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    const int slot = kavo::detail::HashFindSlot(hash, key);
    if (slot < 0) {
        return nullptr;
    }
    // Clearing only the key leaves a removed entry, so keys further along the
    // same probe chain stay reachable.
    KSzHashSlot& entry = kavo::detail::HashSlots(hash)[slot];
    entry.key = nullptr;
    --hash->count;
    return entry.value;
}
