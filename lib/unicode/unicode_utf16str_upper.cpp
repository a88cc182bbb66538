/*
 * Upper-cases a zero-terminated UTF-16 text into the caller's malloc'd buffer, enlarging it when
 * needed. The first attempt uses the given capacity; if that is too small, the length ICU reports
 * sizes a realloc and the conversion runs again. Growth changes *buffer, so the caller must free
 * through that pointer, also after a failure.
 */
#include <cstdlib>

#include "klibc_error.h"
#include "klibc_string.h"
#include "unicode/unicode_internal.h"

namespace {

// Both an overflow and an exact fit without room for the terminating zero need
// a bigger buffer: the callers rely on a zero-terminated result.
bool NeedsMoreRoom(UErrorCode status) {
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING;
}

int ToUpper(const char16_t* source, char16_t* buffer, int capacity, UErrorCode* status) {
    const kavo::detail::IcuApi* icu = kavo::detail::Icu();
    if (icu == nullptr) {
        *status = U_MISSING_RESOURCE_ERROR;
        return 0;
    }
    *status = U_ZERO_ERROR;
    return icu->strToUpper(buffer, capacity, source, -1, "", status);
}

}  // namespace

int KLIBCUnicodeUTF16StrUpper(const char16_t* source, char16_t** buffer, int capacity) {
    if (source == nullptr || buffer == nullptr || *buffer == nullptr || capacity < 1) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int needed = ToUpper(source, *buffer, capacity, &status);
    if (!U_FAILURE(status) && !NeedsMoreRoom(status)) {
        return needed;
    }
    if (!NeedsMoreRoom(status)) {
        KLIBC_FAIL(KLIBC_ERR_UNICODE);
        return -1;
    }
    // "straße" becomes "STRASSE", 7 units. A capacity of 7 holds the letters but not the zero, so
    // the buffer grows to 8.
    auto* grown = static_cast<char16_t*>(
        std::realloc(*buffer, (static_cast<size_t>(needed) + 1) * sizeof(char16_t)));
    // A failed realloc leaves the old block alone, so *buffer is still valid and still the
    // caller's to free.
    if (grown == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *buffer = grown;
    // ToUpper resets status first; ICU functions return at once when handed a failure, such as the
    // overflow left by the first attempt.
    const int length = ToUpper(source, *buffer, needed + 1, &status);
    if (U_FAILURE(status) || NeedsMoreRoom(status)) {
        KLIBC_FAIL(KLIBC_ERR_UNICODE);
        return -1;
    }
    return length;
}
