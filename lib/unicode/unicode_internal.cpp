/*
 * Loads ICU on demand and builds the UTF-8 to UTF-16 and upper-casing steps on it. Icu() hands out
 * one shared table of entry points, filled under a lock and published once complete. Each
 * conversion returns a Utf16Text with either the text or a failure kind, and Utf8ToUpperUtf16
 * chains the two, stopping at the first failure. The kind tells the caller whether the error still
 * has to be recorded.
 */
#include "unicode/unicode_internal.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "klibc_string.h"

static_assert(std::is_same_v<UChar, char16_t>, "ICU must use char16_t as UChar");

namespace kavo::detail {

namespace {

// ICU's headers rename every entry point to carry the version ("u_strToUpper"
// is "u_strToUpper_72"): spelling a name through the macro gives the symbol.
#define KAVO_ICU_SYMBOL_TEXT(name) #name
// The # operator does not expand its argument, so this outer macro lets ICU's renaming happen
// first. With one level, dlsym would be asked for the plain name without the version.
#define KAVO_ICU_SYMBOL(name) KAVO_ICU_SYMBOL_TEXT(name)

// The libraries of the ICU version the library was built against.
constexpr const char* kIcuCommon = "libicuuc.so." U_ICU_VERSION_SHORT;
constexpr const char* kIcuI18n = "libicui18n.so." U_ICU_VERSION_SHORT;

template <typename Function>
bool Resolve(void* library, const char* symbol, Function* out) {
    *out = reinterpret_cast<Function>(dlsym(library, symbol));
    return *out != nullptr;
}

// Loads both libraries and every entry point, or nothing: the handles stay
// open for the life of the process once all is found.
bool LoadIcu(IcuApi* api) {
    void* common = dlopen(kIcuCommon, RTLD_NOW | RTLD_LOCAL);
    void* i18n = common != nullptr ? dlopen(kIcuI18n, RTLD_NOW | RTLD_LOCAL) : nullptr;
    // The chain stops at the first missing symbol, so a failed load can leave api partly filled.
    // Its contents count only when the result is true.
    const bool found = i18n != nullptr &&
                       Resolve(common, KAVO_ICU_SYMBOL(u_strFromUTF8), &api->strFromUtf8) &&
                       Resolve(common, KAVO_ICU_SYMBOL(u_strToUTF8), &api->strToUtf8) &&
                       Resolve(common, KAVO_ICU_SYMBOL(u_strToUpper), &api->strToUpper) &&
                       Resolve(i18n, KAVO_ICU_SYMBOL(ucol_open), &api->collatorOpen) &&
                       Resolve(i18n, KAVO_ICU_SYMBOL(ucol_close), &api->collatorClose) &&
                       Resolve(i18n, KAVO_ICU_SYMBOL(ucol_strcoll), &api->collatorCompare);
    if (!found) {
        for (void* library : {i18n, common}) {
            if (library != nullptr) {
                dlclose(library);
            }
        }
    }
    return found;
}

UniqueMalloc<char16_t> AllocateUnits(size_t units) {
    return UniqueMalloc<char16_t>(static_cast<char16_t*>(std::malloc(units * sizeof(char16_t))));
}

Utf16Text Failed(UnicodeFailure failure) {
    Utf16Text result;
    result.failure = failure;
    return result;
}

}  // namespace

const IcuApi* Icu() {
    static IcuApi api;
    static std::atomic<bool> loaded{false};
    static std::mutex loading;
    // Acquire pairs with the release store below: a thread that sees true also sees every pointer
    // in api.
    if (loaded.load(std::memory_order_acquire)) {
        return &api;
    }
    const std::lock_guard<std::mutex> hold(loading);
    // Tested again because another thread may have finished loading while this one waited. Relaxed
    // order is enough here, since the mutex already orders the two threads.
    if (!loaded.load(std::memory_order_relaxed) && LoadIcu(&api)) {
        loaded.store(true, std::memory_order_release);
    }
    return loaded.load(std::memory_order_relaxed) ? &api : nullptr;
}

Utf16Text Utf8ToUtf16(const char* source) {
    const size_t bytes = std::strlen(source);
    // Keeps the capacity within int: the longest text let through, 1073741823 bytes, gives exactly
    // 2147483647 units.
    if (bytes > (INT32_MAX - 1) / 2) {
        return Failed(UnicodeFailure::kConversion);
    }
    // UTF-8 never takes fewer bytes than UTF-16 takes units, so there is always room for the
    // terminating zero: "abc" needs 4 units and gets 7.
    const int capacity = static_cast<int>(2 * bytes + 1);
    Utf16Text result;
    result.text = AllocateUnits(static_cast<size_t>(capacity));
    if (!result.text) {
        return Failed(UnicodeFailure::kOutOfMemory);
    }
    const IcuApi* icu = Icu();
    if (icu == nullptr) {
        return Failed(UnicodeFailure::kConversion);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu->strFromUtf8(result.text.get(), capacity, &result.length, source, -1, &status);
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
    // Stays a raw pointer until the upper-casing call returns. That call may reallocate it, and an
    // owner set up earlier would then free the old address.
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
