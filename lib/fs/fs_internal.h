// Mount-table reading and the type and read-only rules shared by the
// file-system information operations.
#pragma once

#include <mntent.h>
#include <sys/statfs.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace kavo::detail {

inline constexpr const char* kMountTablePath = "/proc/mounts";

struct MountTableCloser {
    void operator()(FILE* table) const { ::endmntent(table); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

// Reads entries of the kernel's mount table; each entry's strings live in the
// reader's own buffer until the next call.
class MountTableReader {
  public:
    // Null table when the mount table could not be opened (errno set).
    MountTableReader() : table_(::setmntent(kMountTablePath, "r")) {}
    explicit operator bool() const { return table_ != nullptr; }
    const mntent* Next() {
        return ::getmntent_r(table_.get(), &entry_, buffer_.data(),
                             static_cast<int>(buffer_.size()));
    }

  private:
    UniqueMountTable table_;
    mntent entry_{};
    std::array<char, 4096> buffer_{};
};

// Union mounts only mirror other file systems; they are never reported.
inline bool IsSkippedMountType(std::string_view type) {
    return type == "aufs";
}

// Bytes available to unprivileged users: block size x available blocks.
inline uint64_t AvailableBytes(const struct statfs& figures) {
    return static_cast<uint64_t>(figures.f_bsize) * figures.f_bavail;
}

// FS_RO_FLAG_RO when the options begin with "ro" or mention "corrupt".
uint32_t RoFlagFromOptions(std::string_view options);

// FS type code by mount type name first, then by statfs magic; none when the
// file system is not one the system handles.
std::optional<uint32_t> FsTypeCode(std::string_view typeName, uint32_t magic);

}  // namespace kavo::detail
