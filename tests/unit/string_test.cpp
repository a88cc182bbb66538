/*
 * Pins down the results of the string helpers for splitting, trimming, caseless comparison and
 * upper-casing. Many of the tests run a table of inputs, with buffers sized to sit just at, above
 * or below what the result needs. The failure tests also call ExpectSlot, which compares the
 * recorded error code and module name. That record outlives a call, so loops that expect the same
 * failure several times clear it with KLIBCErrSet first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klibc_error.h"
#include "klibc_list.h"
#include "klibc_string.h"

namespace {

void ExpectSlot(int code, const char* module) {
    EXPECT_EQ(KLIBCErrGet(), code);
    EXPECT_STREQ(KLIBCErrFileGet(), module);
}

// Takes the text by value because the splitter works through a mutable cursor, while the callers
// pass literals. Each field is copied out before the next call.
std::vector<std::string> AllFields(std::string text, const char* delimiters) {
    std::vector<std::string> fields;
    char* cursor = text.data();
    while (char* field = KLIBCStrSepNonEmpty(&cursor, delimiters)) {
        fields.emplace_back(field);
    }
    // A finished split leaves the cursor null, not at the end of the text; that is what ends the
    // loop's input for good.
    EXPECT_EQ(cursor, nullptr);
    return fields;
}

TEST(StrSepNonEmpty, SkipsEmptyFields) {
    using Fields = std::vector<std::string>;
    EXPECT_EQ(AllFields("a,b", ","), (Fields{"a", "b"}));
    EXPECT_EQ(AllFields(",,a,,b,", ","), (Fields{"a", "b"}));
    // Each character of the delimiter string separates by itself: "k = v" is cut at the space, the
    // equals sign and the second space, and the two empty fields between them are dropped.
    EXPECT_EQ(AllFields("k = v", "= "), (Fields{"k", "v"}));
    EXPECT_EQ(AllFields(",,,", ","), Fields{});
    EXPECT_EQ(AllFields("", ","), Fields{});

    char text[] = "x";
    char* cursor = text;
    EXPECT_EQ(KLIBCStrSepNonEmpty(nullptr, ","), nullptr);
    EXPECT_EQ(KLIBCStrSepNonEmpty(&cursor, nullptr), nullptr);
    // This is the state a finished split leaves, so asking once more must go on giving null.
    cursor = nullptr;
    EXPECT_EQ(KLIBCStrSepNonEmpty(&cursor, ","), nullptr);
}

// White space around the text goes first, then one pair of quotes, and what was inside the quotes
// is not trimmed again. A lone quote is no pair, and four quotes lose only the outer two. Vertical
// tab and form feed stay, so the set of white space is narrower than that of isspace.
TEST(StrTrimSpace, TrimsWhiteSpaceAndOnePairOfQuotes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  value \t\r\n", "value"},
        {"\"quoted\"", "quoted"},
        {" \"spaced\" ", "spaced"},
        {"\"", "\""},
        {"\"\"", ""},
        {"\"\"\"\"", "\"\""},
        {"\"open", "\"open"},
        {"close\"", "close\""},
        {"\" inner \"", " inner "},
        {"   ", ""},
        {"", ""},
        {"\vvalue\f", "\vvalue\f"},
        {"a \"b\" c", "a \"b\" c"},
    };
    for (const auto& c : cases) {
        // A null destination trims in place, and the result is the length of the trimmed text.
        std::string inPlace = c.in;
        EXPECT_EQ(KLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.out)))
            << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out) << c.in;

        std::string same = c.in;
        // The source itself is accepted as destination and must act like null; the next test
        // expects a pointer further inside the source to be refused.
        KLIBCStrTrimSpace(same.data(), same.data());
        EXPECT_STREQ(same.c_str(), c.out) << c.in;

        std::string source = c.in;
        char destination[32];
        // The fill exposes a missing terminator: without one the comparison would run on into the
        // z characters.
        std::memset(destination, 'z', sizeof destination);
        EXPECT_EQ(KLIBCStrTrimSpace(source.data(), destination), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(destination, c.out) << c.in;
        EXPECT_EQ(source, c.in) << "a separate destination leaves the source alone";
    }
}

TEST(StrTrimSpace, RejectsNullAndADestinationInsideTheSource) {
    EXPECT_EQ(KLIBCStrTrimSpace(nullptr, nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "string_trim_space.c");
    char text[] = "  middle  ";
    // The text takes 11 bytes with its zero, so the offsets are 1, 5 and 10. The last one is the
    // terminator itself, and it still counts as inside the source.
    for (char* inside : {text + 1, text + 5, text + sizeof text - 1}) {
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KLIBCStrTrimSpace(text, inside), -1);
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "string_trim_space.c");
    }
    EXPECT_STREQ(text, "  middle  ");
}

TEST(StrTok, AppendsNonEmptyFieldsUnchanged) {
    KSzList* list = KLIBCSzListAlloc(0);
    // An entry that is already there shows that KLIBCStrTok appends, and that it returns only the
    // fields added by the call: 1 entry plus 3 plus 2 gives the count of 6 below.
    KLIBCSzListPush(&list, "kept");
    EXPECT_EQ(KLIBCStrTok("7..1.42.", ".", &list), 3);
    EXPECT_EQ(KLIBCStrTok(" a , b ", ",", &list), 2);
    EXPECT_EQ(KLIBCStrTok("...", ".", &list), 0);
    EXPECT_EQ(KLIBCStrTok("", ".", &list), 0);
    const char* expected[] = {"kept", "7", "1", "42", " a ", " b "};
    ASSERT_EQ(list->count, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(KLIBCSzListGet(list, i), expected[i]);
    }

    KSzList* none = nullptr;
    EXPECT_EQ(KLIBCStrTok(nullptr, ".", &list), -1);
    EXPECT_EQ(KLIBCStrTok("a", nullptr, &list), -1);
    EXPECT_EQ(KLIBCStrTok("a", ".", nullptr), -1);
    // The outer pointer is valid here, but the list it leads to is null, which is refused as well.
    EXPECT_EQ(KLIBCStrTok("a", ".", &none), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "string_tok.c");
    EXPECT_EQ(list->count, 6);
    KLIBCSzListFree(list);
}

TEST(StrTok, GrowsTheListThroughTheCallersPointer) {
    KSzList* list = KLIBCSzListAlloc(0);
    // Kept only to be compared. Growing may move the list, which is why the function takes the
    // address of the caller's pointer, and other copies of that pointer must not be used
    // afterwards.
    const KSzList* before = list;
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "field" + std::to_string(i) + ",";
    }
    EXPECT_EQ(KLIBCStrTok(text.c_str(), ",", &list), 100);
    EXPECT_NE(list, before);
    EXPECT_STREQ(KLIBCSzListGet(list, 99), "field99");
    KLIBCSzListFree(list);
}

TEST(UnicodeOpenCollator, OpensOnceForTheProcess) {
    // Both calls give the same collator, so callers share it, and closing it in one place would
    // break the others.
    UCollator* first = KLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KLIBCUnicodeOpenCollator(), first);
}

// Case folding may change the length, so ß equals SS. An accent only decides between otherwise
// equal letters: e sorts before é, yet é before F. Digits are compared one by one and not as
// numbers, so volume10 comes before volume9.
TEST(UnicodeUTF8StrCaseCmp, IgnoresCaseAndFollowsRootCollation) {
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"straße", "STRASSE", 0},
        {"Straße", "strasse", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"", "", 0},
        {"", "a", -1},
        {"é", "F", -1},  // bytes would put é after F
        {"e", "é", -1},
        {"ÄRGER", "ärger", 0},
        {"volume10", "volume9", -1},
        {"\u0390", "\u0399\u0308\u0301", 0},  // upper-casing fills its buffer exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the arguments must negate the result, as sorting needs a consistent order.
        EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

TEST(UnicodeUTF8StrCaseCmp, FailsOnNullAndInvalidUtf8) {
    // Failure is -2 because -1 is already an ordinary result, "a sorts before b".
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "unicode_utf8str_case_cmp.c");
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", nullptr), -2);
    // Three ways to be invalid: a byte UTF-8 never uses, a two-byte sequence cut off after its
    // first byte, and an encoded surrogate.
    for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80"}) {
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(bad, "a"), -2);
        ExpectSlot(KLIBC_ERR_UNICODE, "unicode_utf8str_case_cmp.c");
        EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", bad), -2);
    }
}

TEST(UnicodeUTF8StrUpper, UpperCasesWhenItFits) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc", "ABC"},
        {"straße", "STRASSE"},
        {"ǆemal", "ǄEMAL"},
        {"\u0390", "\u0399\u0308\u0301"},  // one letter becomes three code points
        {"mixed 123 Ünïcödé", "MIXED 123 ÜNÏCÖDÉ"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const int length = static_cast<int>(strlen(c.out));
        char buffer[64];
        EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.in, buffer, sizeof buffer), length) << c.in;
        EXPECT_STREQ(buffer, c.out);
        EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.in, nullptr, 0), length) << "size 0 measures";

        // Exactly large enough, then one byte too small: an empty string, full length.
        std::vector<char> exact(static_cast<size_t>(length) + 1, 'z');
        EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.in, exact.data(), length + 1), length);
        EXPECT_STREQ(exact.data(), c.out);
        // For an empty result one byte less would be size 0, which is the measuring call and not a
        // buffer that is too small.
        if (length > 0) {
            std::vector<char> small(static_cast<size_t>(length), 'z');
            // The full length comes back although nothing fits, so a result not below the size
            // means the text was not stored. Unlike snprintf, no partial text is left.
            EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(c.in, small.data(), length), length);
            EXPECT_STREQ(small.data(), "");
        }
    }
}

TEST(UnicodeUTF8StrUpper, RejectsBadArgumentsAndInvalidUtf8) {
    // The prefilled text shows that the calls with bad arguments write nothing. It is checked
    // before the invalid UTF-8 call, after which the content is not relied on.
    char buffer[8] = "keep";
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(nullptr, buffer, 8), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "unicode_utf8str_upper.c");
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", buffer, -1), -1);
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", nullptr, 4), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("ok\xfe", buffer, 8), -1);
    ExpectSlot(KLIBC_ERR_UNICODE, "unicode_utf8str_upper.c");
}

// The capacity counts UTF-16 units and includes the zero: "abc" needs 4, so 3 has to grow although
// the letters alone would fit.
TEST(UnicodeUTF16StrUpper, GrowsTheCallersBuffer) {
    const struct {
        const char16_t* in;
        const char16_t* out;
        int capacity;
    } cases[] = {
        {u"abc", u"ABC", 8},  // fits
        {u"abc", u"ABC", 1},  // grows
        {u"abc", u"ABC", 3},  // fits without its zero: grows too
        {u"\u00df", u"SS", 1}, {u"", u"", 1},
    };
    for (const auto& c : cases) {
        // It has to come from malloc, because the function may replace it through the pointer. The
        // free below then releases whichever buffer the pointer holds.
        auto* buffer = static_cast<char16_t*>(std::malloc(c.capacity * sizeof(char16_t)));
        const int length = static_cast<int>(std::char_traits<char16_t>::length(c.out));
        EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(c.in, &buffer, c.capacity), length);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.out));
        std::free(buffer);
    }
}

TEST(UnicodeUTF16StrUpper, RejectsBadArguments) {
    auto* buffer = static_cast<char16_t*>(std::malloc(4 * sizeof(char16_t)));
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(nullptr, &buffer, 4), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "unicode_utf16str_upper.c");
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(u"a", nullptr, 4), -1);
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(u"a", &buffer, 0), -1);
    const char16_t unpaired[] = {0xD800, 0};  // case mapping passes it through unchanged
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(unpaired, &buffer, 4), 1);
    // The refused calls leave the buffer with the caller, who still has to free it.
    std::free(buffer);
}

}  // namespace
