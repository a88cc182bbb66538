/*
 * Frees a list node by node, reading each link before its node goes.
 */
#include <cstdlib>

#include "kavo_volume.h"

void VolumeInfoListFree(VOL_INFO* pHead) {
    while (pHead != nullptr) {
        VOL_INFO* next = pHead->pNext;
        std::free(pHead);
        pHead = next;
    }
}
