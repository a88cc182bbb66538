#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

int KLIBCSzListCaseFind(const KSzList* list, const char* text) {
    // A byte-ordered list cannot be searched ignoring case: use the byte find.
    if (list == nullptr || text == nullptr || list->orderType == KLIBC_SZLIST_ORDER_BYTE) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // A comparison that fails counts as a difference.
    const auto r = kavo::detail::ListLookup(list, text, kavo::detail::TextCompare::kIgnoreCase);
    return r.found ? r.index : -1;
}
