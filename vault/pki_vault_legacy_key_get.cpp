#include <string_view>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "vault_internal.h"

namespace {

constexpr const char* kCpuInfoPath = "/proc/cpuinfo";
// Lines whose values change while the system runs take no part in the key.
constexpr std::string_view kVolatileLines[] = {"cpu MHz\t\t:", "bogomips\t:"};

bool IsVolatile(std::string_view line) {
    for (std::string_view marker : kVolatileLines) {
        if (line.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Hash of every line of /proc/cpuinfo, line end included, except the lines
// whose values change while the system runs.
bool LegacyCpuDigest(unsigned char* out, size_t length) {
    kavo::detail::KeyInputLines lines(kCpuInfoPath);
    kavo::SecretHashState hash;
    if (!lines.IsOpen() || !hash.Init(length)) {
        return false;
    }
    std::string_view line;
    while (lines.Next(&line)) {
        if (!IsVolatile(line) &&
            !hash.Update({reinterpret_cast<const unsigned char*>(line.data()), line.size()})) {
            return false;
        }
    }
    return !lines.Failed() && hash.Final(out, length);
}

}  // namespace

bool PKIVaultLegacyKeyGet(unsigned char* key) {
    if (key == nullptr) {
        return false;
    }
    return kavo::detail::DeriveKey(
        std::span<unsigned char, kavo::detail::kKeyBytes>(key, kavo::detail::kKeyBytes),
        LegacyCpuDigest);
}
