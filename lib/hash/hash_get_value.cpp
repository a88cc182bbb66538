/*
 * Looks a key up and returns its text inside the block, which a later rebuild frees.
 */
#include "hash/hash_internal.h"
#include "klibc_hash.h"

const char* KLIBCSzHashGetValue(const KSzHash* hash, const char* key) {
    if (hash == nullptr || key == nullptr) {
        return nullptr;
    }
    const int slot = kavo::detail::HashFindSlot(hash, key);
    return slot < 0 ? nullptr : kavo::detail::HashSlots(hash)[slot].value;
}
