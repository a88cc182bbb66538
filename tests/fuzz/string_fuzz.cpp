// Text helpers against references written with the standard library and ICU:
// field splitting, trimming, tokenizing, and Unicode upper-casing and
// case-insensitive comparison. Texts live in exact-size heap copies so that a
// read past the terminating zero is caught.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "klibc_list.h"
#include "klibc_string.h"

namespace {

using kavo::fuzz::Input;
using kavo::fuzz::Quote;

// The block is text.size() + 1 bytes, the last one for the terminating zero that c_str() supplies:
// "abc" takes 4 bytes. The caller owns the copy and must keep it as long as it uses pointers that
// a helper returned into it.
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Non-empty fields of text split at any delimiter character.
std::vector<std::string> Fields(const std::string& text, const std::string& delimiters) {
    // With no delimiters find() never matches, so a non-empty text comes back whole as one field.
    std::vector<std::string> fields;
    std::string field;
    for (const char c : text) {
        if (delimiters.find(c) != std::string::npos) {
            // A delimiter at the start or right after another one ends an empty field, which is
            // dropped: ",a,,b" split at "," gives "a" and "b".
            if (!field.empty()) {
                fields.push_back(field);
            }
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field has no delimiter behind it to end it.
    if (!field.empty()) {
        fields.push_back(field);
    }
    return fields;
}

// Strips blanks, tabs and line ends from both sides, then one enclosing pair of double quotes.
// Space inside the quotes stays, because nothing is trimmed after the quotes are gone.
std::string Trimmed(const std::string& text) {
    constexpr const char* kSpace = " \t\r\n";
    const size_t first = text.find_first_not_of(kSpace);
    // Empty or all-space text has no first character to count from, and the length computed below
    // would be meaningless.
    if (first == std::string::npos) {
        return "";
    }
    // The backward search must succeed, since the forward one did. For "  ab " first is 2 and the
    // last position 3, so the length is 2.
    std::string result = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    // The size test keeps a lone quote from counting as both the opening and the closing one: it
    // stays, while two quotes become the empty string.
    if (result.size() >= 2 && result.front() == '"' && result.back() == '"') {
        result = result.substr(1, result.size() - 2);
    }
    return result;
}

// The helper walks cursor through the copy and hands out fields as C strings. Each is copied into
// got at once, so the comparison does not depend on what later calls do to the buffer.
void CheckSeparate(const std::string& text, const std::string& delimiters) {
    const auto copy = ExactCopy(text);
    char* cursor = copy.get();
    std::vector<std::string> got;
    while (char* field = KLIBCStrSepNonEmpty(&cursor, delimiters.c_str())) {
        got.emplace_back(field);
    }
    FUZZ_CHECK(got == Fields(text, delimiters),
               "separating " + Quote(text) + " at " + Quote(delimiters));
    // As with strsep, a null cursor is the mark that the text is used up, so a further call has
    // nowhere to start.
    FUZZ_CHECK(cursor == nullptr, "cursor after the last field");
}

// The list is passed by address, so it is read only after the call and through the same variable.
// The return value must equal the number of fields, which the list must hold in text order.
void CheckTokenize(const std::string& text, const std::string& delimiters) {
    KSzList* list = KLIBCSzListAlloc(0);
    const auto copy = ExactCopy(text);
    const int n = KLIBCStrTok(copy.get(), delimiters.c_str(), &list);
    std::vector<std::string> got;
    for (int i = 0; i < list->count; ++i) {
        got.emplace_back(KLIBCSzListGet(list, i));
    }
    KLIBCSzListFree(list);
    const auto expected = Fields(text, delimiters);
    FUZZ_CHECK(n == static_cast<int>(expected.size()) && got == expected,
               "tokenizing " + Quote(text) + " at " + Quote(delimiters));
    // Unlike strtok, the tokenizer must not write zeros over the delimiters.
    FUZZ_CHECK(std::strcmp(copy.get(), text.c_str()) == 0, "tokenizing changed its input");
}

void CheckTrim(const std::string& text, bool inPlace, bool choiceInPlaceNull) {
    const auto source = ExactCopy(text);
    const std::string expected = Trimmed(text);
    if (inPlace) {
        // A null destination and the source as its own destination both mean trimming in place, so
        // the result is read from source in either case.
        const int n = KLIBCStrTrimSpace(source.get(), choiceInPlaceNull ? nullptr : source.get());
        FUZZ_CHECK(n == static_cast<int>(expected.size()) && expected == source.get(),
                   "trim in place of " + Quote(text) + " gave " + Quote(source.get()));
        return;
    }
    // Trimming never lengthens a text, so room for the untrimmed text and its zero is enough.
    const auto destination = std::make_unique<char[]>(text.size() + 1);
    const int n = KLIBCStrTrimSpace(source.get(), destination.get());
    FUZZ_CHECK(n == static_cast<int>(expected.size()) && expected == destination.get(),
               "trim of " + Quote(text) + " gave " + Quote(destination.get()));
    FUZZ_CHECK(text == source.get(), "trim into a destination changed the source");
}

// The reference upper-casing: ICU directly, root locale. None for text that
// is not UTF-8.
std::optional<std::u16string> UpperUtf16(const std::string& text) {
    // ICU is called twice for each conversion, first without a buffer to learn the length, then to
    // fill one of that size. Status is reset in between, because ICU functions do nothing when
    // they are given a failure status.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.c_str(), -1, &status);
    // The overflow error is the normal outcome of measuring; any other failure means the bytes are
    // not UTF-8.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::u16string utf16(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    // The capacity counts one unit more than the string's length, for the terminator that the
    // string object already has room for.
    u_strFromUTF8(utf16.data(), length + 1, nullptr, text.c_str(), -1, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    status = U_ZERO_ERROR;
    // Measured anew, since upper-casing can lengthen a text: a sharp s becomes "SS".
    const int32_t upperLength = u_strToUpper(nullptr, 0, utf16.c_str(), -1, "", &status);
    std::u16string upper(static_cast<size_t>(upperLength), u'\0');
    status = U_ZERO_ERROR;
    u_strToUpper(upper.data(), upperLength + 1, utf16.c_str(), -1, "", &status);
    FUZZ_CHECK(U_SUCCESS(status), "reference upper-casing");
    return upper;
}

// Measures and converts in two calls like UpperUtf16, but takes failure as fatal, since its input
// is ICU's own output.
std::string ToUtf8(const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.c_str(), -1, &status);
    std::string utf8(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), length + 1, nullptr, text.c_str(), -1, &status);
    FUZZ_CHECK(U_SUCCESS(status), "reference UTF-8 conversion");
    return utf8;
}

void CheckUpper(const std::string& text, int sizeChoice) {
    const auto source = ExactCopy(text);
    const auto upper = UpperUtf16(text);
    // Without a destination the helper only measures: it returns the bytes needed, not counting
    // the zero, or -1 for text that is not UTF-8.
    const int measured = KLIBCUnicodeUTF8StrUpper(source.get(), nullptr, 0);
    if (!upper) {
        FUZZ_CHECK(measured == -1, "upper-casing invalid UTF-8 " + Quote(text));
        return;
    }
    const std::string expected = ToUtf8(*upper);
    FUZZ_CHECK(measured == static_cast<int>(expected.size()),
               "measured upper-case length of " + Quote(text));
    // Sizes run from 1 to the length plus 2, so too small, exact and roomy buffers all occur. For
    // a length of 3, a choice of 3 gives size 4, an exact fit, and a choice of 10 gives size 1.
    const int size = sizeChoice % (static_cast<int>(expected.size()) + 2) + 1;
    const auto destination = std::make_unique<char[]>(static_cast<size_t>(size));
    const int n = KLIBCUnicodeUTF8StrUpper(source.get(), destination.get(), size);
    FUZZ_CHECK(n == static_cast<int>(expected.size()), "upper-case length");
    // The full length is returned even when the result does not fit; the destination must then
    // hold an empty string, not a cut one. A length equal to size does not fit, as the zero needs
    // a byte too.
    const std::string wanted = n < size ? expected : "";
    FUZZ_CHECK(wanted == destination.get(),
               "upper-case of " + Quote(text) + " gave " + Quote(destination.get()));

    // The UTF-16 form, into a buffer that may have to grow.
    std::u16string utf16(text.size() * 2 + 1, u'\0');
    // Status is not examined: UpperUtf16 has already converted this text, and UTF-16 never needs
    // more units than UTF-8 has bytes.
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), nullptr, text.c_str(), -1,
                  &status);
    // One to eight units, so that longer results cannot fit at first: a choice of 10 gives 3.
    const int capacity = 1 + sizeChoice % 8;
    // Taken from malloc and released with free, and passed by address so that the helper can put a
    // larger block in its place.
    auto* buffer = static_cast<char16_t*>(std::malloc(sizeof(char16_t) * capacity));
    const int units = KLIBCUnicodeUTF16StrUpper(utf16.c_str(), &buffer, capacity);
    // The length is compared first, so the view is built only over a count known to be right.
    FUZZ_CHECK(units == static_cast<int>(upper->size()) &&
                   std::u16string_view(buffer, static_cast<size_t>(units)) == *upper,
               "UTF-16 upper-case of " + Quote(text));
    std::free(buffer);
}

