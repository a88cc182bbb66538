// Shared by the vault modules: the vault's place and size, the key derivation
// and the checked read of the vault file.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "util/secret_bytes.h"

namespace kavo::detail {

inline constexpr size_t kDigestBytes = 16;
inline constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
inline constexpr size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
inline constexpr size_t kVaultBytes = 512;
inline constexpr size_t kPlainBytes = kVaultBytes - crypto_secretbox_MACBYTES;
static_assert(kKeyBytes == 32 && kNonceBytes == 24 && kPlainBytes == 496);

inline constexpr const char* kVaultDirectory = "/tmp/bootmnt";
inline constexpr const char* kVaultPath = "/tmp/bootmnt/Sone.9";
// The new vault is written here first and renamed over the old one.
inline constexpr const char* kVaultTempPath = "/tmp/bootmnt/Sone.9.tmp";

// Every digest routine takes output lengths from 16 to 64 bytes only.
bool ValidDigestLength(size_t length);

// A digest routine of the processor: PKICpuDigest, or the legacy one of the
// text of /proc/cpuinfo.
using CpuDigestFn = bool (*)(unsigned char* out, size_t length);
// Hash(32) of serial digest, MAC digest and the processor's digest, in that
// order, each 16 bytes.
bool DeriveKey(std::span<unsigned char, kKeyBytes> key, CpuDigestFn cpuDigest);

// Reads a file line by line with an unbounded line reader whose buffer is
// wiped before it is freed: the lines are inputs of the keys.
class KeyInputLines {
  public:
    explicit KeyInputLines(const char* path);
    KeyInputLines(const KeyInputLines&) = delete;
    KeyInputLines& operator=(const KeyInputLines&) = delete;
    ~KeyInputLines();

    bool IsOpen() const { return file_ != nullptr; }
    // The next line with its line end; false at the end of the file or on a
    // read error (then Failed() tells).
    bool Next(std::string_view* line);
    bool Failed() const;

  private:
    FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
};

// A key of one generation and the nonce that both share, in memory that is
// wiped when it goes away.
struct VaultSecrets {
    kavo::SecretBytes<kKeyBytes> key;
    kavo::SecretBytes<kNonceBytes> nonce;
};
using KeyGetFn = bool (*)(unsigned char* key);
// Loads the key of getKey and the nonce; false after logging keyFailure or
// "fail to get nonce".
bool LoadVaultSecrets(KeyGetFn getKey, const char* keyFailure, VaultSecrets* secrets);

enum class VaultRead { kDone, kOpenFailed, kStatFailed, kNotRegular, kWrongSize, kShortRead };
// Reads the vault: a regular file (never through a link) of exactly 512 bytes.
// On kOpenFailed errno tells why. A failed close is logged here.
VaultRead ReadVault(std::span<unsigned char, kVaultBytes> box);

// The points of the vault's rewrite. Tests stop the process at each of them to
// show that the vault opens with one of the two keys whatever happens.
enum class FlushPoint { kTempWritten, kBeforeRename, kAfterRename };
using FlushObserver = void (*)(FlushPoint);
void SetFlushObserver(FlushObserver observer);
void NotifyFlushPoint(FlushPoint point);

}  // namespace kavo::detail
