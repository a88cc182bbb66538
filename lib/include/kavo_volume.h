// Data volumes: the storage manager's volume table, volume path parsing, the
// volume attribute, GlusterFS brick membership and the volume information list
// joined with file-system information.
#pragma once

#include <cstdint>
#include <memory>

// The volume table the storage manager publishes.
inline constexpr const char* VOLTAB_PATH = "/run/kavostorage/volumetab";

// VOLTAB_ENTRY.status
inline constexpr uint32_t VOLTAB_STATUS_NORMAL = 1;
inline constexpr uint32_t VOLTAB_STATUS_CRASHED = 2;
// VOLTAB_ENTRY.task
inline constexpr uint32_t VOLTAB_TASK_NONE = 1;
inline constexpr uint32_t VOLTAB_TASK_BUILDING = 2;
// VOLTAB_ENTRY.location: bit values, so masks select several locations.
inline constexpr uint32_t VOLTAB_LOC_INTERNAL = 1;
inline constexpr uint32_t VOLTAB_LOC_EUNIT = 2;
inline constexpr uint32_t VOLTAB_LOC_USB = 4;
inline constexpr uint32_t VOLTAB_LOC_ESATA = 8;
inline constexpr uint32_t VOLTAB_LOC_MASK_INTERNAL = VOLTAB_LOC_INTERNAL | VOLTAB_LOC_EUNIT;
inline constexpr uint32_t VOLTAB_LOC_MASK_EXTERNAL = VOLTAB_LOC_USB | VOLTAB_LOC_ESATA;
// VOLTAB_ENTRY.cntrType
inline constexpr uint32_t VOLTAB_CNR_CROSS = 1;
inline constexpr uint32_t VOLTAB_CNR_INTERNAL = 2;
inline constexpr uint32_t VOLTAB_CNR_EUNIT = 4;
inline constexpr uint32_t VOLTAB_CNR_OTHER = 8;

// One row of the volume table, owned by its list.
struct VOLTAB_ENTRY {
    char szDevPath[128];
    char szMountPath[128];
    uint32_t status;    // VOLTAB_STATUS_*
    uint32_t task;      // VOLTAB_TASK_*
    uint32_t cntrType;  // VOLTAB_CNR_*
    uint32_t location;  // VOLTAB_LOC_*
    VOLTAB_ENTRY* pNext;
};

// What a VOLTAB_FILTER answers for an entry; any other value acts as KEEP.
inline constexpr int VOLTAB_FILTER_KEEP = 0;
inline constexpr int VOLTAB_FILTER_DROP = 1;
inline constexpr int VOLTAB_FILTER_KEEP_AND_STOP = 2;
inline constexpr int VOLTAB_FILTER_ABORT = 3;

typedef int (*VOLTAB_FILTER)(const VOLTAB_ENTRY* entry, void* userData);

// Volume path types (bit values).
inline constexpr uint32_t VOL_PATH_TYPE_VOLUME = 1;    // "/volume"
inline constexpr uint32_t VOL_PATH_TYPE_X = 2;         // "/volumeX"
inline constexpr uint32_t VOL_PATH_TYPE_USB = 4;       // "/volumeUSB"
inline constexpr uint32_t VOL_PATH_TYPE_SATA = 8;      // "/volumeSATA"
inline constexpr uint32_t VOL_PATH_TYPE_GLUSTER = 64;  // "/volumeGluster"

// Number and type of a volume path.
struct VOL_PATH_NUM {
    int number;
    int type;  // VOL_PATH_TYPE_*
};

struct VOL_PATH_BASE {
    char szPath[128];  // the volume's base path
    uint32_t type;     // VOL_PATH_TYPE_*
};

// Volume attribute bit: the volume is left out of the information list unless
// VOL_INCLUDE_HIDDEN asks for it.
inline constexpr int VOL_ATTR_HIDDEN = 2;

