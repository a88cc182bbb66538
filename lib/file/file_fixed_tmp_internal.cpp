#include "file/file_fixed_tmp_internal.h"

#include <unistd.h>

namespace kavo::detail {

bool RemoveEntry(const char* path, const struct stat& st) {
    return (S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) == 0;
}

}  // namespace kavo::detail
