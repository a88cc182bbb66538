/*
 * Hashes what the processor says about itself: its signature register, then its brand text. Both
 * are read through CPUID into fixed byte layouts and fed to one hash in that order. PKIVaultKeyGet
 * derives the vault key from this digest, so a change to the order, layout or length of the input
 * changes the key.
 */
#include <cpuid.h>

#include <algorithm>
#include <cstdint>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "vault_internal.h"

namespace {

constexpr unsigned kSignatureLeaf = 1;
constexpr unsigned kBrandLeaves[] = {0x80000002, 0x80000003, 0x80000004};
constexpr size_t kBrandBytes = 48;

// Shifting fixes the byte order whatever the host's own is: 0x000906EA is stored as EA 06 09 00.
void StoreLittleEndian(uint32_t value, unsigned char* out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Register EAX of leaf 1, stored little-endian.
bool ReadSignature(kavo::SecretBytes<4>& signature) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Zero means that the processor does not offer this leaf.
    if (__get_cpuid(kSignatureLeaf, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    StoreLittleEndian(eax, signature.data());
    return true;
}

// The 48 bytes of the brand string leaves; the text ends at its first zero.
bool ReadBrand(kavo::SecretBytes<kBrandBytes>& brand) {
    std::span<unsigned char> out = brand.span();
    // Three leaves of four registers with four bytes each fill the 48 bytes exactly. Leaves and
    // registers must keep this order for the text to read correctly.
    for (unsigned leaf : kBrandLeaves) {
        unsigned regs[4] = {};
        if (__get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]) == 0) {
            return false;
        }
        for (unsigned reg : regs) {
            StoreLittleEndian(reg, out.data());
            out = out.subspan(4);
        }
    }
    return true;
}

}  // namespace

bool PKICpuDigest(unsigned char* out, size_t length) {
    if (out == nullptr || !kavo::detail::ValidDigestLength(length)) {
        return false;
    }
    kavo::SecretBytes<4> signature;
    kavo::SecretBytes<kBrandBytes> brand;
    if (!ReadSignature(signature) || !ReadBrand(brand)) {
        return false;
    }
    const auto text = brand.span();
    // Without a zero byte, find returns the end and all 48 bytes are hashed.
    const size_t brandLength = size_t(std::find(text.begin(), text.end(), 0) - text.begin());
    kavo::SecretHashState hash;
    return hash.Init(length) && hash.Update(signature.span()) &&
           hash.Update(text.first(brandLength)) && hash.Final(out, length);
}
