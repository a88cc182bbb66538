// The boot images of the second boot partition and the operations that back
// them up, install the update's copies, put the old ones back and verify the
// result. All but the last two expect the partition at "/tmp/bootmnt" and the
// update directory as the current directory.
#pragma once

#include "kavo_boot.h"

// One boot image: the name it has on the partition and in the backup, the name
// the update carries it under, whether an update must carry it, and whether
// this update does (set by KAVOBootInitPatch).
struct UPDT_PATCH_INFO {
    const char* szBackupName;
    const char* szPatchName;
    int blRequired;
    int blPresent;
};

inline constexpr int UPDT_BOOT_PATCH_COUNT = 9;
extern const UPDT_PATCH_INFO rgBootPatchInfo[UPDT_BOOT_PATCH_COUNT];

inline constexpr const char* kBootMountPoint = "/tmp/bootmnt";
inline constexpr const char* kBootBackupDirName = "kavob@ckup";

// Marks the images the update carries. 0, or -1 when a required one is missing
// or a stat fails.
int KAVOBootInitPatch(UPDT_PATCH_INFO* table, int count);
// Copies the partition's images that the update replaces to the volume's
// backup directory, with a manifest of what it holds. The backup is written
// under a temporary name and renamed into place once complete and on disk; a
// complete backup of the running system that an interrupted run left is kept
// and extended by the images it does not cover. 0, or -1 (no backup then).
int KAVOBootBackupPatch(UPDT_PATCH_INFO* table, int count);
// Removes the backup directory, renaming it first so that no part of it is
// ever taken for a backup. 0, or -1 (logged).
int UPDTBootBackupRemove();
// The same in two steps, for an update that stays: Retire() gives the backup
// the name no run takes for one (0, or -1 when it could not: then it is still
// the backup); Reinstate() gives it its name back, for an update that fails
// after all; UPDTBootBackupRemove() then removes what was retired.
int UPDTBootBackupRetire();
int UPDTBootBackupReinstate();
// Installs the update's images (and, unless smallUpdate, their checksum lines
// as the partition's list). 0, -1, or a version reader's error code.
int KAVOBootApplyPatch(UPDT_PATCH_INFO* table, int count, int smallUpdate);
// Puts back what the backup's manifest holds: each copied image, and no file
// where the partition had none (a required image is never removed); then
// syncs the partition. 0, or -1 when any image could not be, or there is no
// manifest.
int KAVOBootRestorePatch(UPDT_PATCH_INFO* table, int count);
// 0 when dir matches its checksum list, else -1.
int KAVOBootVerifyPatch(const char* dir);
// Removes name from the second boot partition, mounting it for that: 0, -1
// when it cannot be mounted, or the shell status of a failed removal.
int UPDTBoot2RemoveFile(const char* name);
