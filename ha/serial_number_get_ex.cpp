#include "kavo_disk.h"
#include "kavo_ha.h"
#include "klibc_conf.h"

// Lives in the HA library: the pair's serial number comes from ha.conf.
int KAVOSerialNumberGetEx(char* buffer, int size) {
    if (HAIsRunning() == 1) {
        return HASerialNumberGet(0, buffer, size);
    }
    // A dual-head model without HA has no single serial number to offer.
    if (KLIBCConfSupportDualHead() == 1) {
        return -1;
    }
    return KAVOSerialNumberRead(buffer, size, KAVO_SERIAL_DEVICE);
}
