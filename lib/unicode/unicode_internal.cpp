#include "unicode/unicode_internal.h"

#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "klibc_string.h"

static_assert(std::is_same_v<UChar, char16_t>, "ICU must use char16_t as UChar");

namespace kavo::detail {

namespace {

UniqueMalloc<char16_t> AllocateUnits(size_t units) {
    return UniqueMalloc<char16_t>(static_cast<char16_t*>(std::malloc(units * sizeof(char16_t))));
}

Utf16Text Failed(UnicodeFailure failure) {
    Utf16Text result;
    result.failure = failure;
    return result;
}

}  // namespace

Utf16Text Utf8ToUtf16(const char* source) {
    const size_t bytes = std::strlen(source);
    if (bytes > (INT32_MAX - 1) / 2) {
        return Failed(UnicodeFailure::kConversion);
    }
    const int capacity = static_cast<int>(2 * bytes + 1);
    Utf16Text result;
    result.text = AllocateUnits(static_cast<size_t>(capacity));
    if (!result.text) {
        return Failed(UnicodeFailure::kOutOfMemory);
    }
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(result.text.get(), capacity, &result.length, source, -1, &status);
    if (U_FAILURE(status)) {
        return Failed(UnicodeFailure::kConversion);
    }
    return result;
}

Utf16Text UpperCaseUtf16(const Utf16Text& source) {
    if (source.length > (INT32_MAX - 1) / 2) {
        return Failed(UnicodeFailure::kConversion);
    }
    const int capacity = 2 * source.length + 1;
    char16_t* buffer = static_cast<char16_t*>(std::malloc(capacity * sizeof(char16_t)));
    if (buffer == nullptr) {
        return Failed(UnicodeFailure::kOutOfMemory);
    }
    const int length = KLIBCUnicodeUTF16StrUpper(source.text.get(), &buffer, capacity);
    Utf16Text result;
    result.text.reset(buffer);  // possibly reallocated by the call
    if (length < 0) {
        return Failed(UnicodeFailure::kRecordedBelow);
    }
    result.length = length;
    return result;
}

Utf16Text Utf8ToUpperUtf16(const char* source) {
    Utf16Text converted = Utf8ToUtf16(source);
    if (converted.failure != UnicodeFailure::kNone) {
        return converted;
    }
    return UpperCaseUtf16(converted);
}

}  // namespace kavo::detail
