/*
 * Frees a linked list entry by entry.
 */
#include <cstdlib>

#include "kavo_volume.h"

void VolumeTableListFree(VOLTAB_ENTRY* pHead) {
    while (pHead != nullptr) {
        // Read before free() ends the entry's life.
        VOLTAB_ENTRY* next = pHead->pNext;
        std::free(pHead);
        pHead = next;
    }
}