// Upper-cases both texts and collates the results in the root locale, so a sharp s equals "ss".
// Gives -1, 0 or 1, or -2 when either text is not UTF-8.
int ReferenceCaseCompare(const std::string& a, const std::string& b) {
    const auto upperA = UpperUtf16(a);
    const auto upperB = UpperUtf16(b);
    if (!upperA || !upperB) {
        return -2;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opened on the first comparison and kept for the life of the process, which spares every
    // later input the cost.
    static UCollator* const collator = ucol_open("", &status);
    switch (ucol_strcoll(collator, upperA->c_str(), -1, upperB->c_str(), -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}

void CheckCaseCompare(const std::string& a, const std::string& b) {
    const auto copyA = ExactCopy(a);
    const auto copyB = ExactCopy(b);
    const int ab = KLIBCUnicodeUTF8StrCaseCmp(copyA.get(), copyB.get());
    const std::string what = "case compare of " + Quote(a) + " and " + Quote(b);
    FUZZ_CHECK(ab == ReferenceCaseCompare(a, b), what + " gave " + std::to_string(ab));
    const int ba = KLIBCUnicodeUTF8StrCaseCmp(copyB.get(), copyA.get());
    // Swapping the texts must flip the sign, 1 to -1 with 0 unchanged, while the error value -2
    // must stay -2.
    FUZZ_CHECK(ab == -2 ? ba == -2 : ba == -ab, what + ": not antisymmetric");
    if (ab != -2) {
        FUZZ_CHECK(KLIBCUnicodeUTF8StrCaseCmp(copyA.get(), copyA.get()) == 0, what + ": a != a");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in({data, size});
    const int op = in.Pick(6);
    // Read for every operation, though only trimming and upper-casing use it, so the texts start
    // at the same place in the input.
    const int choice = in.Byte();
    switch (op) {
        case 0: {
            // Drawn in a statement of its own: the order in which call arguments are evaluated is
            // unspecified, and the same bytes must always decode to the same case.
            const std::string delimiters = in.Text(4);
            CheckSeparate(in.Text(255), delimiters);
            break;
        }
        case 1: {
            const std::string delimiters = in.Text(4);
            CheckTokenize(in.Text(255), delimiters);
            break;
        }
        case 2:
            // A remainder of 1 trims in place with a null destination, 2 in place with the source
            // as destination, and 0 into a separate buffer.
            CheckTrim(in.Text(255), choice % 3 != 0, choice % 3 == 1);
            break;
        case 3:
            CheckUpper(in.Text(255), choice);
            break;
        // Takes both 4 and 5.
        default: {
            const std::string a = in.Text(64);
            CheckCaseCompare(a, in.Text(64));
            break;
        }
    }
    return 0;
}
