#include <sys/mount.h>

#include <cerrno>

#include "boot/boot_internal.h"
#include "kavo_boot.h"
#include "klibc_proc.h"

namespace {

int MountSilently(const char* device, const char* mountPoint, const char* type) {
    return mount(device, mountPoint, type, MS_SILENT, nullptr);
}

}  // namespace

int KAVOBootMount(const char* device, const char* mountPoint) {
    if (KLIBCProcExec("/bin/mkdir", "-p", mountPoint) != 0) {
        KAVO_BOOT_OP_LOG("failed to mkdir.");
        return -1;
    }
    int result = MountSilently(device, mountPoint, "ext2");
    // Busy means something is already mounted there: no other type will do.
    if (result == 0 || errno == EBUSY) {
        return result;
    }
    result = MountSilently(device, mountPoint, "vfat");
    if (result != 0 && errno != EBUSY) {
        KAVO_BOOT_OP_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    }
    return result;
}
