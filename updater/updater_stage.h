// Payload staging: the recover patch on the disk's system partition (System
// Migration), the system image and the package archives on the data volume,
// and their removal when an update is rolled back. Paths are relative to the
// update directory (the current directory) and the volume path.
#pragma once

#include <cstddef>

#include "updater_version.h"

inline constexpr int UPDT_PATH_INFO_SLOTS = 32;
inline constexpr size_t UPDT_PATH_INFO_SLOT_SIZE = 256;

// The names of dir that belong in the recover patch, in directory order: every
// regular file except the images and lists it must not hold, and the
// directory "sas_fw_upgrade_tool". 0, -1 (null argument or no capacity), -5
// (dir cannot be opened), -7 (more names than slots).
int UPDTPathInfoGet(const char* dir, char (*names)[UPDT_PATH_INFO_SLOT_SIZE], size_t capacity,
                    int* count);

// Copies the update to "/tmpRoot/.kavo/patch" with its checksum lines.
// 0, or -1 (logged; "/tmpRoot" is unmounted in every case).
int UPDTSystemMigrationCopy();

// Decompresses or moves "hda1.tgz" to the volume with its one-entry checksum
// list (decompress: -x). 0, or -1 with the staged payload removed (logged).
int UPDTStageSystemImage(bool decompress, const UPDT_PATCH_VERSION& patch);

// Moves the package archives and the SAS firmware tool to the volume; a
// failed move is logged and passed over.
void UPDTMovePackages();

// The SAS firmware tool of a smallupdate: copied, not moved.
void UPDTCopySasTool();

// Removes what staging put on the volume (its checksum list stays).
void UPDTRemoveStagedPayload();
