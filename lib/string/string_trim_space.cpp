#include <cstring>
#include <functional>
#include <string_view>

#include "klibc_error.h"
#include "klibc_string.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

// Overlapping copies other than in place would read bytes already overwritten.
bool PointsIntoText(const char* text, size_t length, const char* p) {
    const std::less<const char*> less;
    return less(text, p) && less(p, text + length + 1);
}

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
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
    const std::string_view result = Trimmed(text);
    if (!result.empty()) {
        std::memmove(out, result.data(), result.size());
    }
    out[result.size()] = '\0';
    return static_cast<int>(result.size());
}
