/*
 * Hands out an empty list in one block, raising small, zero or negative sizes to 512 bytes;
 * running out of memory records an error and yields null.
 */
#include <algorithm>

#include "klibc_error.h"
#include "klibc_list.h"
#include "list/list_internal.h"

KSzList* KLIBCSzListAlloc(int size) {
    KSzList* list = kavo::detail::ListAllocateBlock(std::max(size, kavo::detail::kListMinAlloc));
    if (list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
    }
    return list;
}
