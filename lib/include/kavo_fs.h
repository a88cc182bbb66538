// File-system information from the kernel's mount table and statfs, mount path
// enumeration and directory-tree creation.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "klibc_list.h"

// FS_INFO.roFlag
inline constexpr uint32_t FS_RO_FLAG_RW = 1;
inline constexpr uint32_t FS_RO_FLAG_RO = 2;

// FS_INFO.fsType
inline constexpr uint32_t FS_TYPE_FAT = 0;
inline constexpr uint32_t FS_TYPE_EXT = 1;  // ext2/ext3 family and tmpfs
inline constexpr uint32_t FS_TYPE_EXT4 = 2;
inline constexpr uint32_t FS_TYPE_BTRFS = 3;
inline constexpr uint32_t FS_TYPE_NTFS = 5;
inline constexpr uint32_t FS_TYPE_CIFS = 6;
inline constexpr uint32_t FS_TYPE_HFSPLUS = 7;
inline constexpr uint32_t FS_TYPE_ISO9660 = 8;
inline constexpr uint32_t FS_TYPE_UDF = 9;
inline constexpr uint32_t FS_TYPE_GLUSTERFS = 10;
inline constexpr uint32_t FS_TYPE_UBIFS = 11;
inline constexpr uint32_t FS_TYPE_GVFSD_FUSE = 12;
inline constexpr uint32_t FS_TYPE_AUFS = 13;
inline constexpr uint32_t FS_TYPE_NFS = 14;
inline constexpr uint32_t FS_TYPE_EXFAT = 18;
inline constexpr uint32_t FS_TYPE_KAVOARCHVFS = 20;
inline constexpr uint32_t FS_TYPE_KAVODEDUP = 22;

struct FS_INFO {
    char szMountPath[256];  // the path asked for, equal to the mount directory
    char szDevice[256];     // the source as the mount table names it
    uint64_t availBytes;    // block size x blocks available to unprivileged users
    uint64_t totalBytes;    // block size x total blocks
    uint32_t roFlag;        // FS_RO_FLAG_*
    uint32_t fsType;        // FS_TYPE_*
    uint64_t freeInodes;
    uint64_t totalInodes;
};

// FS_PATH_FILTER.mode bits; 0 accepts every mount.
inline constexpr uint32_t FS_PATH_MODE_RW = 1;
inline constexpr uint32_t FS_PATH_MODE_RO = 2;

struct FS_PATH_FILTER {
    const char* szPrefix;  // mount directories must begin with it; NULL for any
    uint32_t mode;
};

// One record per path that is a mount point of a known file system type. *out
// gets a calloc'd array with one slot per path (NULL where no record was made);
// the caller frees each record with FSInfoFree and the array with free().
// Number of records, or -1 with *out NULL.
int FSInfoGetAll(const KSzList* paths, FS_INFO*** out);
// FSInfoGetAll for one path: 1 with *out set, 0 with *out NULL when path is no
// mount point, -1 with *out unchanged.
int FSInfoGet(const char* path, FS_INFO** out);
void FSInfoFree(FS_INFO* info);

// Bytes available to unprivileged users on the file system holding path; 0 on
// any failure.
uint64_t FSGetFsAvailSize(const char* path);

// Appends the mount directories that pass filter (NULL: all) to *list in
// mount-table order. 0 or -1.
int FSPathEnum(const FS_PATH_FILTER* filter, KSzList** list);

// Creates path and its missing parents. mode -1 means 0777 under the umask,
// anything else is applied exactly. uid and gid both -1 leave ownership alone;
// otherwise created directories get that owner, a -1 standing for the real id.
// With overwrite, a non-directory in the way is replaced. *position (when
// given) points into path at the end of the failing component, or at the end
// of the walk on success; it is left alone when no walk took place (null or
// empty path, no memory). 0 or -1 with errno set.
int KAVOFSMkdirP(const char* path, const char** position, int overwrite, uid_t uid, gid_t gid,
                 int mode);
