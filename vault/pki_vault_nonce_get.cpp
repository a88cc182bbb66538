/*
 * The nonce is the serial digest at 24 bytes, recomputed each call.
 */
#include "kavo_vault.h"
#include "vault_internal.h"

bool PKIVaultNonceGet(unsigned char* nonce) {
    return PKISerialDigest(nonce, kavo::detail::kNonceBytes);
}
