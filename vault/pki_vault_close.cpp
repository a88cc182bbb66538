/*
 * Calls KAVOBoot2Umount up to five times without a pause, until one call succeeds.
 */
#include "kavo_boot.h"
#include "kavo_vault.h"

namespace {
constexpr int kAttempts = 5;
}

bool PKIVaultClose() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (KAVOBoot2Umount() == 0) {
            return true;
        }
    }
    return false;
}
