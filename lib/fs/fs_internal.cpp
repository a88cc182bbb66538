/*
 * Turns mount-table text and statfs figures into the codes stored in FS_INFO. The type is looked
 * up by exact name and then by magic number, so a name entry overrides the magic that several
 * types share.
 */
#include "fs/fs_internal.h"

#include "kavo_fs.h"

namespace kavo::detail {

namespace {

struct NamedType {
    std::string_view name;
    uint32_t code;
};

// Names are checked first: FUSE mounts share one magic number, and ext4 shares
// its magic with ext2/ext3.
constexpr NamedType kTypesByName[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFSD_FUSE},
    {"fuse.kavoarchvfs", FS_TYPE_KAVOARCHVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
    {"fuse.kavodedup-fused", FS_TYPE_KAVODEDUP},
};

struct MagicType {
    uint32_t magic;
    uint32_t code;
};

constexpr MagicType kTypesByMagic[] = {
    {0x5346544E, FS_TYPE_NTFS}, {0x4D44, FS_TYPE_FAT},       {0xEF53, FS_TYPE_EXT},
    {0x01021994, FS_TYPE_EXT},  {0x9123683E, FS_TYPE_BTRFS}, {0xFE534D42, FS_TYPE_CIFS},
    {0xFF534D42, FS_TYPE_CIFS}, {0x482B, FS_TYPE_HFSPLUS},   {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},  {0x24051905, FS_TYPE_UBIFS}, {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},      {0x2011BAB0, FS_TYPE_EXFAT},
};

}  // namespace

uint32_t RoFlagFromOptions(std::string_view options) {
    // "rw,corrupt" therefore reports read-only, although the mount itself is writable.
    const bool readOnly =
        options.starts_with("ro") || options.find("corrupt") != std::string_view::npos;
    return readOnly ? FS_RO_FLAG_RO : FS_RO_FLAG_RW;
}

std::optional<uint32_t> FsTypeCode(std::string_view typeName, uint32_t magic) {
    // With magic 0xEF53, "ext4" stops here as FS_TYPE_EXT4, while "ext3" has no entry and falls
    // through to FS_TYPE_EXT.
    for (const NamedType& type : kTypesByName) {
        if (type.name == typeName) {
            return type.code;
        }
    }
    for (const MagicType& type : kTypesByMagic) {
        if (type.magic == magic) {
            return type.code;
        }
    }
    // FSInfoGetAll drops the mount on this result instead of failing the query.
    return std::nullopt;
}

}  // namespace kavo::detail
