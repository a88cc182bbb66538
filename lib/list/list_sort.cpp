/*
 * Puts an unordered list in byte or case-insensitive order by rearranging its slot pointers; the
 * texts stay where they are. The recorded order type then decides how later lookups search and
 * where inserts land.
 */
#include <cstdlib>

#include "klibc_list.h"
#include "klibc_string.h"
#include "list/list_internal.h"

namespace {

// qsort passes the addresses of slots, hence the extra dereference to reach each text.
int CompareBytes(const void* a, const void* b) {
    return kavo::detail::ListCompareTexts(*static_cast<const char* const*>(a),
                                          *static_cast<const char* const*>(b),
                                          kavo::detail::TextCompare::kBytes);
}

int CompareIgnoringCase(const void* a, const void* b) {
    return kavo::detail::ListCompareTexts(*static_cast<const char* const*>(a),
                                          *static_cast<const char* const*>(b),
                                          kavo::detail::TextCompare::kIgnoreCase);
}

}  // namespace

void KLIBCSzListSort(KSzList* list, int orderType) {
    if (list == nullptr) {
        return;
    }
    // A list that already keeps an order is not re-sorted.
    if (list->orderType == KLIBC_SZLIST_UNORDERED) {
        int (*compare)(const void*, const void*) = nullptr;
        // The byte order wins when both bits are set; with neither, nothing is moved.
        if (orderType & KLIBC_SZLIST_ORDER_BYTE) {
            compare = CompareBytes;
        } else if (orderType & KLIBC_SZLIST_ORDER_CASE) {
            compare = CompareIgnoringCase;
        }
        if (compare != nullptr) {
            // Placeholders read as empty texts and would sort to the front as if they were items.
            // Compacting also lowers count, so it must come before qsort reads it.
            KLIBCSzListCompact(list);
            std::qsort(kavo::detail::ListSlots(list), static_cast<size_t>(list->count),
                       sizeof(const char*), compare);
        }
    }
    list->orderType = orderType;
}
