/*
 * Reads the device serial, leaving checks and errors to KAVOSerialNumberRead.
 */
#include "kavo_disk.h"

int KAVOSerialNumberGet(char* buffer, int size) {
    return KAVOSerialNumberRead(buffer, size, KAVO_SERIAL_DEVICE);
}
