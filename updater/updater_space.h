// The analysis of an update: package record, room on the system partition and
// on a data volume, the version gate, and the disk's own system during a
// network install (mounted at "/tmpRoot").
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater_version.h"

inline constexpr const char* kRootMountPoint = "/tmpRoot";
// Exit code of a refusal for lack of room.
inline constexpr int UPDT_ERR_NO_SPACE = 16;
// Exit code when the disk's system partition cannot be mounted.
inline constexpr int UPDT_ERR_MOUNT_ROOT = 5;

struct KSzList;

// Looks among mounted paths for a plain internal volume ("/volume" and its
// number) with more than needKb free, in list order, stopping at the first.
// Paths of any other kind (USB, eSATA, ...) cannot hold the payload: they are
// counted as external.
struct VolumeWalk {
    int paths = 0;     // paths looked at
    int external = 0;  // of them, not plain internal volumes
    bool found = false;
};
VolumeWalk WalkVolumes(const KSzList* list, int64_t needKb);

// 0 when the update may go on, otherwise the code the run fails with.
int CheckPackageSize(int networkInstall, UPDT_PATCH_VERSION* patch);
// 1 when the system partition can hold extractKb plus its reserve, else 0.
int UPDTSysPartitionSpaceCheck(int64_t extractKb);
// 1 when a legacy system partition of this many sectors may be grown.
int UPDTSysPartitionResizable(int64_t sectors);
// The sector count of partition n of disk as sfdisk lists it, or -1.
int64_t DiskPartitionInfoGet(int n, const char* disk, uint64_t* start, uint64_t* typeId);
// Mounts device at "/tmpRoot", or finds it mounted there already: 0, or the
// failing command's status.
int UPDTMountRoot(const char* device);
// Unmounts path; the command's exit status.
int UPDTUmount(const char* path);

// The disk's system partition at "/tmpRoot" for the owner's scope. The owner
// unmounts only what is its own: a mount it made, or one that a run which
// died left (its record names a dead process). A mount another process made
// is used and left to it.
class UPDTRootMount {
  public:
    UPDTRootMount() = default;
    ~UPDTRootMount() { Unmount(); }
    UPDTRootMount(const UPDTRootMount&) = delete;
    UPDTRootMount& operator=(const UPDTRootMount&) = delete;

    // Mounts the system partition named by the disk's identity, or finds it
    // mounted there. False when that failed; the caller logs.
    bool Mount();
    // Unmounts what is its own: 0, or the unmount's status (logged).
    int Unmount();

  private:
    bool own_ = false;
};
