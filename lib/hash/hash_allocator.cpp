/*
 * Lays out a hash as one zeroed block holding the header, the slot table and the string area, so a
 * single free releases it all.
 */
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "hash/hash_internal.h"
#include "klibc_error.h"
#include "klibc_hash.h"

namespace kavo::detail {

// Every hash block comes from here, the first ones and the rebuilt ones alike.
KSzHash* HashAllocateBlock(long long dataSize, int buckets) {
    // dataSize and free are ints, so a larger request must fail before the casts below.
    if (dataSize > INT_MAX) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const size_t bytes = sizeof(KSzHash) + static_cast<size_t>(buckets) * sizeof(KSzHashSlot) +
                         static_cast<size_t>(dataSize);
    auto* hash = static_cast<KSzHash*>(std::calloc(1, bytes));
    if (hash == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    hash->dataSize = static_cast<int>(dataSize);
    hash->free = hash->dataSize;
    hash->bucketCount = buckets;
    hash->count = 0;
    // HashStringArea reads bucketCount, so that field must be set first.
    hash->next = HashStringArea(hash);
    return hash;
}

}  // namespace kavo::detail

KSzHash* KLIBCSzHashAlloc(int size) {
    // A small or negative size is raised to 512.
    return kavo::detail::HashAllocateBlock(std::max(size, kavo::detail::kHashMinDataSize),
                                           kavo::detail::kHashInitialBuckets);
}
