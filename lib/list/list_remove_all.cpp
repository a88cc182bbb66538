/*
 * Empties the list for reuse without freeing or shrinking its block.
 */
#include "klibc_list.h"
#include "list/list_internal.h"

void KLIBCSzListRemoveAll(KSzList* list) {
    if (list != nullptr) {
        kavo::detail::ListResetEmpty(list);
    }
}
