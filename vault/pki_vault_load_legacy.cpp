/*
 * Decrypts the vault file with the legacy key into the caller's buffer. Key and nonce are loaded
 * first, so a failure there ends the call before the file is opened. The sealed bytes then go
 * through a local box, and plaintext is written only once their MAC has been verified.
 */
#include <syslog.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "vault_internal.h"

using kavo::detail::VaultRead;

namespace {

// Logs why the vault could not be read; true when it was.
bool VaultWasRead(VaultRead result) {
    switch (result) {
        case VaultRead::kDone:
            return true;
        case VaultRead::kOpenFailed:
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
            break;
        case VaultRead::kStatFailed:
            break;
        case VaultRead::kNotRegular:
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
            break;
        case VaultRead::kWrongSize:
            syslog(LOG_CRIT, "invalid Vault: st_size");
            break;
        case VaultRead::kShortRead:
            syslog(LOG_ERR, "unable to read the Vault");
            break;
    }
    return false;
}

}  // namespace

bool PKIVaultLoadLegacy(unsigned char* buffer, size_t size) {
    // The size must match exactly: 512 sealed bytes less the 16-byte MAC leave 496.
    if (buffer == nullptr || size != kavo::detail::kPlainBytes) {
        return false;
    }
    kavo::detail::VaultSecrets secrets;
    if (!kavo::detail::LoadVaultSecrets(PKIVaultLegacyKeyGet, "fail to get legacy key", &secrets)) {
        return false;
    }
    std::array<unsigned char, kavo::detail::kVaultBytes> box{};
    if (!VaultWasRead(kavo::detail::ReadVault(box))) {
        return false;
    }
    // Returns nonzero when the MAC doesn't match, as with a different key or nonce or a changed
    // byte.
    if (crypto_secretbox_open_easy(buffer, box.data(), box.size(), secrets.nonce.data(),
                                   secrets.key.data()) != 0) {
        syslog(LOG_ERR, "fail to decrypt vault");
        return false;
    }
    return true;
}
