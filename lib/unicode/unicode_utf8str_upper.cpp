/*
 * Upper-cases a UTF-8 text by way of UTF-16 and returns the byte length of the full result,
 * whether or not it fitted. The result is built in a temporary buffer and copied only when it fits
 * with its zero, so destination never receives a cut text. With size 0 destination may be null and
 * the call just measures.
 */
#include <cstdlib>
#include <cstring>

#include "klibc_error.h"
#include "klibc_string.h"
#include "unicode/unicode_internal.h"

namespace {

using namespace kavo::detail;

// UTF-16 back to UTF-8 in a buffer of 6·m + 1 bytes; -1 with the slot recorded.
int ToUtf8(const Utf16Text& upper, kavo::UniqueMalloc<char>* out) {
    // One UTF-16 unit takes at most three bytes of UTF-8, so the text and its zero always fit: 7
    // units get 43 bytes. Computing in size_t keeps the product from overflowing int before the
    // range check.
    const size_t capacity = 6 * static_cast<size_t>(upper.length) + 1;
    if (capacity > INT32_MAX) {
        KLIBC_FAIL(KLIBC_ERR_UNICODE);
        return -1;
    }
    out->reset(static_cast<char*>(std::malloc(capacity)));
    if (!*out) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const IcuApi* icu = Icu();
    if (icu == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_UNICODE);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int length = 0;
    icu->strToUtf8(out->get(), static_cast<int32_t>(capacity), &length, upper.text.get(),
                   upper.length, &status);
    if (U_FAILURE(status)) {
        KLIBC_FAIL(KLIBC_ERR_UNICODE);
        return -1;
    }
    return length;
}

}  // namespace

int KLIBCUnicodeUTF8StrUpper(const char* source, char* destination, int size) {
    if (source == nullptr || size < 0 || (size > 0 && destination == nullptr)) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Settled before ICU is needed, so an empty text succeeds even where ICU cannot be loaded.
    if (*source == '\0') {
        if (size > 0) {
            *destination = '\0';
        }
        return 0;
    }
    const Utf16Text upper = Utf8ToUpperUtf16(source);
    if (upper.failure != UnicodeFailure::kNone) {
        // kRecordedBelow is skipped because the error is already in place, and recording here
        // would put a second one over it.
        if (upper.failure != UnicodeFailure::kRecordedBelow) {
            KLIBC_FAIL(ErrorCodeOf(upper.failure));
        }
        return -1;
    }
    kavo::UniqueMalloc<char> utf8;
    const int length = ToUtf8(upper, &utf8);
    if (length < 0) {
        return -1;
    }
    if (size > 0) {
        // Too small a buffer gets an empty string; the caller compares the length with size.
        if (length < size) {
            // The extra byte is the terminating zero: a result of 7 bytes is copied with size 8,
            // but size 7 gives an empty string.
            std::memcpy(destination, utf8.get(), static_cast<size_t>(length) + 1);
        } else {
            *destination = '\0';
        }
    }
    return length;
}
