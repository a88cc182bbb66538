// Layout arithmetic of the one-block KSzList and the searches shared by its
// operations. Only these helpers compute addresses inside the block.
#pragma once

#include <string_view>

#include "klibc_list.h"

namespace kavo::detail {

inline constexpr int kListMinAlloc = 512;
inline constexpr int kListHeaderSize = static_cast<int>(sizeof(KSzList));
inline constexpr int kListSlotSize = static_cast<int>(sizeof(const char*));

// The slot array starts right after the header.
inline const char** ListSlots(KSzList* list) {
    return reinterpret_cast<const char**>(reinterpret_cast<char*>(list) + kListHeaderSize);
}
inline const char* const* ListSlots(const KSzList* list) {
    return reinterpret_cast<const char* const*>(reinterpret_cast<const char*>(list) +
                                                kListHeaderSize);
}

inline bool ListIsPlaceholder(const KSzList* list, const char* item) {
    return item == list->placeholder;
}

// Bytes taken by item texts and the placeholder: from the low mark up to the
// block's end.
inline int ListTextBytes(const KSzList* list) {
    return static_cast<int>(reinterpret_cast<const char*>(list) + list->alloc - list->low);
}

// True when text points into the list's block (it would dangle after a move).
bool ListOwnsText(const KSzList* list, const char* text);

// Allocates a zero-filled block of alloc bytes holding an empty list; null on
// allocation failure (nothing recorded: the caller names the failing operation).
KSzList* ListAllocateBlock(int alloc);

// Empty list state: no slots, string area ending just below the placeholder
// (the block's last byte). No item text ever shares the placeholder's address,
// so an empty text stored first stays an item and is never taken for an
// unfilled slot.
void ListResetEmpty(KSzList* list);

// Copies text and its zero just below the low mark and moves the mark down.
// The caller has made sure free covers it.
const char* ListStoreText(KSzList* list, std::string_view text);

enum class TextCompare { kBytes, kIgnoreCase };

// Comparison kind an ordered list keeps its items by.
TextCompare ListCompareKind(int orderType);

// strcmp-like result normalised to -1/0/1; -2 when a case-insensitive
// comparison fails.
int ListCompareTexts(const char* a, const char* b, TextCompare kind);

struct ListSearch {
    bool found = false;
    bool failed = false;  // a case-insensitive comparison reported an error
    int index = -1;       // found: the equal item; else the insertion point (binary) or -1
};

// Binary search over all slots of an ordered list.
ListSearch ListBinarySearch(const KSzList* list, const char* text, TextCompare kind);
// Scan from slot 0 upward, skipping placeholders.
ListSearch ListLinearSearch(const KSzList* list, const char* text, TextCompare kind);
// Binary search for lists kept in the order `kind` sorts by, a scan otherwise.
ListSearch ListLookup(const KSzList* list, const char* text, TextCompare kind);

}  // namespace kavo::detail
