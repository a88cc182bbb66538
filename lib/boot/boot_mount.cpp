#include <sys/mount.h>

#include <cerrno>
#include <string_view>

#include "boot/boot_internal.h"
#include "kavo_boot.h"
#include "klibc_file.h"
#include "klibc_proc.h"

namespace {

// A name directly in /tmp, where any user may have planted something first.
bool IsFixedTmpName(std::string_view path) {
    constexpr std::string_view kTmp = "/tmp/";
    return path.starts_with(kTmp) && path.size() > kTmp.size() &&
           path.find('/', kTmp.size()) == std::string_view::npos;
}

// The mount point must be a directory of root's own and no link: mount(2)
// follows a link, so a planted one would put the partition anywhere.
bool MakeMountPoint(const char* mountPoint) {
    if (IsFixedTmpName(mountPoint)) {
        return KLIBCFileMkdirFixedTmp(mountPoint, 0755) == 0;
    }
    return KLIBCProcExec("/bin/mkdir", "-p", mountPoint) == 0;
}

int MountSilently(const char* device, const char* mountPoint, const char* type) {
    return mount(device, mountPoint, type, MS_SILENT, nullptr);
}

}  // namespace

int KAVOBootMount(const char* device, const char* mountPoint) {
    if (!MakeMountPoint(mountPoint)) {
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
