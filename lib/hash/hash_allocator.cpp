#include <algorithm>

#include "hash/hash_internal.h"
#include "klibc_error.h"
#include "klibc_hash.h"

KSzHash* KLIBCSzHashAlloc(int size) {
    KSzHash* hash = kavo::detail::HashAllocateBlock(std::max(size, kavo::detail::kHashMinDataSize),
                                                    kavo::detail::kHashInitialBuckets);
    if (hash == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
    }
    return hash;
}
