/*
 * Makes file and directory changes last through a power cut by ordering syncs around renames. The
 * higher-level moves, replacements and removals rest on one primitive that syncs the source,
 * renames it, then syncs the target's directory. No state is kept between calls, so success is
 * judged from return values and from what is on disk.
 */
#include "updater_durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "klibc_proc.h"
#include "util/unique.h"

namespace kavo {

bool SyncPath(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && fsync(fd.get()) == 0;
}

namespace {

// The directory part of path ("." when it has none).
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/tmp/a" gives "/tmp", "/a" gives "/" and "a" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool RenameDurably(const std::string& from, const std::string& to) {
    return SyncPath(from) && std::rename(from.c_str(), to.c_str()) == 0 && SyncPath(ParentOf(to));
}

bool SyncFileSystemOf(const std::string& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}

bool ReplaceFileDurably(const std::string& path,
                        const std::function<bool(const std::string& temp)>& fill) {
    const std::string temp = path + ".tmp";
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    if (fill(temp) && RenameDurably(temp, path)) {
        return true;
    }
    const int error = errno;
    unlink(temp.c_str());
    errno = error;  // the failure's, for the caller's log
    return false;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    UniqueFile file(std::fopen(path.c_str(), "we"));
    // fclose flushes the buffer, so a full disk may show only there; release() hands over the
    // stream so that it is not closed twice.
    return file && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() &&
           std::fclose(file.release()) == 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Removal and renaming are safe to repeat: one that fails for a moment (an
// I/O error, a busy file) is tried once more before it counts as failed.
constexpr int kAttempts = 2;

bool RemoveTree(const std::string& path) {
    for (int attempt = 0; attempt < kAttempts && Exists(path); ++attempt) {
        KLIBCProcExec("/bin/rm", "-rf", "--", path.c_str());
    }
    return !Exists(path);
}

bool MoveDurably(const std::string& from, const std::string& to) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // When the rename worked but the directory sync failed, from is gone and a second rename
        // cannot succeed; only the sync is then repeated.
        if (RenameDurably(from, to) || (!Exists(from) && Exists(to) && SyncPath(ParentOf(to)))) {
            return true;
        }
    }
    return false;
}

bool DiscardTree(const std::string& path, const std::string& graveyard) {
    // The graveyard is emptied first because a directory cannot be renamed onto one that is not
    // empty.
    if (!RemoveTree(graveyard) || (Exists(path) && !MoveDurably(path, graveyard))) {
        return false;
    }
    return RemoveTree(graveyard);
}

}  // namespace kavo
