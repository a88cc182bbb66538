/*
 * Slots and texts share the hash's block, so one free suffices.
 */
#include <cstdlib>

#include "klibc_hash.h"

void KLIBCSzHashFree(KSzHash* hash) {
    std::free(hash);
}
