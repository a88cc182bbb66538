/*
 * Returns the stored pointer, not a copy, so it dangles once an insert expands the list.
 */
#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

const char* KLIBCSzListGet(const KSzList* list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    return kavo::detail::ListSlots(list)[index];
}
