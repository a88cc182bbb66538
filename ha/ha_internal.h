// Shared private code of the HA library: the log line format, the files it
// reads and the one-key reader of key-value files.
#pragma once

#include <syslog.h>

#include <memory>
#include <span>
#include <string_view>

#include "kavo_ha.h"
#include "klibc_error.h"
#include "klibc_hash.h"
#include "klibc_list.h"
#include "util/sz_list.h"

// Every HA log line: "[HA-<level word>] <module>:<line>: <message>".
#define HA_LOG(priority, fmt, ...)                                                         \
    HALog((priority), "[HA-%s] %s:%d: " fmt, ::kavo::ha::LevelWord(priority), KAVO_MODULE, \
          __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace kavo::ha {

inline constexpr const char* kRunningFile = "/tmp/.ha.running";
inline constexpr const char* kNotRunningFile = "/tmp/.ha.not.running";
inline constexpr const char* kRoleActiveFile = "/tmp/ha_role_active";
inline constexpr const char* kCorosyncPidFile = "/var/run/corosync.pid";
inline constexpr const char* kPacemakerPidFile = "/var/run/pacemaker.pid";
inline constexpr const char* kNodeStatusFile = "/tmp/ha/ha_node_status";
inline constexpr const char* kPackageConfFile = "/usr/kavo/etc/packages/Failover/ha.conf";
inline constexpr const char* kConfCacheFile = "/tmp/.ha.conf";

// Values read from ha.conf are copied through a buffer of this size.
inline constexpr int kConfValueSize = 1024;

inline const char* LevelWord(int priority) {
    return priority == LOG_INFO ? "INFO" : "ERROR";
}

struct HashFree {
    void operator()(KSzHash* hash) const { KLIBCSzHashFree(hash); }
};
using UniqueHash = std::unique_ptr<KSzHash, HashFree>;

// Reads key from the key-value file at path into value. False when the file
// or the key is missing, the value does not fit or memory runs out (logged).
bool ReadConfKey(const char* path, const char* key, std::span<char, kConfValueSize> value);

}  // namespace kavo::ha
