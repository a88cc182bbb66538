/*
 * Tells whether a vault of the right size exists that the current key and nonce do not open.
 * Failing to get the secrets or to read the box gives false, so false does not prove that the
 * vault opens.
 */
#include <syslog.h>

#include <array>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "vault_internal.h"

using kavo::detail::VaultRead;

bool PKIVaultIsNew() {
    kavo::detail::VaultSecrets secrets;
    if (!kavo::detail::LoadVaultSecrets(PKIVaultKeyGet, "fail to get key", &secrets)) {
        return false;
    }
    std::array<unsigned char, kavo::detail::kVaultBytes> box{};
    switch (kavo::detail::ReadVault(box)) {
        case VaultRead::kDone:
            break;
        case VaultRead::kShortRead:
            syslog(LOG_ERR, "unable to read the Vault");
            return false;
        default:
            // Missing, not a file or of another size: simply not a new vault.
            return false;
    }
    kavo::SecretBytes<kavo::detail::kPlainBytes> scratch;
    // A nonzero result means that the box failed authentication, through another key or nonce or
    // altered content.
    return crypto_secretbox_open_easy(scratch.data(), box.data(), box.size(), secrets.nonce.data(),
                                      secrets.key.data()) == 0;
}
