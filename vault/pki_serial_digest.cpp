/*
 * Hashes the serial number's text into a digest of the requested length. ReadSerialNumber picks
 * the source, and any result of it other than 0 ends the call with false.
 */
#include <cstring>

#include "kavo_disk.h"
#include "kavo_vault.h"
#include "klibc_file.h"
#include "util/secret_bytes.h"
#include "vault_internal.h"

namespace {

constexpr int kSupportXaSize = 255;

// The HA pair's serial number where the model supports it ("support_xa"),
// else the device's own. 0, or -1.
int ReadSerialNumber(char* buffer, int size) {
    char supportXa[kSupportXaSize] = {};
    // The result is not checked: the buffer starts zeroed, and anything but exactly "yes" selects
    // the device's own number.
    KLIBCFileGetKeyValue("/etc.defaults/kavoinfo.conf", "support_xa", supportXa, sizeof supportXa,
                         0);
    if (std::strcmp(supportXa, "yes") == 0) {
        return KAVOSerialNumberGetEx(buffer, size);
    }
    return KAVOSerialNumberGet(buffer, size);
}

}  // namespace

bool PKISerialDigest(unsigned char* out, size_t length) {
    if (out == nullptr || !kavo::detail::ValidDigestLength(length)) {
        return false;
    }
    kavo::SecretBytes<KAVO_SERIAL_SIZE> serial;
    if (ReadSerialNumber(serial.chars(), int(serial.size())) != 0) {
        return false;
    }
    // Only the text is hashed, so bytes after its end do not affect the digest; the bound covers a
    // buffer filled without a NUL.
    const size_t textLength = strnlen(serial.chars(), serial.size());
    return crypto_generichash(out, length, serial.data(), textLength, nullptr, 0) == 0;
}
