#include "kavo_boot.h"
#include "kavo_vault.h"

namespace {
constexpr int kAttempts = 5;
}

bool PKIVaultOpen() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (KAVOBoot2Mount() == 0) {
            return true;
        }
        // A failed mount has already given everything back; this unmount
        // changes nothing then.
        KAVOBoot2Umount();
    }
    return false;
}
