/*
 * Compares two UTF-8 texts regardless of letter case by upper-casing both and handing them to the
 * shared collator. The order is -1, 0 or 1, and failure is -2, so testing for a negative result
 * would mistake a failure for "less".
 */
#include "klibc_error.h"
#include "klibc_string.h"
#include "unicode/unicode_internal.h"

int KLIBCUnicodeUTF8StrCaseCmp(const char* a, const char* b) {
    using namespace kavo::detail;
    if (a == nullptr || b == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -2;
    }
    // The collator is shared by all callers and must not be closed here.
    UCollator* collator = KLIBCUnicodeOpenCollator();
    if (collator == nullptr) {
        return -2;
    }
    // Upper-casing both first keeps letter case out of the collation order.
    const Utf16Text upperA = Utf8ToUpperUtf16(a);
    // When a fails, b is not converted; the empty stand-by carries kNone, so the loop below
    // reports a's failure alone.
    const Utf16Text upperB =
        upperA.failure == UnicodeFailure::kNone ? Utf8ToUpperUtf16(b) : Utf16Text{};
    for (const Utf16Text* text : {&upperA, &upperB}) {
        if (text->failure != UnicodeFailure::kNone) {
            if (text->failure != UnicodeFailure::kRecordedBelow) {
                KLIBC_FAIL(ErrorCodeOf(text->failure));
            }
            return -2;
        }
    }
    // The collator exists, so ICU is loaded.
    switch (Icu()->collatorCompare(collator, upperA.text.get(), -1, upperB.text.get(), -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}
