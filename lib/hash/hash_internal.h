// Layout arithmetic of the one-block KSzHash, its byte-sum hash, probing and
// growth. Only these helpers compute addresses inside the block.
#pragma once

#include <cstdint>
#include <string_view>

#include "klibc_hash.h"

namespace kavo::detail {

inline constexpr int kHashMinDataSize = 512;
inline constexpr int kHashInitialBuckets = 31;

// The slot table follows the header; the string area follows the table.
inline KSzHashSlot* HashSlots(KSzHash* hash) {
    return reinterpret_cast<KSzHashSlot*>(reinterpret_cast<char*>(hash) + sizeof(KSzHash));
}
inline const KSzHashSlot* HashSlots(const KSzHash* hash) {
    return reinterpret_cast<const KSzHashSlot*>(reinterpret_cast<const char*>(hash) +
                                                sizeof(KSzHash));
}

inline bool SlotIsEmpty(const KSzHashSlot& slot) {
    return slot.key == nullptr && slot.value == nullptr;
}
inline bool SlotIsUsed(const KSzHashSlot& slot) {
    return slot.key != nullptr;
}

// True when text points into the used part of the hash's block.
bool HashOwnsText(const KSzHash* hash, const char* text);

// Zero-filled block with `buckets` empty slots and a string area of dataSize
// bytes; null with 0x0200 recorded on allocation failure.
KSzHash* HashAllocateBlock(long long dataSize, int buckets);

inline char* HashStringArea(KSzHash* hash) {
    return reinterpret_cast<char*>(HashSlots(hash) + hash->bucketCount);
}

// Sum modulo 2^32 of the key's bytes read as little-endian 32-bit words, the
// last word padded with zero bytes.
uint32_t HashKeySum(std::string_view key);
int HashHomeSlot(const KSzHash* hash, const char* key);

// Slot holding key, or -1: probes forward from the home slot over removed
// entries until an empty slot or the home slot again.
int HashFindSlot(const KSzHash* hash, const char* key);

// Slot to store key in: its own slot, an empty home slot, or the first slot
// after home with a null key (empty or removed); -1 when there is none.
int HashChooseSlot(const KSzHash* hash, const char* key);

// Copies text and its zero to the next free byte of the string area. The caller
// has made sure free covers it.
char* HashStoreText(KSzHash* hash, std::string_view text);

// Makes room for `need` more bytes of string area, growing the slot table when
// fewer than a quarter of its slots are free. May replace *hash by a rebuilt
// block. False on failure, *hash then unchanged.
bool HashReserve(KSzHash** hash, long long need);

}  // namespace kavo::detail
