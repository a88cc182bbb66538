/*
 * Removes entries at fixed names and recognises shared sticky directories by examining the parent
 * of a path.
 */
#include "file/file_fixed_tmp_internal.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace kavo::detail {

bool RemoveEntry(const char* path, const struct stat& st) {
    // rmdir refuses a directory that still has entries, and unlink removes a link, not its target.
    return (S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) == 0;
}

bool InSharedStickyDirectory(const char* path) {
    const std::string_view name(path);
    const size_t slash = name.find_last_of('/');
    // "/tmp/x" gives "/tmp", "/x" gives "/", and a bare "x" gives the current directory.
    const std::string dir = slash == std::string_view::npos ? std::string(".")
                            : slash == 0                    ? std::string("/")
                                                            : std::string(name.substr(0, slash));
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
           (st.st_mode & S_IWOTH) != 0;
}

}  // namespace kavo::detail
