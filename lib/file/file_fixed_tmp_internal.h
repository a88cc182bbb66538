// Shared checks of the fixed-name operations: what an entry at a fixed /tmp
// name must be before root may use it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace kavo::detail {

// A regular file of this user with no second name: nobody else can have
// planted it, replaced it or linked it to a file elsewhere.
inline bool IsOwnPlainFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// A directory of this user (never a link to one).
inline bool IsOwnDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Removes whatever stands at path without following it: a link, FIFO, socket,
// device, foreign file or empty directory. False with errno set when it stays.
bool RemoveEntry(const char* path, const struct stat& st);

// True when path names an entry of a world-writable directory with the sticky
// bit (/tmp, /var/tmp, /dev/shm): any local user may have planted it, and once
// this user owns it nobody else can replace it.
bool InSharedStickyDirectory(const char* path);

}  // namespace kavo::detail
