/*
 * Implements open addressing with linear probing over a slot table whose texts are appended to a
 * string area in the same block. Lookups and inserts start at a key's home slot and walk forward
 * with wraparound. HashReserve must run before HashStoreText, which checks no bounds. When space
 * runs short it moves the live entries to a new block, so slot numbers and text pointers taken
 * earlier become stale.
 */
#include "hash/hash_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kavo::detail {

namespace {

int Next(const KSzHash* hash, int slot) {
    return slot + 1 == hash->bucketCount ? 0 : slot + 1;
}

bool KeyEquals(const KSzHashSlot& slot, const char* key) {
    return SlotIsUsed(slot) && std::strcmp(slot.key, key) == 0;
}

// Copies every used slot into a new block; removed entries and replaced value
// texts stay behind.
KSzHash* Rebuild(const KSzHash* old, int buckets, long long dataSize) {
    KSzHash* rebuilt = HashAllocateBlock(dataSize, buckets);
    if (rebuilt == nullptr) {
        return nullptr;
    }
    const KSzHashSlot* slots = HashSlots(old);
    for (int i = 0; i < old->bucketCount; ++i) {
        if (!SlotIsUsed(slots[i])) {
            continue;
        }
        // The new table has no removed entries and no fewer slots, so a place is found for each
        // key.
        KSzHashSlot& target = HashSlots(rebuilt)[HashChooseSlot(rebuilt, slots[i].key)];
        target.key = HashStoreText(rebuilt, slots[i].key);
        target.value = HashStoreText(rebuilt, slots[i].value);
        ++rebuilt->count;
    }
    return rebuilt;
}

}  // namespace

bool HashOwnsText(const KSzHash* hash, const char* text) {
    const auto* begin = reinterpret_cast<const char*>(hash);
    // std::less orders unrelated pointers too, which the built-in < does not guarantee.
    const std::less<const char*> less;
    return !less(text, begin) && less(text, hash->next);
}

uint32_t HashKeySum(std::string_view key) {
    uint32_t sum = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        // "abcde" gives 0x64636261 + 0x65 = 0x646362C6; unsigned bytes keep the sum independent of
        // char's signedness.
        sum += static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << (8 * (i % 4));
    }
    return sum;
}

int HashHomeSlot(const KSzHash* hash, const char* key) {
    return static_cast<int>(HashKeySum(key) % static_cast<uint32_t>(hash->bucketCount));
}

int HashFindSlot(const KSzHash* hash, const char* key) {
    const KSzHashSlot* slots = HashSlots(hash);
    const int home = HashHomeSlot(hash, key);
    int slot = home;
    do {
        if (KeyEquals(slots[slot], key)) {
            return slot;
        }
        if (SlotIsEmpty(slots[slot])) {
            return -1;
        }
        slot = Next(hash, slot);  // removed entries and other keys are stepped over
    } while (slot != home);
    return -1;
}

int HashChooseSlot(const KSzHash* hash, const char* key) {
    const KSzHashSlot* slots = HashSlots(hash);
    const int home = HashHomeSlot(hash, key);
    if (KeyEquals(slots[home], key) || SlotIsEmpty(slots[home])) {
        return home;
    }
    int remembered = -1;
    for (int slot = Next(hash, home); slot != home; slot = Next(hash, slot)) {
        if (KeyEquals(slots[slot], key)) {
            return slot;
        }
        // Remember the reusable slot but keep probing, since the key may still sit further along;
        // stopping here could store it twice.
        if (slots[slot].key == nullptr && remembered < 0) {
            remembered = slot;
        }
        if (SlotIsEmpty(slots[slot])) {
            break;
        }
    }
    return remembered;
}

char* HashStoreText(KSzHash* hash, std::string_view text) {
    char* stored = hash->next;
    std::memcpy(stored, text.data(), text.size());
    stored[text.size()] = '\0';
    // next and free move together; space of replaced texts returns only through Rebuild.
    hash->next += text.size() + 1;
    hash->free -= static_cast<int>(text.size() + 1);
    return stored;
}

bool HashReserve(KSzHash** hash, long long need) {
    const KSzHash* old = *hash;
    const double freeShare =
        static_cast<double>(old->bucketCount - old->count) / static_cast<double>(old->bucketCount);
    // With 31 slots, 24 used keys leave 7/31, about 0.23, so the table grows to 4 * 31 - 5 = 119.
    const bool growTable = freeShare < 0.25;
    if (growTable && old->bucketCount > (INT_MAX - 5) / 4) {
        return false;
    }
    const int buckets = growTable ? 4 * old->bucketCount - 5 : old->bucketCount;
    long long dataSize = old->dataSize;
    if (old->free <= need) {
        // Room for this need plus an estimate of what the remaining free slots will take.
        const long long perKey =
            old->count == 0
                ? need
                : static_cast<long long>(static_cast<double>(old->dataSize) / old->count);
        // With dataSize 512, 10 keys in 31 slots and need 20, perKey is 51 and the area becomes
        // 512 + 20 + 51 * 21 = 1603.
        dataSize += need + perKey * (old->bucketCount - old->count);
    } else if (!growTable) {
        return true;
    }
    KSzHash* rebuilt = Rebuild(old, buckets, dataSize);
    if (rebuilt == nullptr) {
        return false;
    }
    // The old block goes only after the rebuild succeeded, since Rebuild reads its texts and
    // failure must leave it usable.
    std::free(*hash);
    *hash = rebuilt;
    return true;
}

}  // namespace kavo::detail
