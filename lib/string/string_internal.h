// The trim rule of KLIBCStrTrimSpace, shared with the readers that apply it in
// place over a line instead of on a copy.
#pragma once

#include <string_view>

namespace kavo::detail {

inline constexpr std::string_view kTrimmedSpace = " \t\r\n";

// Space, tab, CR and LF off both ends, then one pair of enclosing double
// quotes off a text of two characters or more.
constexpr std::string_view TrimSpaceView(std::string_view text) {
    const size_t first = text.find_first_not_of(kTrimmedSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    text = text.substr(first, text.find_last_not_of(kTrimmedSpace) - first + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

}  // namespace kavo::detail
