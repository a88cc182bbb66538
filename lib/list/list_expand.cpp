#include <climits>
#include <cstdlib>
#include <cstring>

#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

namespace {

using namespace kavo::detail;

// Copies every item into the fresh block, packing the texts from its end
// downward in slot order; placeholders share the new block's placeholder.
void CopyItems(const KSzList* from, KSzList* to) {
    const char* const* source = ListSlots(from);
    const char** target = ListSlots(to);
    for (int i = 0; i < from->count; ++i) {
        target[i] =
            ListIsPlaceholder(from, source[i]) ? to->placeholder : ListStoreText(to, source[i]);
    }
    to->count = from->count;
    to->free = to->alloc - kListHeaderSize - to->count * kListSlotSize - ListTextBytes(to);
}

}  // namespace

KSzList* KLIBCSzListExpand(KSzList* list) {
    if (list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    if (list->alloc > INT_MAX / 2) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    KSzList* grown = ListAllocateBlock(list->alloc * 2);
    if (grown == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    grown->orderType = list->orderType;
    CopyItems(list, grown);
    std::free(list);
    return grown;
}
