#include "boot/boot_internal.h"
#include "kavo_boot.h"
#include "util/bounded.h"

namespace {
constexpr size_t kDevicePathSize = 4096;
}

int KAVOBootMountDev(const char* device, int op) {
    if (op != 1) {
        // The device plays no part: the unmount acts on the mount point.
        return kavo::detail::UnmountAndUnlock(kavo::detail::kBootMountPoint);
    }
    char devicePath[kDevicePathSize];
    kavo::CopyBounded(devicePath, device != nullptr ? device : kavo::detail::kBoot2Device);
    return kavo::detail::LockAndMount(devicePath, kavo::detail::kBootMountPoint);
}
