// The PKI library's key vault: "Sone.9" at the root of the second boot
// partition, 512 bytes sealed with the XSalsa20-Poly1305 secret box (tag first)
// around 496 bytes of plaintext. Key and nonce are never stored: they are
// derived from the device's serial number, its internal MAC addresses and its
// processor, the legacy key from the text of /proc/cpuinfo and the new key from
// the processor's cpuid identification. Functions answer true or false.
#pragma once

#include <cstddef>

inline constexpr size_t PKI_VAULT_PLAIN_SIZE = 496;
inline constexpr size_t PKI_VAULT_KEY_SIZE = 32;
inline constexpr size_t PKI_VAULT_NONCE_SIZE = 24;

// Mounts the second boot partition at "/tmp/bootmnt" under the boot lock (up to
// five attempts). True when mounted.
bool PKIVaultOpen();
// Unmounts it and releases the boot lock (up to five attempts).
bool PKIVaultClose();
// True when the vault opens with the new key.
bool PKIVaultIsNew();
// Opens the vault with the legacy key into buffer; size must be 496.
bool PKIVaultLoadLegacy(unsigned char* buffer, size_t size);
// Seals buffer (size 496) with the new key and replaces the vault with it. The
// old vault stays whole until the new one is complete on the partition.
bool PKIVaultFlush(const unsigned char* buffer, size_t size);
// The new key (32 bytes).
bool PKIVaultKeyGet(unsigned char* key);
// The legacy key (32 bytes).
bool PKIVaultLegacyKeyGet(unsigned char* key);
// The nonce of both keys (24 bytes).
bool PKIVaultNonceGet(unsigned char* nonce);
// Digests of length 16 to 64: of the serial number text, of the internal
// network interfaces' MAC addresses, of the processor's identification.
bool PKISerialDigest(unsigned char* out, size_t length);
bool PKIMacDigest(unsigned char* out, size_t length);
bool PKICpuDigest(unsigned char* out, size_t length);

namespace kavo {

// Owns the vault's partition from PKIVaultOpen to PKIVaultClose. The close
// comes also after a failed open: it gives back whatever the attempts still
// hold. Close() closes at once and tells how it went; later calls do nothing.
class ScopedVault {
  public:
    ScopedVault() : opened_(PKIVaultOpen()) {}
    ScopedVault(const ScopedVault&) = delete;
    ScopedVault& operator=(const ScopedVault&) = delete;
    ~ScopedVault() { Close(); }

    bool Opened() const { return opened_; }
    bool Close() {
        if (closed_) {
            return true;
        }
        closed_ = true;
        return PKIVaultClose();
    }

  private:
    bool opened_;
    bool closed_ = false;
};

}  // namespace kavo
