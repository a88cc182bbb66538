/*
 * Tests whether a line has a pattern at its start, at its end or anywhere, as the flags choose;
 * comment lines match nothing. Ignoring case runs the same test on upper-cased heap copies of both
 * strings, and a failed copy gives 0, just like no match.
 */
#include <cstdlib>
#include <string_view>

#include "file/file_internal.h"
#include "klibc_error.h"
#include "klibc_file.h"
#include "klibc_string.h"

namespace {

using namespace kavo;

// Upper-cased heap copy of text; null when the conversion or allocation failed
// (allocation failures are recorded).
UniqueMalloc<char> UpperCopy(const char* text) {
    // Measured first without a buffer, because upper-casing UTF-8 can change the byte count.
    const int length = KLIBCUnicodeUTF8StrUpper(text, nullptr, 0);
    if (length < 0) {
        return nullptr;
    }
    UniqueMalloc<char> copy(static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)));
    if (!copy) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (KLIBCUnicodeUTF8StrUpper(text, copy.get(), length + 1) != length) {
        return nullptr;
    }
    return copy;
}

bool Matches(std::string_view line, std::string_view pattern, int flags) {
    // Tested first, so START wins when both flags are set.
    if ((flags & KLIBC_LINE_MATCH_START) != 0) {
        return line.find(pattern) == 0;
    }
    if ((flags & KLIBC_LINE_MATCH_END) != 0) {
        // The cut lets "a=1\n" end with "1".
        const size_t newline = line.rfind('\n');
        if (newline != std::string_view::npos) {
            line = line.substr(0, newline);
        }
        return line.ends_with(pattern);
    }
    return line.find(pattern) != std::string_view::npos;
}

}  // namespace

int KLIBCFileLineMatch(const char* line, const char* pattern, int flags) {
    if (line == nullptr || pattern == nullptr || flags < 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    if (kavo::detail::IsCommentLine(line)) {
        return 0;
    }
    if ((flags & KLIBC_LINE_MATCH_IGNORE_CASE) == 0) {
        return Matches(line, pattern, flags) ? 1 : 0;
    }
    const UniqueMalloc<char> upperLine = UpperCopy(line);
    // Stays null when the line copy failed, so one check covers both.
    const UniqueMalloc<char> upperPattern = upperLine ? UpperCopy(pattern) : nullptr;
    if (!upperPattern) {
        return 0;
    }
    return Matches(upperLine.get(), upperPattern.get(), flags) ? 1 : 0;
}
