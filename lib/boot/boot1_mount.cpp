/*
 * Mounts the boot1 device through the shared call; the 1 asks for mounting.
 */
#include "boot/boot_internal.h"
#include "kavo_boot.h"

int KAVOBoot1Mount() {
    return KAVOBootMountDev(kavo::detail::kBoot1Device, 1);
}
