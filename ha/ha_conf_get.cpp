/*
 * Looks up one HA setting by key number, first in the cache under /tmp and then in the package's
 * ha.conf, copying a value found there into the cache. Key number and index are turned into a key
 * name beforehand, so a bad pair fails before either file is read. The corosync key bypasses the
 * cache both when reading and when writing.
 */
#include <strings.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "ha_internal.h"
#include "klibc_file.h"
#include "util/bounded.h"

namespace {

using kavo::ha::kConfValueSize;

constexpr int kKeyNameSize = 32;
constexpr int kFirstFamily = HA_CONF_HA_IF;
constexpr int kMaxFamilyIndex = 11;

// Indexed by key number; from kFirstFamily on each name is followed by the index.
constexpr std::array<const char*, 41> kKeyNames = {
    "drbd_if",
    "drbd_if_origin",
    "drbd_ip0",
    "drbd_ip1",
    "drbd_netmask",
    "drbd_bond_mode_origin",
    "drbd_mtu_origin",
    "host0",
    "host1",
    "ip0",
    "ip1",
    "ping_serv_ip",
    "corosync_key",
    "ha_sn",
    "ha_sn_custom",
    "ha_model",
    "ha_unique",
    "ha_hostname",
    "ha_if_main",
    "ha_gateway",
    "begin_time",
    "is_hybrid",
    "model_group",
    "model0",
    "model1",
    "maxdisks0",
    "maxdisks1",
    "sn0",
    "sn1",
    "lan_num",
    "ha_if",
    "ha_ip",
    "ha_netmask",
    "ha_if_enabled",
    "ha_bond_if",
    "ha_bond_ip",
    "ha_bond_netmask",
    "ha_bond_if_enabled",
    "ha_mac_",
    "mac0_",
    "mac1_",
};

// Keys below kFirstFamily ignore the index. Later ones need an index from 0 to 11, which is
// appended in decimal: "ha_if" with index 2 gives "ha_if2".
bool BuildKeyName(int key, int index, std::span<char, kKeyNameSize> name) {
    if (key < 0 || key >= static_cast<int>(kKeyNames.size())) {
        return false;
    }
    if (key < kFirstFamily) {
        return kavo::CopyBounded(name, kKeyNames[key]);
    }
    if (index < 0 || index > kMaxFamilyIndex) {
        return false;
    }
    return kavo::FormatBounded(name, "%s%d", kKeyNames[key], index);
}

// The corosync key is a secret: it must never land in a world-readable cache.
bool IsCacheable(int key) {
    return key != HA_CONF_COROSYNC_KEY;
}

bool ReadCached(int key, const char* name, std::span<char, kConfValueSize> value) {
    using namespace kavo::ha;
    // A cache another user planted in /tmp is never read; writing replaces it.
    return IsCacheable(key) && KLIBCFileExistFixedTmp(kConfCacheFile) == 1 &&
           ReadConfKey(kConfCacheFile, name, value);
}

bool ReadFromPackage(int key, const char* name, std::span<char, kConfValueSize> value) {
    using namespace kavo::ha;
    if (!ReadConfKey(kPackageConfFile, name, value)) {
        return false;
    }
    // A failed cache write is only logged: the value is already in hand, and the next lookup can
    // go to the package file again.
    if (IsCacheable(key) && KLIBCFileSetKeyValue(kConfCacheFile, name, value.data(), nullptr) < 0) {
        HA_LOG(LOG_ERR, "Failed to set key");
    }
    return true;
}

}  // namespace

int HAConfGet(int key, int index, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return -1;
    }
    std::array<char, kKeyNameSize> name{};
    if (!BuildKeyName(key, index, name)) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        HA_LOG(LOG_ERR, "Failed to get the key of conf type %d, idx %d", key, index);
        return -1;
    }
    std::array<char, kConfValueSize> value{};
    // The order decides which file wins: the package file is read only when the cache yields
    // nothing, so a cached value hides a later change in ha.conf for as long as the cache file
    // holds it.
    const bool found =
        ReadCached(key, name.data(), value) || ReadFromPackage(key, name.data(), value);
    if (found) {
        kavo::CopyBounded({buffer, static_cast<size_t>(size)}, value.data());
    }
    // Runs on the failure path too. A plain memset could be optimised away here because the buffer
    // is not read again.
    explicit_bzero(value.data(), value.size());  // may have held the corosync key
    return found ? 0 : -1;
}
