/*
 * Reads the first line of the kernel's hardware version entry into the caller's buffer and cuts it
 * at the first "-j". Failure to open or read gives -1.
 */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "kavo_disk.h"
#include "klibc_proc.h"
#include "util/unique.h"

int KAVOHwVersionGet(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return -1;
    }
    const kavo::UniqueFile file(std::fopen("/proc/sys/kernel/kavo_hw_version", "r"));
    if (!file) {
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (KLIBCProcFgets(buffer, size, file.get()) == nullptr) {
        return -1;
    }
    // A "-j" suffix marks a regional variant of the same hardware.
    const std::string_view line(buffer);
    // The line "abc-j1" becomes "abc"; a line without the suffix is left as read.
    const size_t suffix = line.find("-j");
    if (suffix != std::string_view::npos) {
        buffer[suffix] = '\0';
    }
    return 0;
}
