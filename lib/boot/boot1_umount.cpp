/*
 * Undoes KAVOBoot1Mount: same device, with 0 to unmount.
 */
#include "boot/boot_internal.h"
#include "kavo_boot.h"

int KAVOBoot1Umount() {
    return KAVOBootMountDev(kavo::detail::kBoot1Device, 0);
}
