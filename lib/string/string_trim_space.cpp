/*
 * Trims a text in place, or into destination when one is given, and returns the length of the
 * result. TrimSpaceView only selects the range to keep; the bytes are then moved to the start of
 * the output and terminated.
 */
#include <cstring>
#include <functional>
#include <string_view>

#include "klibc_error.h"
#include "klibc_string.h"
#include "string/string_internal.h"

namespace {

// Overlapping copies other than in place would read bytes already overwritten.
bool PointsIntoText(const char* text, size_t length, const char* p) {
    // std::less orders pointers into unrelated buffers too, which the built-in < does not promise.
    const std::less<const char*> less;
    return less(text, p) && less(p, text + length + 1);
}

}  // namespace

int KLIBCStrTrimSpace(char* source, char* destination) {
    if (source == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view text(source);
    if (destination != nullptr && destination != source &&
        PointsIntoText(source, text.size(), destination)) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    char* out = destination != nullptr ? destination : source;
    const std::string_view result = kavo::detail::TrimSpaceView(text);
    if (!result.empty()) {
        // In place, the old and new positions can overlap: "  abc" moves three bytes from offset 2
        // to 0, which memcpy does not allow.
        std::memmove(out, result.data(), result.size());
    }
    out[result.size()] = '\0';
    return static_cast<int>(result.size());
}
