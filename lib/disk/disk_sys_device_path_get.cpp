/*
 * Writes the system partition's device path, chosen by whether the defaults enable RAID. A null
 * buffer or non-positive size is refused before the span is built.
 */
#include <cstddef>

#include "kavo_disk.h"
#include "kavo_log.h"
#include "klibc_conf.h"
#include "util/bounded.h"

int KAVODiskSysDevicePathGet(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        KAVO_LOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    const std::span<char> path(buffer, static_cast<size_t>(size));
    if (KLIBCConfSupportRaid() == 1) {
        kavo::CopyBounded(path, "/dev/md0");
    } else {
        // Yields "/dev/sata1p1".
        kavo::FormatBounded(path, "%s/%s1p1", "/dev", "sata");
    }
    return 0;
}
