#include <sodium.h>
#include <unistd.h>

#include "kavo_log.h"
#include "kavo_vault.h"
#include "updater_hook_lib.h"
#include "util/secret_bytes.h"

namespace {

// The PKI library copies that packages carry; once the vault has the new key
// they must give way to the system's own library.
constexpr const char* kPackagePkiLibraries[] = {
    "/var/packages/Palanquin/target/lib/libkavopki.so",
    "/var/packages/Palanquin/target/lib/libkavopki.so.6",
    "/var/packages/GuestHost/target/lib/libkavopki.so",
    "/var/packages/GuestHost/target/lib/libkavopki.so.6",
    "/var/packages/Quorvel-Relay/target/lib/libkavopki.so",
    "/var/packages/Quorvel-Relay/target/lib/libkavopki.so.6",
    "/var/packages/Vandrel/target/lib/libkavopki.so",
    "/var/packages/Vandrel/target/lib/libkavopki.so.6",
};

void RemovePackagePkiLibraries() {
    for (const char* path : kPackagePkiLibraries) {
        unlink(path);  // a copy that is missing or stays is no failure
    }
}

// The migration on the mounted partition: true when the vault has the new key.
bool MigrateVault() {
    if (PKIVaultIsNew()) {
        KAVO_LOG("new vault, skip update");
        return true;
    }
    kavo::SecretBytes<PKI_VAULT_PLAIN_SIZE> plaintext;
    if (!PKIVaultLoadLegacy(plaintext.data(), plaintext.size())) {
        KAVO_LOG("UpdateKavoPKIVaultKey fail (load)");
        return false;
    }
    if (!PKIVaultFlush(plaintext.data(), plaintext.size())) {
        KAVO_LOG("UpdateKavoPKIVaultKey fail (flush)");
        return false;
    }
    RemovePackagePkiLibraries();
    return true;
}

}  // namespace

int UpdateKavoPKIVaultKey() {
    if (sodium_init() == -1) {
        return -1;
    }
    kavo::ScopedVault vault;
    bool migrated = false;
    if (!vault.Opened()) {
        KAVO_LOG("UpdateKavoPKIVaultKey fail (open)");
    } else {
        migrated = MigrateVault();
    }
    if (!vault.Close()) {
        KAVO_LOG("UpdateKavoPKIVaultKey fail (close)");
    }
    return migrated ? 0 : -1;
}
