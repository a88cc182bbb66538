/*
 * Closes the gap left by one item and returns its text, which still lies in the block and so lasts
 * no longer than the block does.
 */
#include <cstring>

#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

const char* KLIBCSzListRemove(KSzList* list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const char** slots = kavo::detail::ListSlots(list);
    // Read before the move below overwrites the slot.
    const char* removed = slots[index];
    std::memmove(slots + index, slots + index + 1,
                 static_cast<size_t>(list->count - index - 1) * sizeof(*slots));
    --list->count;
    list->free += kavo::detail::kListSlotSize;  // the text's bytes stay used until expansion
    return removed;
}
