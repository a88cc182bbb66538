/*
 * Derives the vault key from PKICpuDigest into the caller's buffer, which must hold kKeyBytes
 * bytes.
 */
#include "kavo_vault.h"
#include "vault_internal.h"

bool PKIVaultKeyGet(unsigned char* key) {
    if (key == nullptr) {
        return false;
    }
    return kavo::detail::DeriveKey(
        std::span<unsigned char, kavo::detail::kKeyBytes>(key, kavo::detail::kKeyBytes),
        PKICpuDigest);
}
