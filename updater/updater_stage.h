// Payload staging: the recover patch on the disk's system partition (System
// Migration), the system image and the package archives on the data volume,
// and their removal when an update is rolled back. Paths are relative to the
// update directory (the current directory) and the volume path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The SAS firmware tool of a smallupdate: copied, not moved.
void UPDTCopySasTool();

// Staging the system image and the package archives on the volume, as one
// transaction: it records what it moved or produced, and when destroyed
// uncommitted it moves back what it moved (the staged "KavoUpgrade.tar.gz" is
// "hda1.tgz" in the update directory again) and removes only what it produced.
// What an interrupted run of the same update had already moved is taken over
// as moved by this one.
class UPDTPayloadStaging {
  public:
    UPDTPayloadStaging() = default;
    ~UPDTPayloadStaging();
    UPDTPayloadStaging(const UPDTPayloadStaging&) = delete;
    UPDTPayloadStaging& operator=(const UPDTPayloadStaging&) = delete;

    // Decompresses or moves "hda1.tgz" to the volume with its one-entry
    // checksum list (decompress: -x), or completes the list of an image an
    // interrupted run moved. 0, or -1 (logged).
    int StageSystemImage(bool decompress, const UPDT_PATCH_VERSION& patch);
    // Moves the package archives and the SAS firmware tool to the volume; a
    // failed move is logged and passed over.
    void MovePackages();
    // Everything staged is on disk (one syncfs of the volume). 0, or -1.
    int MakeDurable();
    // What was staged stays: nothing is left to undo.
    void Commit() { done_.clear(); }

  private:
    struct Undo {
        std::string staged;  // on the volume
        std::string source;  // where it came from; empty: produced here, removed
    };
    bool StageImage(bool decompress, const UPDT_PATCH_VERSION& patch);
    void MoveIfPresent(const char* source, const char* target);
    void Produced(const std::string& staged) { done_.push_back({staged, {}}); }
    void Moved(const std::string& staged, const std::string& source) {
        done_.push_back({staged, source});
    }

    std::vector<Undo> done_;
};
