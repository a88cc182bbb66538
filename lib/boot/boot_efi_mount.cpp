/*
 * Only op 1 locks and mounts the boot1 device on the EFI mount point; any other value, not just 0,
 * unmounts and unlocks.
 */
#include "boot/boot_internal.h"
#include "kavo_boot.h"

int KAVOBootEfiMount(int op) {
    if (op != 1) {
        return kavo::detail::UnmountAndUnlock(kavo::detail::kEfiMountPoint);
    }
    return kavo::detail::LockAndMount(kavo::detail::kBoot1Device, kavo::detail::kEfiMountPoint);
}
