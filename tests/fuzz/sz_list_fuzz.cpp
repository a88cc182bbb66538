// String lists against a model: every operation decoded from the input is
// applied to a KSzList and to a vector of items, and each result and the whole
// list afterwards must agree with the model.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "klibc_list.h"
#include "klibc_string.h"

namespace {

using kavo::fuzz::Input;
using kavo::fuzz::Quote;

// One expected list entry. A placeholder fills a gap left by an insert past the end; it reads as
// an empty text but is not the same as an ordinary empty item, which searches can find and
// compacting keeps.
struct Item {
    std::string text;
    bool placeholder = false;
};

// The expected state of a KSzList: its items in list order, and the order type that decides how
// inserts, searches and unions behave.
struct Model {
    std::vector<Item> items;
    int orderType = KLIBC_SZLIST_UNORDERED;
};

// Lets a list be freed on every way out of a function. A list that may still be replaced by a
// growing insert must not sit in a ListPtr, which would keep the old address.
struct ListDeleter {
    void operator()(KSzList* list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KSzList, ListDeleter>;

// Few, colliding texts: equal, case-equal and empty items are common.
const char* const kPieces[] = {"",  "a",        "A",  "b", "B", "\xc3\xa9", "\xc3\x89",
                               "z", "\xc3\x9f", "SS", " ", "-", "ss",       "0"};
constexpr int kPieceCount = sizeof kPieces / sizeof kPieces[0];

// Joins up to three whole pieces, so the text is valid UTF-8, as CaseCompare demands.
std::string DrawText(Input& in) {
    const int pieces = in.Pick(4);
    std::string text;
    for (int i = 0; i < pieces; ++i) {
        text += kPieces[in.Pick(kPieceCount)];
    }
    if (in.Pick(16) == 0) {
        // Adds 100 to 299 characters, so a few such items outgrow a block of 512.
        text += std::string(100 + in.Pick(200), 'q');  // makes the block grow
    }
    return text;
}

// The error value -2 has to be ruled out here, because callers look at the sign and would take it
// for "less".
int CaseCompare(const std::string& a, const std::string& b) {
    const int r = KLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
    FUZZ_CHECK(r != -2, "case comparison failed on valid UTF-8");
    return r;
}

// strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 like that of
// CaseCompare.
int ByteCompare(const std::string& a, const std::string& b) {
    const int r = std::strcmp(a.c_str(), b.c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool IsOrdered(int orderType) {
    return orderType == KLIBC_SZLIST_ORDER_BYTE || orderType == KLIBC_SZLIST_ORDER_CASE;
}

// Anything but the case order compares bytes, an unordered list included; CheckUnion relies on
// that when neither list is ordered.
int Compare(int orderType, const std::string& a, const std::string& b) {
    return orderType == KLIBC_SZLIST_ORDER_CASE ? CaseCompare(a, b) : ByteCompare(a, b);
}

// Compares the whole list with the model after each operation. The parameter after names the
// operation in the failure message.
void Verify(const KSzList* list, const Model& model, const char* after) {
    const std::string where = std::string("after ") + after;
    FUZZ_CHECK(list->count == static_cast<int>(model.items.size()),
               where + ": count " + std::to_string(list->count) + " model " +
                   std::to_string(model.items.size()));
    FUZZ_CHECK(list->orderType == model.orderType, where + ": order type");
    // The block has at least 512 bytes even when the list was allocated with a smaller size.
    FUZZ_CHECK(list->free >= 0 && list->alloc >= 512, where + ": block accounting");
    for (int i = 0; i < list->count; ++i) {
        const char* text = KLIBCSzListGet(list, i);
        const Item& item = model.items[static_cast<size_t>(i)];
        FUZZ_CHECK(text != nullptr && text == std::string_view(item.text),
                   where + ": item " + std::to_string(i) + " is " + Quote(text ? text : "(null)") +
                       ", model " + Quote(item.text));
        // A placeholder is known by its address, not its text: every gap points at the list's one
        // placeholder string, while an ordinary empty item has its own.
        FUZZ_CHECK((text == list->placeholder) == item.placeholder,
                   where + ": placeholder identity of item " + std::to_string(i));
    }
    FUZZ_CHECK(KLIBCSzListGet(list, list->count) == nullptr, where + ": get past the end");
    // Neighbours in order are enough to prove the whole list ordered. Equal neighbours are
    // allowed, as duplicates are kept.
    if (IsOrdered(model.orderType)) {
        for (size_t i = 1; i < model.items.size(); ++i) {
            FUZZ_CHECK(Compare(model.orderType, model.items[i - 1].text, model.items[i].text) <= 0,
                       where + ": ordered list out of order at " + std::to_string(i));
        }
    }
}

// The model's items as the list holds them now (after checks that allow any
// order among equals).
void TakeItems(const KSzList* list, Model& model) {
    // From here on the model repeats what the list holds, so Verify can no longer notice a wrong
    // item. Whatever the operation promises must therefore be checked by the caller, before or
    // right after this.
    model.items.clear();
    for (int i = 0; i < list->count; ++i) {
        const char* text = KLIBCSzListGet(list, i);
        model.items.push_back({text, text == list->placeholder});
    }
}

// Inserts before the item at index, or past the end after filling the gap. With 2 items and index
// 4, placeholders go to 2 and 3 and the text to 4, which makes 5 items.
void ModelInsert(Model& model, int index, const std::string& text) {
    const auto at = static_cast<size_t>(index);
    if (at < model.items.size()) {
        model.items.insert(model.items.begin() + index, Item{text});
    } else {
        // An index equal to the size adds no placeholder, so this is then a plain append.
        model.items.resize(at, Item{"", true});
        model.items.push_back(Item{text});
    }
}

// Judges the returned position, then brings the model up to date. The model must still be in its
// state before the insert, since the new text is compared with the old items.
void CheckInsert(KSzList** list, Model& model, int index, const std::string& text, int result) {
    if (!IsOrdered(model.orderType)) {
        FUZZ_CHECK(result == index,
                   "insert at " + std::to_string(index) + " gave " + std::to_string(result));
        ModelInsert(model, index, text);
        return;
    }
    // An ordered list picks the position itself, so the index asked for plays no part, and it
    // never leaves a gap: the position is at most the old count.
    const int count = static_cast<int>(model.items.size());
    FUZZ_CHECK(result >= 0 && result <= count, "ordered insert position " + std::to_string(result));
    for (int i = 0; i < count; ++i) {
        // Items before the position must not be greater than the text, and those from it on must
        // not be smaller. Inserting "b" into "a", "b", "b" may thus give 1, 2 or 3, but not 0.
        const int r = Compare(model.orderType, model.items[static_cast<size_t>(i)].text, text);
        FUZZ_CHECK(i < result ? r <= 0 : r >= 0,
                   "ordered insert of " + Quote(text) + " at " + std::to_string(result));
    }
    ModelInsert(model, result, text);
}

void DoInsert(KSzList** list, Model& model, Input& in, bool push) {
    const std::string text = DrawText(in);
    const int count = static_cast<int>(model.items.size());
    // Reaches up to three places past the end, so one insert can create as many as three
    // placeholders.
    const int index = push ? count : in.Pick(count + 4);
    const int result =
        push ? KLIBCSzListPush(list, text.c_str()) : KLIBCSzListInsert(list, index, text.c_str());
    CheckInsert(list, model, index, text, result);
}

// Inserting a text the list itself holds: the block may move under it.
void DoInsertOwnText(KSzList** list, Model& model, Input& in) {
    if (model.items.empty()) {
        return;
    }
    const int from = in.Pick(static_cast<int>(model.items.size()));
    // Copied before the insert, after which the pointer into the list may no longer be valid. If
    // the chosen item is a placeholder, the new one must still be an ordinary empty item, as the
    // model records it.
    const std::string text = model.items[static_cast<size_t>(from)].text;
    const int index = in.Pick(static_cast<int>(model.items.size()) + 2);
    const int result = KLIBCSzListInsert(list, index, KLIBCSzListGet(*list, from));
    CheckInsert(list, model, index, text, result);
}

// Index of an equal item: exact for a scan, any equal one for a binary search.
void CheckFind(const Model& model, const std::string& text, int result, bool ignoreCase,
               bool binary) {
    // A placeholder never matches, not even a search for the empty text.
    auto equal = [&](const Item& item) {
        return !item.placeholder &&
               (ignoreCase ? CaseCompare(item.text, text) : ByteCompare(item.text, text)) == 0;
    };
    const auto first = std::find_if(model.items.begin(), model.items.end(), equal);
    const int expected = first == model.items.end() ? -1 : int(first - model.items.begin());
    const std::string what = std::string(ignoreCase ? "case-find " : "find ") + Quote(text) +
                             " gave " + std::to_string(result) + ", model " +
                             std::to_string(expected);
    // A miss must give -1 for either kind of search, and a scan must give the first match. Only a
    // binary search may stop at another equal item: for "b" in "a", "b", "b" the model says 1, but
    // 2 is accepted.
    if (!binary || expected < 0) {
        FUZZ_CHECK(result == expected, what);
        return;
    }
    FUZZ_CHECK(result >= 0 && result < static_cast<int>(model.items.size()) &&
                   equal(model.items[static_cast<size_t>(result)]),
               what);
}

void DoFind(const KSzList* list, const Model& model, Input& in) {
    const std::string text = DrawText(in);
    const int result = KLIBCSzListFind(list, text.c_str());
    // A list in case order is not sorted by bytes, so a binary search by bytes could miss items;
    // the list refuses with -1 instead.
    if (model.orderType == KLIBC_SZLIST_ORDER_CASE) {
        FUZZ_CHECK(result == -1, "byte find in a case-ordered list");
        return;
    }
    CheckFind(model, text, result, false, model.orderType == KLIBC_SZLIST_ORDER_BYTE);
}

void DoCaseFind(const KSzList* list, const Model& model, Input& in) {
    const std::string text = DrawText(in);
    const int result = KLIBCSzListCaseFind(list, text.c_str());
    // The reverse of DoFind: case-insensitive search is refused in a list sorted by bytes.
    if (model.orderType == KLIBC_SZLIST_ORDER_BYTE) {
        FUZZ_CHECK(result == -1, "case find in a byte-ordered list");
        return;
    }
    CheckFind(model, text, result, true, model.orderType == KLIBC_SZLIST_ORDER_CASE);
}

void DoRemove(KSzList* list, Model& model, Input& in) {
    // Also picks the end and one place beyond it, where removing must return null and change
    // nothing.
    const int index = in.Pick(static_cast<int>(model.items.size()) + 2);
    const char* removed = KLIBCSzListRemove(list, index);
    if (index >= static_cast<int>(model.items.size())) {
        FUZZ_CHECK(removed == nullptr, "remove past the end");
        return;
    }
    const Item item = model.items[static_cast<size_t>(index)];
    // The text is compared before any other call on the list. A removed placeholder gives an empty
    // text, not null.
    FUZZ_CHECK(removed != nullptr && removed == std::string_view(item.text),
               "removed text of item " + std::to_string(index));
    model.items.erase(model.items.begin() + index);
}

// Drops the gaps only; ordinary empty items stay and the rest keep their order.
void Compact(Model& model) {
    std::erase_if(model.items, [](const Item& item) { return item.placeholder; });
}

// The texts without their order but with their repeats, so two models compare equal when one is a
// reordering of the other. The mapped 0 carries no meaning.
std::multimap<std::string, int> Multiset(const Model& model) {
    std::multimap<std::string, int> set;
    for (const Item& item : model.items) {
        set.emplace(item.text, 0);
    }
    return set;
}

void DoSort(KSzList* list, Model& model, Input& in) {
    // Sorting relabels a list that already keeps an order without sorting it;
    // callers only sort unordered lists.
    if (model.orderType != KLIBC_SZLIST_UNORDERED) {
        return;
    }
    const int orderType = in.Pick(2) == 0 ? KLIBC_SZLIST_ORDER_BYTE : KLIBC_SZLIST_ORDER_CASE;
    KLIBCSzListSort(list, orderType);
    // Sorting also removes the placeholders, so the model drops them before its content is
    // recorded for comparison.
    Compact(model);
    const auto before = Multiset(model);
    model.orderType = orderType;
    // The order among equal items, such as "a" and "A" in case order, is left to the sort, so the
    // items are taken over from the list. The check below shows that none was lost or added, and
    // the Verify after this step that they are in order.
    TakeItems(list, model);
    FUZZ_CHECK(Multiset(model) == before, "sort changed the items");
}

void DoDump(const KSzList* list, const Model& model, Input& in) {
    const char* const kSeparators[] = {"", ",", ", ", "\n", "\xc3\xa9-"};
    const char* separator = kSeparators[in.Pick(5)];
    std::string joined;
    for (size_t i = 0; i < model.items.size(); ++i) {
        // A placeholder joins in as an empty text and still gets its separators: "a", a gap and
        // "b" with "," give "a,,b".
        joined += (i > 0 ? separator : "") + model.items[i].text;
    }
    // Runs from 1 to the joined length plus 3. For a length of 5, sizes up to 5 are too small and
    // 6 is the exact fit, counting the zero.
    const int size = 1 + in.Pick(static_cast<int>(joined.size()) + 3);
    const auto buffer =
        std::make_unique<char[]>(static_cast<size_t>(size));  // exact: ASan sees overruns
    const int result = KLIBCSzListDump2Str(list, separator, buffer.get(), size);
    if (static_cast<int>(joined.size()) >= size) {
        FUZZ_CHECK(result == -1, "dump into too small a buffer gave " + std::to_string(result));
        // A dump that does not fit must still leave a terminated string that is a beginning of the
        // full text. The zero is looked for first, since starts_with would otherwise read past the
        // buffer.
        FUZZ_CHECK(std::memchr(buffer.get(), '\0', static_cast<size_t>(size)) != nullptr &&
                       joined.starts_with(buffer.get()),
                   "dump overflow left " + Quote(buffer.get()));
        return;
    }
    FUZZ_CHECK(result == static_cast<int>(joined.size()) && joined == buffer.get(),
               "dump gave " + std::to_string(result) + " " + Quote(buffer.get()) + ", model " +
                   Quote(joined));
}

// A second list for the union: built by pushes, then sorted when ordered.
ListPtr BuildOther(Input& in, Model& model) {
    ListPtr list(KLIBCSzListAlloc(0));
    // Ownership is given up while the list is built, because an insert may replace it and change
    // raw. It is wrapped again on return.
    KSzList* raw = list.release();
    const int items = in.Pick(5);
    for (int i = 0; i < items; ++i) {
        const std::string text = DrawText(in);
        // An index of i + 1 on a list of i items leaves a placeholder at i. Once such a gap
        // exists, index i no longer means the end: after a first insert at 1, the second at 1 goes
        // between the gap and the first text.
        FUZZ_CHECK(KLIBCSzListInsert(&raw, in.Pick(3) == 0 ? i + 1 : i, text.c_str()) >= 0,
                   "building the second list");
    }
    const int order = in.Pick(3);
    if (order > 0) {
        KLIBCSzListSort(raw, order == 1 ? KLIBC_SZLIST_ORDER_BYTE : KLIBC_SZLIST_ORDER_CASE);
    }
    model.orderType = raw->orderType;
    // The second list's model is read from the list itself; it serves as input to the union, not
    // as something to check.
    TakeItems(raw, model);
    return ListPtr(raw);
}

// What every union must hold whatever the order types: each item of A and of B
// (as the deciding comparison sees it), and nothing else.
void CheckUnion(const KSzList* result, const Model& a, const Model& b, int kind, const char* mode) {
    Model r;
    r.orderType = result->orderType;
    TakeItems(result, r);
    const std::string where = std::string("union ") + mode;
    for (const Item& item : r.items) {
        FUZZ_CHECK(!item.placeholder, where + ": placeholder in the result");
        // Compares exact texts, not case-folded ones, so the union may not alter an item it takes
        // over.
        const auto same = [&](const Item& other) {
            return !other.placeholder && other.text == item.text;
        };
        FUZZ_CHECK(std::any_of(a.items.begin(), a.items.end(), same) ||
                       std::any_of(b.items.begin(), b.items.end(), same),
                   where + ": foreign item " + Quote(item.text));
    }
    for (const Item& item : a.items) {
        if (item.placeholder) {
            continue;
        }
        // Here the deciding comparison counts: in case order "a" from one list may stand for "A"
        // from the other, so a case-equal item in the result is enough.
        FUZZ_CHECK(
            std::any_of(r.items.begin(), r.items.end(),
                        [&](const Item& o) { return Compare(kind, o.text, item.text) == 0; }),
            where + ": missing an item of A " + Quote(item.text));
    }
    for (const Item& item : b.items) {
        if (item.placeholder) {
            continue;
        }
        FUZZ_CHECK(
            std::any_of(r.items.begin(), r.items.end(),
                        [&](const Item& o) { return Compare(kind, o.text, item.text) == 0; }),
            where + ": missing an item of B " + Quote(item.text));
    }
    // Depends on the order type the result claims, which need not be that of A.
    if (IsOrdered(result->orderType)) {
        for (size_t i = 1; i < r.items.size(); ++i) {
            FUZZ_CHECK(Compare(result->orderType, r.items[i - 1].text, r.items[i].text) <= 0,
                       where + ": ordered result out of order");
        }
    }
}

// Both unordered, the case the program itself uses: the result is exact.
std::vector<std::string> UnorderedUnion(const Model& a, const Model& b, bool newList) {
    // All of A comes first, with its own duplicates but without gaps, then the items of B that are
    // not yet present.
    std::vector<std::string> result;
    for (const Item& item : a.items) {
        if (!item.placeholder) {
            result.push_back(item.text);
        }
    }
    const std::vector<std::string> fromA = result;
    for (const Item& item : b.items) {
        // A new list tests B against A alone, while a union in place also sees what B has already
        // added. For A with "a" and B with "b", "b", "a", the new list is "a", "b", "b" and the
        // list in place "a", "b".
        const auto& present = newList ? fromA : result;
        if (!item.placeholder &&
            std::find(present.begin(), present.end(), item.text) == present.end()) {
            result.push_back(item.text);
        }
    }
    return result;
}

void DoOr(KSzList** list, Model& model, Input& in) {
    Model other;
    const ListPtr b = BuildOther(in, other);
    const bool newList = in.Pick(2) == 0;
    // A byte order and a case order cannot be merged, so the union must return null and leave A
    // untouched. An unordered list goes with either.
    const bool conflicting = IsOrdered(model.orderType) && IsOrdered(other.orderType) &&
                             model.orderType != other.orderType;
    KSzList* result = KLIBCSzListOr(list, b.get(), newList ? KLIBC_SZLIST_OR_NEW_LIST : 0);
    if (conflicting) {
        FUZZ_CHECK(result == nullptr, "union of differently ordered lists");
        Verify(*list, model, "refused union");
        return;
    }
    FUZZ_CHECK(result != nullptr, "union failed");
    // The order of A decides if it has one, otherwise that of B. With both unordered, Compare
    // falls back to bytes.
    const int kind = IsOrdered(model.orderType) ? model.orderType : other.orderType;
    CheckUnion(result, model, other, kind, newList ? "into a new list" : "in place");
    // Without an order the exact sequence is known, so it is checked on top of the general rules.
    if (!IsOrdered(model.orderType) && !IsOrdered(other.orderType)) {
        Model r;
        TakeItems(result, r);
        std::vector<std::string> texts;
        for (const Item& item : r.items) {
            texts.push_back(item.text);
        }
        FUZZ_CHECK(texts == UnorderedUnion(model, other, newList), "unordered union items");
    }
    // The new list belongs to this function and is freed on return. A must be as it was, which the
    // unchanged model shows.
    if (newList) {
        ListPtr owned(result);
        Verify(*list, model, "union into a new list");
        return;
    }
    // The union may have moved A while it grew, so the result is compared with the pointer as
    // updated by the call.
    FUZZ_CHECK(result == *list, "in-place union must return A");
    // Only the items are taken over. The order type stays, so the Verify that follows requires a
    // union in place to keep that of A.
    TakeItems(result, model);  // the checks above decided what it may hold
}

void DoExpand(KSzList** list, Model& model) {
    // Read before the call, because the old list must not be touched once it has been expanded.
    const int alloc = (*list)->alloc;
    // A block of exactly 262144 is still doubled, to 524288, and then left alone.
    if (alloc > (1 << 18)) {
        return;  // doubling further only costs memory
    }
    KSzList* grown = KLIBCSzListExpand(*list);
    FUZZ_CHECK(grown != nullptr && grown->alloc == 2 * alloc, "expand");
    *list = grown;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in({data, size});
    // Asks for 0, 300 or 600, below and above the smallest block.
    KSzList* list = KLIBCSzListAlloc(in.Pick(3) * 300);
    FUZZ_CHECK(list != nullptr, "alloc");
    Model model;
    for (int step = 0; step < 200 && !in.Empty(); ++step) {
        const int op = in.Pick(14);
        switch (op) {
            case 0:
            // Two picks insert at an index, so lists fill up faster than single removals empty
            // them.
            case 1:
                DoInsert(&list, model, in, false);
                break;
            case 2:
                DoInsert(&list, model, in, true);
                break;
            case 3:
                DoInsertOwnText(&list, model, in);
                break;
            case 4:
                DoFind(list, model, in);
                break;
            case 5:
                DoCaseFind(list, model, in);
                break;
            case 6:
                DoRemove(list, model, in);
                break;
            case 7:
                KLIBCSzListCompact(list);
                // The model changes by the rule in Compact, not by reading the list back, so
                // Verify tests the real outcome.
                Compact(model);
                break;
            case 8:
                DoSort(list, model, in);
                break;
            case 9:
                DoOr(&list, model, in);
                break;
            case 10:
                DoExpand(&list, model);
                break;
            case 11:
                DoDump(list, model, in);
                break;
            case 12:
                KLIBCSzListRemoveAll(list);
                // The order type is left as it is: an emptied list still keeps its order for later
                // inserts.
                model.items.clear();
                break;
            default: {
                // Includes the end and one place past it, where the list must return null.
                const int index = in.Pick(static_cast<int>(model.items.size()) + 2);
                const char* text = KLIBCSzListGet(list, index);
                FUZZ_CHECK((text != nullptr) == (index < static_cast<int>(model.items.size())),
                           "get " + std::to_string(index));
                break;
            }
        }
        // Runs after every operation, so a difference is reported at the step that caused it, with
        // the number of its case.
        Verify(list, model, std::to_string(op).c_str());
    }
    KLIBCSzListFree(list);
    return 0;
}
