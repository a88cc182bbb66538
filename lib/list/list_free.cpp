/*
 * Releases slots and texts together, since they share one block; null is harmless.
 */
#include <cstdlib>

#include "klibc_list.h"

void KLIBCSzListFree(KSzList* list) {
    std::free(list);
}
