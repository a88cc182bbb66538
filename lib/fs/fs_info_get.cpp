/*
 * Queries one path by handing FSInfoGetAll a list of one; the caller then owns the record.
 */
#include "kavo_fs.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_list.h"
#include "util/sz_list.h"
#include "util/unique.h"

int FSInfoGet(const char* path, FS_INFO** out) {
    if (path == nullptr || out == nullptr) {
        KAVO_LOG("bad parameter");
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::UniqueSzList paths(1024);
    if (!paths) {
        return -1;  // the list recorded why
    }
    if (KLIBCSzListPush(paths.address(), path) < 0) {
        return -1;
    }

    // One path means one slot, so array[0] can be read. It is null, with a result of 0, when the
    // path is not mounted or its record was dropped.
    FS_INFO** array = nullptr;
    const int result = FSInfoGetAll(paths.get(), &array);
    if (array == nullptr) {
        KAVO_LOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    const kavo::UniqueMalloc<FS_INFO*> arrayOwner(array);  // the record goes to the caller
    *out = array[0];
    return result;
}
