#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "kavo_vault.h"
#include "vault_internal.h"

namespace {

constexpr const char* kInterfaceCountPath = "/proc/sys/kernel/kavo_internal_netif_num";
constexpr const char* kMacAddressesPath = "/proc/sys/kernel/kavo_mac_addresses";
constexpr unsigned kMaxInterfaces = 65535;
constexpr size_t kMacBytes = 6;
// Twelve hexadecimal digits and the line end.
constexpr size_t kMacLineLength = 13;

struct GuardedFree {
    void operator()(unsigned char* p) const { sodium_free(p); }
};
using GuardedBytes = std::unique_ptr<unsigned char[], GuardedFree>;

// The number of internal interfaces: 1 to 65535, else false. Content that is
// not a number counts as 0.
bool ReadInterfaceCount(unsigned* count) {
    FILE* file = std::fopen(kInterfaceCountPath, "re");
    if (file == nullptr) {
        return false;
    }
    unsigned value = 0;
    if (std::fscanf(file, "%u", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    *count = value;
    return value >= 1 && value <= kMaxInterfaces;
}

bool ParseMacLine(std::string_view line, std::span<unsigned char, kMacBytes> out) {
    if (line.size() != kMacLineLength) {
        return false;
    }
    unsigned bytes[kMacBytes] = {};
    // getline ends the line with a NUL, which sscanf relies on.
    const bool parsed = std::sscanf(line.data(), "%2x%2x%2x%2x%2x%2x", &bytes[0], &bytes[1],
                                    &bytes[2], &bytes[3], &bytes[4], &bytes[5]) == int(kMacBytes);
    if (parsed) {
        std::copy(std::begin(bytes), std::end(bytes), out.begin());
    }
    sodium_memzero(bytes, sizeof bytes);
    return parsed;
}

// The first count lines of the MAC address file, six bytes each, in order.
bool ReadMacAddresses(unsigned count, std::span<unsigned char> out) {
    kavo::detail::KeyInputLines lines(kMacAddressesPath);
    for (unsigned i = 0; i < count; ++i) {
        std::string_view line;
        if (!lines.Next(&line) ||
            !ParseMacLine(line, out.subspan(size_t(i) * kMacBytes).first<kMacBytes>())) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PKIMacDigest(unsigned char* out, size_t length) {
    if (out == nullptr || !kavo::detail::ValidDigestLength(length) || sodium_init() < 0) {
        return false;
    }
    unsigned count = 0;
    if (!ReadInterfaceCount(&count)) {
        return false;
    }
    const size_t total = size_t(count) * kMacBytes;
    GuardedBytes macs(static_cast<unsigned char*>(sodium_malloc(total)));
    if (!macs || !ReadMacAddresses(count, {macs.get(), total})) {
        return false;
    }
    return crypto_generichash(out, length, macs.get(), total, nullptr, 0) == 0;
}
