/*
 * Adds the names in one directory, not its subdirectories, to the caller's list, filtered by kind
 * and an optional pattern. Each name is checked for kind first and matched against the pattern
 * second. Names are stored without the directory part.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_list.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr size_t kEntryPathSize = 4096;

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Whether the entry is of a kind the flags ask for; entries that cannot be
// examined do not qualify.
bool IsWantedKind(const char* dir, const char* name, int flags) {
    char path[kEntryPathSize];
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory and a dangling link is
    // left out.
    if (!kavo::FormatBounded(path, "%s/%s", dir, name) || stat(path, &st) != 0) {
        return false;
    }
    return ((flags & KLIBC_ENUM_DIR_DIRS) != 0 && S_ISDIR(st.st_mode)) ||
           ((flags & KLIBC_ENUM_DIR_FILES) != 0 && S_ISREG(st.st_mode));
}

}  // namespace

int KLIBCFileEnumDir(const char* dir, const char* pattern, KSzList** list, int flags) {
    if (dir == nullptr || list == nullptr || *list == nullptr || flags < 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const kavo::UniqueDir directory(opendir(dir));
    if (!directory) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    // Naming neither kind means both; without this default IsWantedKind would reject every entry.
    if ((flags & (KLIBC_ENUM_DIR_DIRS | KLIBC_ENUM_DIR_FILES)) == 0) {
        flags |= KLIBC_ENUM_DIR_DIRS | KLIBC_ENUM_DIR_FILES;
    }
    while (const dirent* entry = readdir(directory.get())) {
        if (IsDotOrDotDot(entry->d_name) || !IsWantedKind(dir, entry->d_name, flags)) {
            continue;
        }
        if (pattern != nullptr && KLIBCFileLineMatch(entry->d_name, pattern, flags) != 1) {
            continue;
        }
        KLIBCSzListPush(list, entry->d_name);  // a name that cannot be added is skipped
    }
    // Read through the caller's pointer after the pushes. Names that were in the list before the
    // call are counted too.
    return (*list)->count;
}
