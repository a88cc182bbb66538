// Conversion steps shared by the UTF-8 Unicode operations. They report what
// failed instead of recording it, so the error slot names the public operation.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include "klibc_error.h"
#include "util/unique.h"

namespace kavo::detail {

// The ICU entry points the library uses. ICU is loaded on first use, not at
// program start: mapping and relocating it costs every process that links the
// library more than a megabyte of memory, and most runs never compare text.
struct IcuApi {
    decltype(&u_strFromUTF8) strFromUtf8;
    decltype(&u_strToUTF8) strToUtf8;
    decltype(&u_strToUpper) strToUpper;
    decltype(&ucol_open) collatorOpen;
    decltype(&ucol_close) collatorClose;
    decltype(&ucol_strcoll) collatorCompare;
};

// The loaded entry points, or nullptr when ICU cannot be loaded (each call
// tries again). Safe to call from several threads.
const IcuApi* Icu();

enum class UnicodeFailure {
    kNone,
    kOutOfMemory,   // to record as KLIBC_ERR_OUT_OF_MEMORY
    kConversion,    // to record as KLIBC_ERR_UNICODE
    kRecordedBelow  // a public operation below already recorded it
};

inline int ErrorCodeOf(UnicodeFailure failure) {
    return failure == UnicodeFailure::kOutOfMemory ? KLIBC_ERR_OUT_OF_MEMORY : KLIBC_ERR_UNICODE;
}

struct Utf16Text {
    UniqueMalloc<char16_t> text;  // zero-terminated
    int length = 0;               // in code units
    UnicodeFailure failure = UnicodeFailure::kNone;
};

// UTF-8 to UTF-16 in a buffer of 2·L + 1 code units (L = byte length).
Utf16Text Utf8ToUtf16(const char* source);

// Upper-cases through KLIBCUnicodeUTF16StrUpper into a buffer of 2·n + 1 code units.
Utf16Text UpperCaseUtf16(const Utf16Text& source);

// Both steps: the upper-cased UTF-16 form of a UTF-8 text.
Utf16Text Utf8ToUpperUtf16(const char* source);

}  // namespace kavo::detail
