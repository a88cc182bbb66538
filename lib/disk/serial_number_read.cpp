/*
 * Copies the device or custom serial into the caller's buffer, using the shared helpers to read
 * and then copy it. Success is 0, failure -1.
 */
#include "disk/disk_internal.h"
#include "kavo_disk.h"
#include "klibc_error.h"

int KAVOSerialNumberRead(char* buffer, int size, int which) {
    if (buffer == nullptr || size <= 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (which != KAVO_SERIAL_DEVICE && which != KAVO_SERIAL_CUSTOM) {
        return -1;
    }
    kavo::detail::SerialText text;
    if (!kavo::detail::ReadSerialFile(kavo::detail::SerialFilePath(which == KAVO_SERIAL_CUSTOM),
                                      text)) {
        return -1;
    }
    // Passing data() makes the view end at the first NUL; the array itself would count all 36
    // bytes.
    if (!kavo::detail::CopySerialOrClear(text.data(), {buffer, static_cast<size_t>(size)})) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return 0;
}
