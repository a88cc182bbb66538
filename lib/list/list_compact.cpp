/*
 * Squeezes out unfilled slots in place, keeping the remaining items in their order.
 */
#include "klibc_list.h"
#include "list/list_internal.h"

void KLIBCSzListCompact(KSzList* list) {
    if (list == nullptr) {
        return;
    }
    const char** slots = kavo::detail::ListSlots(list);
    int kept = 0;
    for (int i = 0; i < list->count; ++i) {
        if (!kavo::detail::ListIsPlaceholder(list, slots[i])) {
            slots[kept++] = slots[i];
        }
    }
    // Uses the old count, so it must run before count changes. Only slot bytes return, since all
    // placeholders share one text byte.
    list->free += (list->count - kept) * kavo::detail::kListSlotSize;
    list->count = kept;
}
