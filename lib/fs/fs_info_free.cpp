/*
 * Frees a record as the single heap block MakeRecord allocates with calloc.
 */
#include <cstdlib>

#include "kavo_fs.h"

void FSInfoFree(FS_INFO* info) {
    std::free(info);
}
