/*
 * Same call as KAVOBoot1Mount, but for the boot2 device.
 */
#include "boot/boot_internal.h"
#include "kavo_boot.h"

int KAVOBoot2Mount() {
    return KAVOBootMountDev(kavo::detail::kBoot2Device, 1);
}
