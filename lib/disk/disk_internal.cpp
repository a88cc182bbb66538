/*
 * Picks, reads and copies out the kernel's serial number text. ReadSerialFile leaves a terminated
 * string in its fixed array, and CopySerialOrClear hands it on whole or not at all.
 */
#include "disk/disk_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "util/bounded.h"
#include "util/retry_io.h"
#include "util/unique.h"

namespace kavo::detail {

const char* SerialFilePath(bool custom) {
    return custom ? "/proc/sys/kernel/kavo_custom_serial" : "/proc/sys/kernel/kavo_serial";
}

bool ReadSerialFile(const char* path, SerialText& text) {
    text.fill('\0');
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    // One byte is held back, so the zero fill above always leaves a terminator.
    const ssize_t n = kavo::ReadRetrying(fd.get(), text.data(), text.size() - 1);
    if (n < 0) {
        text.fill('\0');
        return false;
    }
    if (n > 0 && text[size_t(n) - 1] == '\n') {
        text[size_t(n) - 1] = '\0';
    }
    return true;
}

bool CopySerialOrClear(std::string_view text, std::span<char> buffer) {
    // Strictly shorter, to leave room for the terminator: a 35-character serial needs 36 bytes.
    if (text.size() < buffer.size()) {
        return CopyBounded(buffer, text);
    }
    std::memset(buffer.data(), 0, buffer.size());
    return false;
}

}  // namespace kavo::detail
