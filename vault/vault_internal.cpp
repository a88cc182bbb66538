/*
 * Derives keys, loads them with the nonce and reads the sealed vault file. Key derivation hashes
 * three device digests, while the line reader supplies text in a buffer it wipes. Reading checks
 * the opened file before taking its bytes and reports the outcome as a VaultRead. The flush
 * observer is the one piece of state shared between calls.
 */
#include "vault_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "util/unique.h"

namespace kavo::detail {

namespace {

FlushObserver flushObserver = nullptr;

// Room for the longest line of cpuinfo (its flags) without getline moving the
// buffer, which would free a copy of the line unwiped.
constexpr size_t kLineBufferSize = 16384;

// Reads until the buffer is full, the file ends or an error other than EINTR.
size_t ReadFully(int fd, std::span<unsigned char> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        // A read may return less than asked: after 200 of 512 bytes, the next asks for 312 at
        // offset 200.
        const ssize_t n = read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    return done;
}

VaultRead ReadOpenVault(int fd, std::span<unsigned char, kVaultBytes> box) {
    struct stat st {};
    // Checks the open descriptor, not the path, so the file examined is the one read.
    if (fstat(fd, &st) != 0) {
        return VaultRead::kStatFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        return VaultRead::kNotRegular;
    }
    if (st.st_size != off_t(kVaultBytes)) {
        return VaultRead::kWrongSize;
    }
    return ReadFully(fd, box) == box.size() ? VaultRead::kDone : VaultRead::kShortRead;
}

}  // namespace

bool ValidDigestLength(size_t length) {
    return length >= crypto_generichash_BYTES_MIN && length <= crypto_generichash_BYTES_MAX;
}

bool DeriveKey(std::span<unsigned char, kKeyBytes> key, CpuDigestFn cpuDigest) {
    SecretBytes<kDigestBytes> serial;
    SecretBytes<kDigestBytes> mac;
    SecretBytes<kDigestBytes> cpu;
    SecretHashState hash;
    // The && chain fixes the order of the hash input, 48 bytes in all; another order would give
    // another key. The first failure skips the rest.
    return hash.Init(key.size()) && PKISerialDigest(serial.data(), serial.size()) &&
           hash.Update(serial.span()) && PKIMacDigest(mac.data(), mac.size()) &&
           hash.Update(mac.span()) && cpuDigest(cpu.data(), cpu.size()) &&
           hash.Update(cpu.span()) && hash.Final(key.data(), key.size());
}

KeyInputLines::KeyInputLines(const char* path)
    : file_(std::fopen(path, "re")),
      buffer_(static_cast<char*>(std::malloc(kLineBufferSize))),
      capacity_(buffer_ != nullptr ? kLineBufferSize : 0) {}

KeyInputLines::~KeyInputLines() {
    if (buffer_ != nullptr) {
        // getline updates capacity_ when it grows the buffer, so this wipes the full current size.
        sodium_memzero(buffer_, capacity_);
        std::free(buffer_);
    }
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// The view points into buffer_, so it holds only until the next call or destruction.
bool KeyInputLines::Next(std::string_view* line) {
    if (file_ == nullptr) {
        return false;
    }
    const ssize_t length = getline(&buffer_, &capacity_, file_);
    if (length < 0) {
        return false;
    }
    *line = std::string_view(buffer_, size_t(length));
    return true;
}

bool KeyInputLines::Failed() const {
    return file_ == nullptr || std::ferror(file_) != 0;
}

VaultRead ReadVault(std::span<unsigned char, kVaultBytes> box) {
    // Never through a link, and never blocked by a FIFO: only a regular file
    // is a vault.
    UniqueFd vault(open(kVaultPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!vault) {
        return VaultRead::kOpenFailed;
    }
    const VaultRead result = ReadOpenVault(vault.get(), box);
    // release() gives up ownership first, so the descriptor isn't closed twice. A failed close
    // leaves the read's result unchanged.
    if (close(vault.release()) != 0) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    }
    return result;
}

void SetFlushObserver(FlushObserver observer) {
    flushObserver = observer;
}

// Does nothing until an observer is set.
void NotifyFlushPoint(FlushPoint point) {
    if (flushObserver != nullptr) {
        flushObserver(point);
    }
}

bool LoadVaultSecrets(KeyGetFn getKey, const char* keyFailure, VaultSecrets* secrets) {
    if (!getKey(secrets->key.data())) {
        syslog(LOG_ERR, "%s", keyFailure);
        return false;
    }
    // On failure here the key is already filled in; it stays in secrets until the caller's object
    // goes away.
    if (!PKIVaultNonceGet(secrets->nonce.data())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return true;
}

}  // namespace kavo::detail
