#include <cstring>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"

int KLIBCFileLineKeyMatch(char* line, const char* key) {
    if (line == nullptr || key == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    if (kavo::detail::IsCommentLine(line)) {
        return 0;
    }
    const auto parts = kavo::detail::SplitKeyLine(line);
    const bool matches = parts && kavo::detail::KeyFieldIs(*parts, key);
    // Callers rely on the cut: what is left is the key as the line spells it.
    if (char* firstEquals = std::strchr(line, '='); firstEquals != nullptr) {
        *firstEquals = '\0';
    }
    return matches ? 1 : 0;
}
