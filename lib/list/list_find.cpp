#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

int KLIBCSzListFind(const KSzList* list, const char* text) {
    // A case-ordered list cannot be searched by bytes: use the case-insensitive find.
    if (list == nullptr || text == nullptr || list->orderType == KLIBC_SZLIST_ORDER_CASE) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const auto r = kavo::detail::ListLookup(list, text, kavo::detail::TextCompare::kBytes);
    return r.found ? r.index : -1;
}
