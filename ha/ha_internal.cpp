/*
 * Reads a single key by giving the general key-value reader a list of one, then copies the hit
 * from the hash into the caller's fixed buffer. The list and the hash belong to owning objects, so
 * early returns free them.
 */
#include "ha_internal.h"

#include <cerrno>
#include <cstring>

#include "klibc_file.h"

namespace kavo::ha {

namespace {

constexpr int kKeyBlockSize = 1024;

bool OutOfMemory() {
    HA_LOG(LOG_ERR, "%s", std::strerror(ENOMEM));
    KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
    return false;
}

}  // namespace

bool ReadConfKey(const char* path, const char* key, std::span<char, kConfValueSize> value) {
    kavo::UniqueSzList keys(kKeyBlockSize);
    UniqueHash pairs(KLIBCSzHashAlloc(kKeyBlockSize));
    if (!keys || !pairs) {
        return OutOfMemory();
    }
    if (KLIBCSzListPush(keys.address(), key) < 0) {
        return OutOfMemory();
    }
    // The reader gets the address of the hash pointer and could change it, so ownership is given
    // up for the call and whatever comes back is taken over, before the result is tested.
    KSzHash* hash = pairs.release();
    const int found = KLIBCFileGetKeys(path, keys.get(), &hash, "=");
    pairs.reset(hash);
    if (found < 0) {
        return false;
    }
    const char* text = KLIBCSzHashGetValue(pairs.get(), key);
    if (text == nullptr) {
        return false;
    }
    // The ending NUL needs room as well: 1023 characters fit, 1024 fail.
    if (HASnprintf(value.data(), value.size(), "%s", text) < 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(ENOBUFS));
        return false;
    }
    return true;
}

}  // namespace kavo::ha
