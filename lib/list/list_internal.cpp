/*
 * Keeps the list's single block consistent and searches it. Slots grow upward from the header
 * while texts grow downward from the end, with low marking the lowest text and free counting the
 * bytes left for both. ListLookup picks a binary search or a scan, and both compare through
 * ListCompareTexts, whose -2 means failure rather than an order.
 */
#include "list/list_internal.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "klibc_string.h"

namespace kavo::detail {

// std::less orders unrelated pointers too, which the built-in operators do not guarantee.
bool ListOwnsText(const KSzList* list, const char* text) {
    const auto* begin = reinterpret_cast<const char*>(list);
    std::less_equal<const char*> le;
    return le(begin, text) && std::less<const char*>()(text, begin + list->alloc);
}

KSzList* ListAllocateBlock(int alloc) {
    auto* list = static_cast<KSzList*>(std::calloc(1, static_cast<size_t>(alloc)));
    if (list == nullptr) {
        return nullptr;
    }
    list->alloc = alloc;
    list->orderType = KLIBC_SZLIST_UNORDERED;
    ListResetEmpty(list);
    return list;
}

// Keeps alloc and orderType, and leaves old text bytes in place to be overwritten later.
void ListResetEmpty(KSzList* list) {
    char* end = reinterpret_cast<char*>(list) + list->alloc;
    list->placeholder = end - 1;
    *list->placeholder = '\0';
    list->count = 0;
    list->low = list->placeholder;
    list->free = list->alloc - kListHeaderSize - 1;
}

// Does not touch free; the caller accounts for the text, its zero and the slot.
const char* ListStoreText(KSzList* list, std::string_view text) {
    list->low -= text.size() + 1;
    std::memcpy(list->low, text.data(), text.size());
    list->low[text.size()] = '\0';
    return list->low;
}

TextCompare ListCompareKind(int orderType) {
    return orderType == KLIBC_SZLIST_ORDER_CASE ? TextCompare::kIgnoreCase : TextCompare::kBytes;
}

int ListCompareTexts(const char* a, const char* b, TextCompare kind) {
    if (kind == TextCompare::kIgnoreCase) {
        return KLIBCUnicodeUTF8StrCaseCmp(a, b);
    }
    const int r = std::strcmp(a, b);
    // strcmp promises only a sign, so a raw -2 would be mistaken for a failed comparison.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// With b, d, f and text "e": d sends low to 2, f sends high to 1, and index 2 is the insertion
// point.
ListSearch ListBinarySearch(const KSzList* list, const char* text, TextCompare kind) {
    const char* const* slots = ListSlots(list);
    int low = 0;
    int high = list->count - 1;
    while (low <= high) {
        const int middle = (low + high) / 2;
        const int r = ListCompareTexts(text, slots[middle], kind);
        // Must precede the r < 0 test, which would read a failure as "sorts before".
        if (r == -2) {
            return {.found = false, .failed = true, .index = low};
        }
        if (r < 0) {
            high = middle - 1;
        } else if (r > 0) {
            low = middle + 1;
        } else {
            return {.found = true, .failed = false, .index = middle};
        }
    }
    return {.found = false, .failed = false, .index = low};
}

ListSearch ListLinearSearch(const KSzList* list, const char* text, TextCompare kind) {
    const char* const* slots = ListSlots(list);
    ListSearch result;
    for (int i = 0; i < list->count; ++i) {
        if (ListIsPlaceholder(list, slots[i])) {
            continue;
        }
        const int r = ListCompareTexts(text, slots[i], kind);
        if (r == 0) {
            result.found = true;
            result.index = i;
            return result;
        }
        // A failure does not end the scan, because a later slot may still match; failed matters
        // only when nothing is found.
        result.failed = result.failed || r == -2;
    }
    return result;
}

// Halving works only if the items were sorted by the same comparison; any other pairing needs the
// scan.
ListSearch ListLookup(const KSzList* list, const char* text, TextCompare kind) {
    const bool sortedThatWay =
        (kind == TextCompare::kBytes && list->orderType == KLIBC_SZLIST_ORDER_BYTE) ||
        (kind == TextCompare::kIgnoreCase && list->orderType == KLIBC_SZLIST_ORDER_CASE);
    return sortedThatWay ? ListBinarySearch(list, text, kind) : ListLinearSearch(list, text, kind);
}

}  // namespace kavo::detail
