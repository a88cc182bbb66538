/*
 * Checks the C string list, a single memory block with a header, a slot table growing upward, a
 * free gap and texts growing downward from a placeholder byte at the very end. The List wrapper
 * owns the block and exposes its pointer by reference, because inserting, pushing and joining may
 * replace the block. Fixed cases check byte counts, placeholders, error codes, ordering and the
 * union of two lists. The closing tests run seeded random operations and compare the list with a
 * vector after each step, or with a union built by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "klibc_error.h"
#include "klibc_list.h"
#include "klibc_string.h"

namespace {

// Fixed cost of a block before its slots. With kSlot, it lets the tests state free space exactly
// without assuming a pointer size.
constexpr int kHeader = static_cast<int>(sizeof(KSzList));
constexpr int kSlot = static_cast<int>(sizeof(char*));

struct ListFree {
    void operator()(KSzList* list) const { KLIBCSzListFree(list); }
};

// Owns a list through a plain pointer that the operations may replace.
class List {
  public:
    explicit List(int size = 0) : list_(KLIBCSzListAlloc(size)) {}
    // Pushes while the list is still unordered and sets the order type afterwards, so the items
    // keep the order given. With an ordered type the caller must list them already sorted.
    List(std::initializer_list<const char*> items, int orderType = KLIBC_SZLIST_UNORDERED)
        : list_(KLIBCSzListAlloc(0)) {
        for (const char* item : items) {
            EXPECT_GE(KLIBCSzListPush(&list_, item), 0);
        }
        list_->orderType = orderType;
    }
    ~List() { KLIBCSzListFree(list_); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Returns a reference so that &list.ptr() can receive a moved block, and so that a test can
    // store the result of KLIBCSzListExpand itself.
    KSzList*& ptr() { return list_; }
    KSzList* operator->() { return list_; }
    std::vector<std::string> items() const { return Items(list_); }

    // Static, so that it also reads lists no wrapper owns, such as a joined one. The texts are
    // copied and stay valid after the block is changed or freed. An unfilled slot comes out as "",
    // just like a stored empty text.
    static std::vector<std::string> Items(const KSzList* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->count; ++i) {
            out.emplace_back(KLIBCSzListGet(list, i));
        }
        return out;
    }

  private:
    KSzList* list_;
};

using Strings = std::vector<std::string>;

// Checks the recorded error: its code and the name of the source file that set it. Callers clear
// the record first where an earlier failure could pass for the expected one.
void ExpectSlot(int code, const char* module) {
    EXPECT_EQ(KLIBCErrGet(), code);
    EXPECT_STREQ(KLIBCErrFileGet(), module);
}

TEST(SzList, AllocRoundsSmallSizesUpAndStartsEmpty) {
    const struct {
        // The size covers the whole block, header included. 511 is still raised to 512, while 1000
        // is kept without rounding.
        int requested;
        int alloc;
    } cases[] = {{0, 512}, {-7, 512}, {511, 512}, {512, 512}, {1000, 1000}};
    for (const auto& c : cases) {
        List list(c.requested);
        EXPECT_EQ(list->alloc, c.alloc) << c.requested;
        EXPECT_EQ(list->count, 0);
        // The placeholder byte is never part of the string area.
        EXPECT_EQ(list->free, c.alloc - kHeader - 1);
        EXPECT_EQ(list->orderType, KLIBC_SZLIST_UNORDERED);
        // With no text stored, the lowest text address is the placeholder itself, the last byte of
        // the block.
        EXPECT_EQ(list->low, reinterpret_cast<char*>(list.ptr()) + c.alloc - 1);
        EXPECT_EQ(list->placeholder, reinterpret_cast<char*>(list.ptr()) + c.alloc - 1);
        EXPECT_STREQ(list->placeholder, "");
    }
}

TEST(SzList, PushTakesTextBytesAndOneSlot) {
    List list;
    EXPECT_EQ(KLIBCSzListPush(&list.ptr(), "abc"), 0);
    EXPECT_EQ(KLIBCSzListPush(&list.ptr(), ""), 1);
    // A text costs its characters, a terminator and one pointer. "abc" takes 4 bytes and a slot,
    // and the empty text still takes 1 byte and a slot.
    EXPECT_EQ(list->free, 512 - kHeader - 1 - (4 + kSlot) - (1 + kSlot));
    EXPECT_EQ(list.items(), (Strings{"abc", ""}));
    // The first text ends just below the placeholder, the block's last byte.
    EXPECT_EQ(KLIBCSzListGet(list.ptr(), 0), list->placeholder - 4);
    EXPECT_STREQ(list->placeholder, "");
}

TEST(SzList, InsertPastTheEndFillsPlaceholders) {
    List list;
    // Slots 0 to 4 do not exist yet, so they are created pointing at the shared placeholder byte,
    // and the count becomes 6.
    EXPECT_EQ(KLIBCSzListInsert(&list.ptr(), 5, "x"), 5);
    ASSERT_EQ(list->count, 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(KLIBCSzListGet(list.ptr(), i), list->placeholder);
    }
    EXPECT_STREQ(KLIBCSzListGet(list.ptr(), 5), "x");
    // Placeholders cost a slot each but no text bytes; the only text is "x" with its terminator.
    EXPECT_EQ(list->free, 512 - kHeader - 1 - 2 - 6 * kSlot);
    EXPECT_EQ(KLIBCSzListFind(list.ptr(), ""), -1);  // placeholders are not items

    // Inserting inside the list shifts the later slots up rather than filling a placeholder: five
    // remain and "x" moves from 5 to 6.
    EXPECT_EQ(KLIBCSzListInsert(&list.ptr(), 1, "y"), 1);
    EXPECT_EQ(list.items(), (Strings{"", "y", "", "", "", "", "x"}));
    KLIBCSzListCompact(list.ptr());
    EXPECT_EQ(list.items(), (Strings{"y", "x"}));
    // Compacting gives back the five placeholder slots. Two texts of 2 bytes and two slots remain.
    EXPECT_EQ(list->free, 512 - kHeader - 1 - 4 - 2 * kSlot);
}

TEST(SzList, PushingUntilFullDoublesAndMovesTheBlock) {
    List list;
    const KSzList* first = list.ptr();
    Strings expected;
    // Runs until a push has to move the block. The text of that push is already in the expected
    // list, so the checks below cover the item that caused the move.
    for (int i = 0; list.ptr() == first; ++i) {
        expected.push_back("item-" + std::to_string(i));
        // A push returns the index of the new item, also when it moves the block.
        ASSERT_EQ(KLIBCSzListPush(&list.ptr(), expected.back().c_str()), i);
    }
    EXPECT_EQ(list->alloc, 1024);
    EXPECT_EQ(list.items(), expected);
    int textBytes = 0;
    for (const auto& s : expected) {
        textBytes += static_cast<int>(s.size()) + 1;
    }
    EXPECT_EQ(list->free, 1024 - kHeader - 1 - list->count * kSlot - textBytes);
}

TEST(SzList, ExpandReclaimsRemovedBytesAndKeepsPlaceholders) {
    List list{"aaaa", "bbbb"};
    KLIBCSzListInsert(&list.ptr(), 3, "c");
    // Leaves "bbbb", one placeholder and "c". The 5 bytes of "aaaa" stay occupied in the old
    // block.
    EXPECT_STREQ(KLIBCSzListRemove(list.ptr(), 0), "aaaa");
    KSzList* grown = KLIBCSzListExpand(list.ptr());
    ASSERT_NE(grown, nullptr);
    // Expand gets the pointer by value and cannot update the owner, so the result is stored here;
    // otherwise the destructor would free the wrong block.
    list.ptr() = grown;
    EXPECT_EQ(grown->alloc, 1024);
    EXPECT_EQ(List::Items(grown), (Strings{"bbbb", "", "c"}));
    // Placeholder slots must point at the new block's last byte. A pointer carried over unchanged
    // would refer to the old block and no longer be recognized as unfilled.
    EXPECT_EQ(KLIBCSzListGet(grown, 1), grown->placeholder);
    // Only the live texts were copied, 5 bytes for "bbbb" and 2 for "c", so the bytes of the
    // removed text are free again.
    EXPECT_EQ(grown->free, 1024 - kHeader - 1 - 3 * kSlot - 5 - 2);
}

// An empty text stored first into a fresh, emptied or expanded block is an
// item like any other, never an unfilled slot.
TEST(SzList, EmptyTextStoredFirstStaysAnItem) {
    // Builds a list with an empty text at index 0 and, for a positive gap, "x" at that index. The
    // gap minus one slots between are placeholders: 3 leaves two, 1 leaves none. Unfilled slots
    // are recognized by address, so a stored empty text must not share the placeholder's.
    const auto emptyFirst = [](int gap) {
        auto* list = new List;
        KLIBCSzListPush(&list->ptr(), "");
        if (gap > 0) {
            KLIBCSzListInsert(&list->ptr(), gap, "x");  // placeholders between
        }
        return std::unique_ptr<List>(list);
    };
    const struct {
        const char* what;
        std::function<Strings()> run;
        Strings expected;
    } cases[] = {
        {"find",
         [&] { return Strings{std::to_string(KLIBCSzListFind(emptyFirst(0)->ptr(), ""))}; },
         {"0"}},
        {"case find",
         [&] { return Strings{std::to_string(KLIBCSzListCaseFind(emptyFirst(0)->ptr(), ""))}; },
         {"0"}},
        {"compact",
         [&] {
             // Starts as the empty text, two placeholders and "x"; only the two in the middle may
             // go.
             auto list = emptyFirst(3);
             KLIBCSzListCompact(list->ptr());
             return list->items();
         },
         {"", "x"}},
        {"sort",
         [&] {
             // Sorting drops the placeholders too, while the stored empty text stays and comes
             // first.
             auto list = emptyFirst(3);
             KLIBCSzListSort(list->ptr(), KLIBC_SZLIST_ORDER_BYTE);
             return list->items();
         },
         {"", "x"}},
        {"or in place, from B",
         [&] {
             // The empty text comes from B here and has to be appended to A like any other missing
             // item.
             List a{"y"};
             auto b = emptyFirst(1);
             KLIBCSzListOr(&a.ptr(), b->ptr(), 0);
             return a.items();
         },
         {"y", "", "x"}},
        {"or in place, kept in A",
         [&] {
             // Here it is already in A, and the compaction done by an in-place join must not take
             // it for a gap.
             auto a = emptyFirst(1);
             List b{"y"};
             KLIBCSzListOr(&a->ptr(), b.ptr(), 0);
             return a->items();
         },
         {"", "x", "y"}},
        {"or into a new list",
         [&] {
             List a;
             auto b = emptyFirst(0);
             KSzList* fresh = KLIBCSzListOr(&a.ptr(), b->ptr(), KLIBC_SZLIST_OR_NEW_LIST);
             // The new list belongs to the caller, so its texts are copied out before it is freed.
             const Strings items = List::Items(fresh);
             KLIBCSzListFree(fresh);
             return items;
         },
         {""}},
        {"expand, then find and compact",
         [&] {
             // Expanding gives the empty text a new address, which must again differ from the new
             // placeholder's. Find then returns 0, and compacting drops the single gap. The index
             // is appended so that one comparison covers both.
             auto list = emptyFirst(2);
             list->ptr() = KLIBCSzListExpand(list->ptr());
             const int found = KLIBCSzListFind(list->ptr(), "");
             KLIBCSzListCompact(list->ptr());
             Strings items = list->items();
             items.push_back(std::to_string(found));
             return items;
         },
         {"", "x", "0"}},
        {"after emptying",
         [&] {
             List list{"a", "b"};
             // Emptying rewinds the text area to the placeholder, so the next empty text is again
             // the first one stored.
             KLIBCSzListRemoveAll(list.ptr());
             KLIBCSzListPush(&list.ptr(), "");
             return Strings{std::to_string(KLIBCSzListFind(list.ptr(), ""))};
         },
         {"0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
    }
}

TEST(SzList, RemoveGivesBackTheSlotOnly) {
    List list{"one", "two", "three"};
    const int before = list->free;
    // The returned text still lies in the block, so it can be read without being freed.
    EXPECT_STREQ(KLIBCSzListRemove(list.ptr(), 1), "two");
    // The 4 bytes of "two" are not returned: a text in the middle would leave a hole that the
    // single gap cannot describe. Emptying or expanding the list recovers them.
    EXPECT_EQ(list->free, before + kSlot);
    EXPECT_EQ(list.items(), (Strings{"one", "three"}));
    KLIBCSzListRemoveAll(list.ptr());
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->free, 512 - kHeader - 1);
    KLIBCSzListRemoveAll(nullptr);
}

TEST(SzList, PushingAnItemOfTheSameListSurvivesTheMove) {
    List list;
    // Two copies take 402 bytes and a third would need 603, more than the 512-byte block, so the
    // third push has to move it.
    const std::string big(200, 'q');
    KLIBCSzListPush(&list.ptr(), big.c_str());
    KLIBCSzListPush(&list.ptr(), big.c_str());
    const KSzList* before = list.ptr();
    // The source text lies in the block that is being replaced, so it must be copied before that
    // block is gone.
    EXPECT_EQ(KLIBCSzListPush(&list.ptr(), KLIBCSzListGet(list.ptr(), 0)), 2);
    EXPECT_NE(list.ptr(), before);
    EXPECT_EQ(list.items(), (Strings{big, big, big}));
}

TEST(SzList, BadArgumentsFailWithBadParam) {
    List list{"a"};
    KSzList* none = nullptr;
    // The cases hold the address of the wrapper's pointer, so they would see a moved block as
    // well.
    KSzList** listAddress = &list.ptr();
    // Each case names the source file expected in the error record. Pushing reports list_insert.c,
    // the same as inserting. For reading and removing, index 1 is the first invalid one, as the
    // list has a single item.
    const struct {
        const char* module;
        std::function<bool()> fails;
    } cases[] = {
        {"list_insert.c", [] { return KLIBCSzListInsert(nullptr, 0, "x") == -1; }},
        {"list_insert.c", [&] { return KLIBCSzListInsert(&none, 0, "x") == -1; }},
        {"list_insert.c", [&] { return KLIBCSzListInsert(listAddress, 0, nullptr) == -1; }},
        {"list_insert.c", [&] { return KLIBCSzListInsert(listAddress, -1, "x") == -1; }},
        {"list_insert.c", [&] { return KLIBCSzListPush(&none, "x") == -1; }},
        {"list_insert.c", [] { return KLIBCSzListPush(nullptr, "x") == -1; }},
        {"list_get.c", [] { return KLIBCSzListGet(nullptr, 0) == nullptr; }},
        {"list_get.c", [&] { return KLIBCSzListGet(*listAddress, -1) == nullptr; }},
        {"list_get.c", [&] { return KLIBCSzListGet(*listAddress, 1) == nullptr; }},
        {"list_remove.c", [] { return KLIBCSzListRemove(nullptr, 0) == nullptr; }},
        {"list_remove.c", [&] { return KLIBCSzListRemove(*listAddress, 1) == nullptr; }},
        {"list_remove.c", [&] { return KLIBCSzListRemove(*listAddress, -1) == nullptr; }},
        {"list_find.c", [] { return KLIBCSzListFind(nullptr, "a") == -1; }},
        {"list_find.c", [&] { return KLIBCSzListFind(*listAddress, nullptr) == -1; }},
        {"list_case_find.c", [] { return KLIBCSzListCaseFind(nullptr, "a") == -1; }},
        {"list_case_find.c", [&] { return KLIBCSzListCaseFind(*listAddress, nullptr) == -1; }},
        {"list_expand.c", [] { return KLIBCSzListExpand(nullptr) == nullptr; }},
        {"list_or.c", [&] { return KLIBCSzListOr(nullptr, *listAddress, 0) == nullptr; }},
        {"list_or.c", [&] { return KLIBCSzListOr(&none, *listAddress, 0) == nullptr; }},
        {"list_or.c", [&] { return KLIBCSzListOr(listAddress, nullptr, 0) == nullptr; }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Without this reset, a case that recorded nothing would pass on the code left by the one
        // before.
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_TRUE(cases[i].fails()) << "case " << i;
        ExpectSlot(KLIBC_ERR_BAD_PARAM, cases[i].module);
    }
    EXPECT_EQ(list.items(), Strings{"a"});
    // These calls return nothing to compare; they only have to come back when given null.
    KLIBCSzListFree(nullptr);
    KLIBCSzListSort(nullptr, KLIBC_SZLIST_ORDER_BYTE);
    KLIBCSzListCompact(nullptr);
}

TEST(SzList, HugeIndexFailsWithOutOfMemoryAndKeepsTheList) {
    List list{"a"};
    // Filling up to this index would take 2^31 slots. The insert must fail before it changes
    // anything, and the item is read back to show it.
    EXPECT_EQ(KLIBCSzListInsert(&list.ptr(), 0x7fffffff, "x"), -1);
    ExpectSlot(KLIBC_ERR_OUT_OF_MEMORY, "list_insert.c");
    EXPECT_EQ(list.items(), Strings{"a"});
}

TEST(SzList, Dump2StrJoinsWithinTheBuffer) {
    List list{"a", "bc"};
    const struct {
        int size;
        int result;
        const char* text;
    } cases[] = {{6, 5, "a, bc"}, {5, -1, "a"}, {2, -1, "a"}, {1, -1, ""}};
    // "a, bc" needs 5 characters and a terminator, so size 6 is the smallest that works. At size 5
    // the separator alone would still fit, but the result is "a": an item is added together with
    // its separator or not at all.
    for (const auto& c : cases) {
        char buffer[16];
        // Fills the buffer with a visible character, so the comparison depends on the call having
        // written the terminator itself.
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(KLIBCSzListDump2Str(list.ptr(), ", ", buffer, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
        if (c.result < 0) {
            ExpectSlot(KLIBC_ERR_LIST_DUMP_OVERFLOW, "list_dump_2_str.c");
        }
    }
    char buffer[8];
    // Size 0 has no room even for a terminator, so it counts as a bad argument and not as an
    // overflow.
    EXPECT_EQ(KLIBCSzListDump2Str(list.ptr(), ",", buffer, 0), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "list_dump_2_str.c");
    EXPECT_EQ(KLIBCSzListDump2Str(list.ptr(), nullptr, buffer, 8), -1);

    List gaps;
    KLIBCSzListInsert(&gaps.ptr(), 2, "x");
    // Unfilled slots are written as empty items, so two placeholders and "x" become "||x".
    EXPECT_EQ(KLIBCSzListDump2Str(gaps.ptr(), "|", buffer, 8), 3);
    EXPECT_STREQ(buffer, "||x");
    List empty;
    // An empty list needs the terminator only, so a one-byte buffer is enough.
    EXPECT_EQ(KLIBCSzListDump2Str(empty.ptr(), "|", buffer, 1), 0);
}

TEST(SzList, SortOrdersOnceAndRecordsTheType) {
    List bytes{"b", "B", "a", "A"};
    // Index 6 leaves placeholders at 4 and 5, which the sort has to drop.
    KLIBCSzListInsert(&bytes.ptr(), 6, "c");
    KLIBCSzListSort(bytes.ptr(), KLIBC_SZLIST_ORDER_BYTE);
    // Byte order puts capitals before small letters.
    EXPECT_EQ(bytes.items(), (Strings{"A", "B", "a", "b", "c"}));
    EXPECT_EQ(bytes->orderType, KLIBC_SZLIST_ORDER_BYTE);

    List words{"éclair", "Zebra", "apple", "Eclair2", "banana"};
    KLIBCSzListSort(words.ptr(), KLIBC_SZLIST_ORDER_CASE);
    // This order ignores accents as well as case: "éclair" and "Eclair2" agree up to the digit,
    // and the shorter one comes first.
    EXPECT_EQ(words.items(), (Strings{"apple", "banana", "éclair", "Eclair2", "Zebra"}));

    // Already ordered: only the type changes.
    KLIBCSzListSort(words.ptr(), KLIBC_SZLIST_ORDER_BYTE);
    EXPECT_EQ(words->orderType, KLIBC_SZLIST_ORDER_BYTE);
    // Real byte order would start with "Eclair2", so "apple" in front shows that nothing was
    // moved.
    EXPECT_EQ(words.items()[0], "apple");
}

TEST(SzList, OrderedListsInsertInOrderAndSearchByTheirKind) {
    List bytes;
    // Set while the list is empty. From then on each insert must find its own place, since the
    // ordered search relies on sorted items.
    bytes->orderType = KLIBC_SZLIST_ORDER_BYTE;
    for (const char* s : {"m", "c", "x", "a", "c"}) {
        KLIBCSzListInsert(&bytes.ptr(), 99, s);  // the index is ignored
    }
    // No placeholders appear despite index 99, and the second "c" is kept: ordered lists allow
    // equal items.
    EXPECT_EQ(bytes.items(), (Strings{"a", "c", "c", "m", "x"}));
    EXPECT_EQ(KLIBCSzListFind(bytes.ptr(), "m"), 3);
    EXPECT_EQ(KLIBCSzListFind(bytes.ptr(), "b"), -1);
    // A search of the wrong kind returns -1, just like a missing text. Only the recorded error
    // tells them apart.
    EXPECT_EQ(KLIBCSzListCaseFind(bytes.ptr(), "m"), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "list_case_find.c");

    List caseless;
    caseless->orderType = KLIBC_SZLIST_ORDER_CASE;
    for (const char* s : {"Delta", "alpha", "Charlie", "bravo"}) {
        KLIBCSzListPush(&caseless.ptr(), s);
    }
    EXPECT_EQ(caseless.items(), (Strings{"alpha", "bravo", "Charlie", "Delta"}));
    EXPECT_EQ(KLIBCSzListCaseFind(caseless.ptr(), "CHARLIE"), 2);
    EXPECT_EQ(KLIBCSzListCaseFind(caseless.ptr(), "echo"), -1);
    EXPECT_EQ(KLIBCSzListFind(caseless.ptr(), "alpha"), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "list_find.c");
}

TEST(SzList, FindsInUnorderedLists) {
    List list{"Straße", "x", "x", "\xff"};
    // Of two equal items the first is reported.
    EXPECT_EQ(KLIBCSzListFind(list.ptr(), "x"), 1);
    EXPECT_EQ(KLIBCSzListFind(list.ptr(), "X"), -1);
    // Case folding can change the length: "ß" matches "SS".
    EXPECT_EQ(KLIBCSzListCaseFind(list.ptr(), "STRASSE"), 0);
    EXPECT_EQ(KLIBCSzListCaseFind(list.ptr(), "X"), 1);
    // The invalid UTF-8 item compares as different instead of failing the search.
    EXPECT_EQ(KLIBCSzListCaseFind(list.ptr(), "\xff"), -1);
    EXPECT_EQ(KLIBCSzListFind(list.ptr(), "\xff"), 3);
}

// One pair of lists with the result of both join modes. The items of an ordered input must be
// written in that order, because MakeList does not sort them.
struct OrCase {
    const char* what;
    Strings a;
    int typeA;
    Strings b;
    int typeB;
    Strings inPlace;  // A afterwards, flags 0
    int inPlaceType;
    Strings newList;  // the result of flags 0x1000
    int newListType;
};

// Pushes while the list is unordered, then sets the type, so the items keep the order given. The
// caller owns the returned object.
List* MakeList(const Strings& items, int orderType) {
    auto* list = new List;
    for (const auto& s : items) {
        KLIBCSzListPush(&list->ptr(), s.c_str());
    }
    list->ptr()->orderType = orderType;
    return list;
}

TEST(SzList, OrCombinesBothOrdersInBothModes) {
    constexpr int U = KLIBC_SZLIST_UNORDERED;
    constexpr int B = KLIBC_SZLIST_ORDER_BYTE;
    constexpr int C = KLIBC_SZLIST_ORDER_CASE;
    // When only B is ordered, A loses its items that B also has: in place B follows the rest, in a
    // new list B comes first. When only A is ordered, in-place joining inserts at the sorted
    // position, while a new list appends and becomes unordered. Two lists of the same order are
    // merged. Of texts differing only in case, the ordered A's spelling wins, as in "Apple" over
    // "APPLE".
    const OrCase cases[] = {
        {"empty with a doubled text", {}, U, {"t", "t"}, U, {"t"}, U, {"t", "t"}, U},
        {"both unordered",
         {"c", "a"},
         U,
         {"a", "d", "b", "d"},
         U,
         {"c", "a", "d", "b"},
         U,
         {"c", "a", "d", "b", "d"},
         U},
        {"unordered with byte ordered",
         {"z", "b", "y"},
         U,
         {"a", "b", "c"},
         B,
         {"z", "y", "a", "b", "c"},
         U,
         {"a", "b", "c", "z", "y"},
         U},
        {"unordered with case ordered",
         {"B", "q"},
         U,
         {"a", "b"},
         C,
         {"q", "a", "b"},
         U,
         {"a", "b", "q"},
         U},
        {"byte ordered with unordered",
         {"b", "d"},
         B,
         {"c", "a", "b", "c"},
         U,
         {"a", "b", "c", "d"},
         B,
         {"b", "d", "c", "a"},
         U},
        {"case ordered with unordered",
         {"Apple", "cherry"},
         C,
         {"APPLE", "banana"},
         U,
         {"Apple", "banana", "cherry"},
         C,
         {"Apple", "cherry", "banana"},
         U},
        {"both byte ordered",
         {"b", "d"},
         B,
         {"a", "b", "c", "e"},
         B,
         {"a", "b", "c", "d", "e"},
         B,
         {"a", "b", "c", "d", "e"},
         B},
        {"both case ordered",
         {"alpha", "Gamma"},
         C,
         {"ALPHA", "beta", "delta"},
         C,
         {"alpha", "beta", "delta", "Gamma"},
         C,
         {"alpha", "beta", "delta", "Gamma"},
         C},
    };
    for (const auto& c : cases) {
        // Shared by both modes below, which also shows that joining leaves B usable.
        std::unique_ptr<List> b(MakeList(c.b, c.typeB));
        {
            std::unique_ptr<List> a(MakeList(c.a, c.typeA));
            KSzList* result = KLIBCSzListOr(&a->ptr(), b->ptr(), KLIBC_SZLIST_OR_NEW_LIST);
            ASSERT_NE(result, nullptr) << c.what;
            EXPECT_NE(result, a->ptr());
            EXPECT_EQ(List::Items(result), c.newList) << c.what;
            EXPECT_EQ(result->orderType, c.newListType) << c.what;
            EXPECT_EQ(a->items(), c.a) << c.what << ": A must stay unchanged";
            KLIBCSzListFree(result);
        }
        // Builds A again, so that the in-place result does not depend on the first join.
        std::unique_ptr<List> a(MakeList(c.a, c.typeA));
        KSzList* result = KLIBCSzListOr(&a->ptr(), b->ptr(), 0);
        // The result is the wrapper's pointer after the call, which holds even if the join had to
        // move the block.
        ASSERT_EQ(result, a->ptr()) << c.what;
        EXPECT_EQ(a->items(), c.inPlace) << c.what;
        EXPECT_EQ(result->orderType, c.inPlaceType) << c.what;
    }
}

TEST(SzList, OrRejectsDifferentOrdersAndCompactsInPlace) {
    List a{"a"};
    // One item is sorted under either order, so only the two differing types can cause the
    // refusal.
    a->orderType = KLIBC_SZLIST_ORDER_BYTE;
    List b{"b"};
    b->orderType = KLIBC_SZLIST_ORDER_CASE;
    EXPECT_EQ(KLIBCSzListOr(&a.ptr(), b.ptr(), 0), nullptr);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "list_or.c");

    List gaps;
    KLIBCSzListInsert(&gaps.ptr(), 2, "x");
    List more{"y", "x"};
    EXPECT_EQ(KLIBCSzListOr(&gaps.ptr(), more.ptr(), 0), gaps.ptr());
    // The two unfilled slots before "x" are dropped before "y" is appended, and the "x" of the
    // second list is already present.
    EXPECT_EQ(gaps.items(), (Strings{"x", "y"}));
    // A list joined with itself stays as it is.
    EXPECT_EQ(KLIBCSzListOr(&gaps.ptr(), gaps.ptr(), 0), gaps.ptr());
    EXPECT_EQ(gaps.items(), (Strings{"x", "y"}));
}

TEST(SzList, OrInPlaceStoresTheGrownBlock) {
    List a;
    List b;
    Strings expected;
    // The texts alone take 10 * 6 + 90 * 7 = 690 bytes, more than a 512-byte block, so the join
    // has to move A.
    for (int i = 0; i < 100; ++i) {
        expected.push_back("key-" + std::to_string(i));
        KLIBCSzListPush(&b.ptr(), expected.back().c_str());
    }
    const KSzList* before = a.ptr();
    KSzList* result = KLIBCSzListOr(&a.ptr(), b.ptr(), 0);
    EXPECT_EQ(result, a.ptr());
    EXPECT_NE(a.ptr(), before);
    EXPECT_EQ(a.items(), expected);
}

// Random operations checked step by step against std::vector<std::string>.
TEST(SzList, BehavesLikeAVectorUnderRandomOperations) {
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(20261212);
    const Strings pool = {"", "a", "alpha", "beta", std::string(40, 'x'), "gamma", "δέλτα"};
    List list;
    Strings model;
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 4000; ++step) {
        const std::string text =
            pool[pick(static_cast<int>(pool.size()))] + std::to_string(pick(5));
        switch (pick(6)) {
            case 0:
                ASSERT_EQ(KLIBCSzListPush(&list.ptr(), text.c_str()),
                          static_cast<int>(model.size()));
                model.push_back(text);
                break;
            case 1: {
                // Goes up to the size itself, which appends. Larger indexes would create
                // placeholders, which the vector cannot represent.
                const int index = pick(static_cast<int>(model.size()) + 1);
                ASSERT_EQ(KLIBCSzListInsert(&list.ptr(), index, text.c_str()), index);
                model.insert(model.begin() + index, text);
                break;
            }
            case 2:
                if (!model.empty()) {
                    const int index = pick(static_cast<int>(model.size()));
                    // Compared before the vector erases its copy, as the model's text is needed
                    // here.
                    ASSERT_STREQ(KLIBCSzListRemove(list.ptr(), index), model[index].c_str());
                    model.erase(model.begin() + index);
                }
                break;
            case 3: {
                const auto it = std::find(model.begin(), model.end(), text);
                // The vector search gives the first match, the one an unordered list must report
                // too.
                const int expected = it == model.end() ? -1 : static_cast<int>(it - model.begin());
                ASSERT_EQ(KLIBCSzListFind(list.ptr(), text.c_str()), expected);
                break;
            }
            case 4: {
                // Expanding doubles the block, so without this limit of 65536 bytes repeated
                // choices would make it grow without need.
                if (list->alloc >= (1 << 16)) {
                    break;
                }
                KSzList* grown = KLIBCSzListExpand(list.ptr());
                ASSERT_NE(grown, nullptr);
                list.ptr() = grown;
                break;
            }
            default:
                // Start over now and then so that pushes keep filling small blocks.
                if (model.size() > 150) {
                    // Two ways to start over: emptying keeps the block at its present size, while
                    // freeing and allocating goes back to 512 bytes.
                    if (pick(2) == 0) {
                        KLIBCSzListRemoveAll(list.ptr());
                    } else {
                        KLIBCSzListFree(list.ptr());
                        list.ptr() = KLIBCSzListAlloc(0);
                    }
                    model.clear();
                }
                break;
        }
        ASSERT_EQ(list.items(), model) << "step " << step;
        ASSERT_GE(list->free, 0);
        // Header, slots and gap must end exactly at the lowest text. A wrong free count would
        // later let slots and texts overlap, or waste space.
        ASSERT_EQ(reinterpret_cast<char*>(list.ptr()) + kHeader + list->count * kSlot + list->free,
                  list->low)
            << "free must span exactly the gap between slots and texts";
    }
}

// Ordered lists under random inserts, removals and searches, against a sorted vector.
TEST(SzList, OrderedListsStaySortedUnderRandomOperations) {
    std::mt19937 rng(99);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const Strings words = {"apple",  "Apple",  "banana", "Cherry",
                           "cherry", "éclair", "zebra",  "Zulu"};
    for (const int orderType : {KLIBC_SZLIST_ORDER_BYTE, KLIBC_SZLIST_ORDER_CASE}) {
        const bool byBytes = orderType == KLIBC_SZLIST_ORDER_BYTE;
        List list;
        // The type is set on an empty list, so that sorting holds from the first insert.
        list->orderType = orderType;
        Strings model;
        for (int step = 0; step < 600; ++step) {
            const std::string text = words[pick(static_cast<int>(words.size()))] +
                                     std::string(static_cast<size_t>(pick(3)), 'x');
            // Two of three steps insert, so the list grows over the run; an empty list always gets
            // an insert.
            if (pick(3) > 0 || model.empty()) {
                const int index = KLIBCSzListInsert(&list.ptr(), pick(1000), text.c_str());
                ASSERT_GE(index, 0);
                // Ordered inserts ignore the random index, so the model uses the position the list
                // returned. The order is therefore not proved by this comparison but by the
                // neighbor check below.
                model.insert(model.begin() + index, text);
            } else {
                const int index = pick(static_cast<int>(model.size()));
                KLIBCSzListRemove(list.ptr(), index);
                model.erase(model.begin() + index);
            }
            ASSERT_EQ(list.items(), model);
            for (size_t i = 1; i < model.size(); ++i) {
                // Neighbors may be equal, as duplicates are allowed. Both comparisons match the
                // rule the list was built with.
                const int order =
                    byBytes ? model[i - 1].compare(model[i])
                            : KLIBCUnicodeUTF8StrCaseCmp(model[i - 1].c_str(), model[i].c_str());
                ASSERT_LE(order, 0) << "step " << step << ": " << model[i - 1] << " > " << model[i];
            }
            const int found = byBytes ? KLIBCSzListFind(list.ptr(), text.c_str())
                                      : KLIBCSzListCaseFind(list.ptr(), text.c_str());
            // A plain scan of the model decides whether the text is there, independent of the
            // list's ordered search.
            const bool present = std::any_of(model.begin(), model.end(), [&](const std::string& s) {
                return byBytes ? s == text
                               : KLIBCUnicodeUTF8StrCaseCmp(s.c_str(), text.c_str()) == 0;
            });
            ASSERT_EQ(found >= 0, present) << "step " << step << ": " << text;
            // With duplicates the search may land on any equal item, so the text at the index is
            // checked, not the index. In the caseless order, "apple" may be answered with "Apple".
            if (found >= 0 && byBytes) {
                ASSERT_EQ(model[found], text);
            } else if (found >= 0) {
                ASSERT_EQ(KLIBCUnicodeUTF8StrCaseCmp(model[found].c_str(), text.c_str()), 0);
            }
        }
    }
}

// Unordered unions of random lists, against the union built by hand.
TEST(SzList, OrOfUnorderedListsMatchesAHandBuiltUnion) {
    std::mt19937 rng(5);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto randomItems = [&] {
        Strings items;
        // Up to 59 picks from 40 texts make repeats common within a list and between the two. An
        // empty list can occur too.
        for (int n = pick(60); n > 0; --n) {
            items.push_back("v" + std::to_string(pick(40)));
        }
        return items;
    };
    auto contains = [](const Strings& items, const std::string& s) {
        return std::find(items.begin(), items.end(), s) != items.end();
    };
    for (int round = 0; round < 50; ++round) {
        const Strings itemsA = randomItems();
        const Strings itemsB = randomItems();
        // Both results start with A as it is, including its own repeated items.
        Strings inPlace = itemsA;
        Strings newList = itemsA;
        for (const auto& s : itemsB) {
            // Checks the growing result, so a text repeated in B is added once: A {"v1"} with B
            // {"v2", "v2"} gives "v1", "v2".
            if (!contains(inPlace, s)) {
                inPlace.push_back(s);
            }
            // Checks A alone, so the same input gives "v1", "v2", "v2" in a new list.
            if (!contains(itemsA, s)) {
                newList.push_back(s);
            }
        }
        std::unique_ptr<List> a(MakeList(itemsA, KLIBC_SZLIST_UNORDERED));
        std::unique_ptr<List> b(MakeList(itemsB, KLIBC_SZLIST_UNORDERED));
        // The new list has to be made first, because the in-place join that follows changes A.
        KSzList* fresh = KLIBCSzListOr(&a->ptr(), b->ptr(), KLIBC_SZLIST_OR_NEW_LIST);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(List::Items(fresh), newList) << round;
        KLIBCSzListFree(fresh);
        ASSERT_EQ(KLIBCSzListOr(&a->ptr(), b->ptr(), 0), a->ptr());
        EXPECT_EQ(a->items(), inPlace) << round;
    }
}

}  // namespace
