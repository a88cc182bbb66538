#include <climits>
#include <cstring>
#include <string_view>

#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"
#include "util/unique.h"

namespace {

using namespace kavo::detail;

// Ordered lists ignore the requested index: the item goes before an equal one,
// or at its insertion point.
int ChoosePosition(const KSzList* list, int index, const char* text) {
    if (list->orderType != KLIBC_SZLIST_ORDER_BYTE && list->orderType != KLIBC_SZLIST_ORDER_CASE) {
        return index;
    }
    return ListBinarySearch(list, text, ListCompareKind(list->orderType)).index;
}

long long NeededBytes(const KSzList* list, int index, size_t textLength) {
    long long needed = static_cast<long long>(textLength) + 1 + kListSlotSize;
    if (index > list->count) {
        needed += static_cast<long long>(index - list->count) * kListSlotSize;
    }
    return needed;
}

// Expands until `needed` bytes are free, storing each new block in *list.
bool Reserve(KSzList** list, long long needed) {
    if (needed > INT_MAX - kListHeaderSize) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);  // no block of int size could hold it
        return false;
    }
    while ((*list)->free < needed) {
        KSzList* grown = KLIBCSzListExpand(*list);
        if (grown == nullptr) {
            return false;  // the expansion recorded why; the list is unchanged
        }
        *list = grown;
    }
    return true;
}

void PlaceInSlot(KSzList* list, int index, const char* stored) {
    const char** slots = ListSlots(list);
    if (index < list->count) {
        std::memmove(slots + index + 1, slots + index,
                     static_cast<size_t>(list->count - index) * sizeof(*slots));
        ++list->count;
    } else {
        for (int i = list->count; i < index; ++i) {
            slots[i] = list->placeholder;
        }
        list->count = index + 1;
    }
    slots[index] = stored;
}

}  // namespace

int KLIBCSzListInsert(KSzList** list, int index, const char* text) {
    if (list == nullptr || *list == nullptr || text == nullptr || index < 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // A text taken from this very list would dangle once the block moves.
    kavo::UniqueMalloc<char> ownCopy;
    std::string_view source(text);
    if (ListOwnsText(*list, text)) {
        ownCopy.reset(strdup(text));
        if (!ownCopy) {
            KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        source = ownCopy.get();
    }
    const int position = ChoosePosition(*list, index, text);
    const long long needed = NeededBytes(*list, position, source.size());
    if (!Reserve(list, needed)) {
        return -1;
    }
    KSzList* current = *list;
    PlaceInSlot(current, position, ListStoreText(current, source));
    current->free -= static_cast<int>(needed);
    return position;
}

int KLIBCSzListPush(KSzList** list, const char* text) {
    if (list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return KLIBCSzListInsert(list, (*list)->count, text);
}
