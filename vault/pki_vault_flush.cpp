#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kavo_vault.h"
#include "util/secret_bytes.h"
#include "util/unique.h"
#include "vault_internal.h"

using kavo::detail::FlushPoint;
using kavo::detail::kVaultBytes;

namespace {

// What the new vault takes over from the one it replaces; a vault created
// where none was is read-only for its owner.
struct VaultPermissions {
    bool replacing = false;
    mode_t mode = 0400;
    uid_t uid = 0;
    gid_t gid = 0;
};

VaultPermissions CurrentPermissions() {
    struct stat st {};
    if (lstat(kavo::detail::kVaultPath, &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return {true, mode_t(st.st_mode & 07777), st.st_uid, st.st_gid};
}

bool FlushFailed(const char* step) {
    syslog(LOG_CRIT, "unable to flush the Vault (%s), %s", step, strerror(errno));
    return false;
}

// A fresh file beside the vault. One left by an interrupted rewrite never was
// the vault: it is removed first.
kavo::UniqueFd CreateTemp() {
    unlink(kavo::detail::kVaultTempPath);
    return kavo::UniqueFd(open(kavo::detail::kVaultTempPath,
                               O_WRONLY | O_CREAT | O_EXCL | O_SYNC | O_NOFOLLOW | O_CLOEXEC,
                               0400));
}

bool ApplyPermissions(int fd, const VaultPermissions& permissions) {
    if (!permissions.replacing) {
        return true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if ((st.st_uid != permissions.uid || st.st_gid != permissions.gid) &&
        fchown(fd, permissions.uid, permissions.gid) != 0) {
        return false;
    }
    return (st.st_mode & 07777) == permissions.mode || fchmod(fd, permissions.mode) == 0;
}

// The whole box in one write.
bool WriteBox(int fd, std::span<const unsigned char, kVaultBytes> box) {
    ssize_t written;
    do {
        written = write(fd, box.data(), box.size());
    } while (written < 0 && errno == EINTR);
    if (written >= 0 && size_t(written) != box.size()) {
        errno = EIO;
    }
    return written >= 0 && size_t(written) == box.size();
}

bool SyncDirectory() {
    kavo::UniqueFd directory(
        open(kavo::detail::kVaultDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory && fsync(directory.get()) == 0;
}

// Writes the box to a temporary file, makes it durable and renames it over the
// vault, so that the old vault stays whole until the new one replaces it.
bool ReplaceVault(std::span<const unsigned char, kVaultBytes> box) {
    const VaultPermissions permissions = CurrentPermissions();
    kavo::UniqueFd temp = CreateTemp();
    if (!temp) {
        return FlushFailed("open");
    }
    kavo::ScopeGuard removeTemp([] { unlink(kavo::detail::kVaultTempPath); });
    if (!ApplyPermissions(temp.get(), permissions)) {
        return FlushFailed("open");
    }
    if (!WriteBox(temp.get(), box)) {
        return FlushFailed("write");
    }
    kavo::detail::NotifyFlushPoint(FlushPoint::kTempWritten);
    if (fsync(temp.get()) != 0) {
        return FlushFailed("fsync");
    }
    if (close(temp.release()) != 0) {
        return FlushFailed("close");
    }
    kavo::detail::NotifyFlushPoint(FlushPoint::kBeforeRename);
    if (rename(kavo::detail::kVaultTempPath, kavo::detail::kVaultPath) != 0) {
        return FlushFailed("rename");
    }
    removeTemp.Dismiss();
    kavo::detail::NotifyFlushPoint(FlushPoint::kAfterRename);
    // The rename itself must survive a power cut before the caller goes on.
    return SyncDirectory() || FlushFailed("fsync");
}

}  // namespace

bool PKIVaultFlush(const unsigned char* buffer, size_t size) {
    if (buffer == nullptr || size != kavo::detail::kPlainBytes) {
        return false;
    }
    kavo::detail::VaultSecrets secrets;
    if (!kavo::detail::LoadVaultSecrets(PKIVaultKeyGet, "fail to get key", &secrets)) {
        return false;
    }
    std::array<unsigned char, kVaultBytes> box{};
    if (crypto_secretbox_easy(box.data(), buffer, size, secrets.nonce.data(), secrets.key.data()) !=
        0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    return ReplaceVault(box);
}
