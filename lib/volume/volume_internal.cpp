/*
 * Takes literals, numbers and path components off the front of a text, so that reads chained with
 * && walk along a path. A read that succeeds moves rest_ past what it took, while one that fails
 * leaves both rest_ and its output untouched. Nothing is copied: the views point into the caller's
 * text, which must outlive them.
 */
#include "volume/volume_internal.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace kavo::detail {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool PathScanner::Literal(std::string_view literal) {
    if (!rest_.starts_with(literal)) {
        return false;
    }
    rest_.remove_prefix(literal.size());
    return true;
}

bool PathScanner::Int(int& value) {
    std::string_view text = rest_;
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !IsDigit(text.front())) {
        return false;
    }
    // Accumulate as a negative number so INT_MIN fits; saturate beyond the range.
    int64_t magnitude = 0;
    while (!text.empty() && IsDigit(text.front())) {
        // Growth stops above 2147483648, so magnitude stays at or below 21474836489 and cannot
        // overflow; later digits are still consumed.
        if (magnitude <= static_cast<int64_t>(INT_MAX) + 1) {
            magnitude = magnitude * 10 + (text.front() - '0');
        }
        text.remove_prefix(1);
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    value = signedValue > INT_MAX   ? INT_MAX
            : signedValue < INT_MIN ? INT_MIN
                                    : static_cast<int>(signedValue);
    rest_ = text;
    return true;
}

bool PathScanner::Component(std::string_view& component, size_t max) {
    // Without a slash find() gives npos, and the minimum falls to the text's size or max.
    // "usbshare1/x" gives "usbshare1"; a leading slash gives length 0.
    const size_t length = std::min(rest_.find('/'), std::min(rest_.size(), max));
    if (length == 0) {
        return false;
    }
    component = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return true;
}

int LeadingInt(std::string_view text) {
    int value = 0;
    PathScanner scanner(text);
    return scanner.Int(value) ? value : 0;
}

}  // namespace kavo::detail