// Include flags of the information list.
inline constexpr int VOL_INCLUDE_GLUSTERFS = 1;  // keep volumes carrying GlusterFS bricks
inline constexpr int VOL_INCLUDE_HIDDEN = 2;     // keep volumes whose attribute has VOL_ATTR_HIDDEN

// GlusterFS role bit of a storage node.
inline constexpr int KAVO_GLUSTERFS_ROLE_STORAGE = 1;

// One volume of the information list, owned by its list.
struct VOL_INFO {
    int volNum;
    uint32_t volType;   // VOL_PATH_TYPE_* of the mount path
    uint32_t cntrType;  // VOLTAB_CNR_*
    uint32_t fsType;    // FS_TYPE_* of kavo_fs.h; all bits set when not mounted
    char szDevPath[32];
    int mounted;
    char szMountPath[32];
    uint64_t availBytes;
    uint64_t totalBytes;
    int writable;  // mounted, not crashed and not read-only
    VOL_INFO* pNext;
};

// Reads the volume table into *ppHead, last kept row first. filter (NULL keeps
// every row) sees each parsable row with filterData. 0, also when there is no
// table (*ppHead then untouched); -1 on failure or when the filter aborts.
int VolumeTableEnum(VOLTAB_ENTRY** ppHead, VOLTAB_FILTER filter, void* filterData);
void VolumeTableListFree(VOLTAB_ENTRY* pHead);
// Filter keeping the entries whose location has a bit of *(uint32_t*)pLocationMask.
int VolumeTableLocationFilter(const VOLTAB_ENTRY* entry, void* pLocationMask);

// 1 parsed, 0 not a supported volume path, -1 bad arguments.
int VolumePathParse(const char* szPath, VOL_PATH_NUM* pOut);
// Base path and type of the volume holding szPath. 0 or -1.
int VolumePathBaseParse(const char* szPath, VOL_PATH_BASE* pOut);
// The volume attribute of the volume holding szPath; without one, 1 when the
// volume's base path is a mounted file system and 0 when not. 0 or -1.
int VolumeAttributeGet(const char* szPath, int* pAttr);

// Reads key of the GlusterFS settings into buffer: the key-value reader's
// result, 0 when there are no settings, -1 for bad arguments.
int KavoGlusterfsConfGet(const char* szKey, char* szBuffer, int size);
// Role 1-15 of this node, 0 when not a member or out of range, negative on
// read errors.
int KavoGlusterfsRoleGet();
// 1 when the role has a bit of roleMask, 0 when not; the role lookup's value
// when that is 0 or negative.
int KavoGlusterfsIsRole(int roleMask);
// 1 when the volume holding szPath carries GlusterFS bricks, 0 when not,
// negative on error.
int VolumeIsUsedByGlusterfs(const char* szPath);

// Appends one VOL_INFO per kept entry of pTable to *ppHead. 0 or -1 (nothing
// appended).
int VolumeInfoListGet(VOL_INFO** ppHead, const VOLTAB_ENTRY* pTable, int firstOnly,
                      int includeFlags);
// Internal and expansion-unit volumes sorted by volume number; NULL when there
// are none or on failure.
VOL_INFO* VolumeMountVolInfoEnum(int firstOnly, int includeFlags);
// Volumes of the locations in locationMask (0 means internal): the internal
// ones sorted by number, then the external ones in table order. NULL when none.
VOL_INFO* VolumeMountVolAllEnum(int firstOnly, uint32_t locationMask, int includeFlags);
void VolumeInfoListFree(VOL_INFO* pHead);

namespace kavo {

// Owners of the two volume lists: the whole list is freed when the owner goes.
struct VolTabListFree {
    void operator()(VOLTAB_ENTRY* head) const { VolumeTableListFree(head); }
};
using UniqueVolTabList = std::unique_ptr<VOLTAB_ENTRY, VolTabListFree>;

struct VolInfoListFree {
    void operator()(VOL_INFO* head) const { VolumeInfoListFree(head); }
};
using UniqueVolInfoList = std::unique_ptr<VOL_INFO, VolInfoListFree>;

}  // namespace kavo
