// Payload staging: the recover patch on the disk's system partition (System
// Migration), the system image and the package archives on the data volume,
// and their removal when an update is rolled back. Paths are relative to the
// update directory (the current directory) and the volume path.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "updater_space.h"
#include "updater_version.h"

inline constexpr int UPDT_PATH_INFO_SLOTS = 32;
inline constexpr size_t UPDT_PATH_INFO_SLOT_SIZE = 256;

// The names of dir that belong in the recover patch, in directory order: every
// regular file except the images and lists it must not hold, and the
// directory "sas_fw_upgrade_tool". 0, -1 (null argument or no capacity), -5
// (dir cannot be opened), -7 (more names than slots).
int UPDTPathInfoGet(const char* dir, char (*names)[UPDT_PATH_INFO_SLOT_SIZE], size_t capacity,
                    int* count);

// The recover patch on the disk's system partition ("/tmpRoot/.kavo/patch"),
// as a transaction: the copy of the update is built beside the patch in
// place and swapped in whole when the update stays. Destroyed before that, it
// leaves the old patch in place and nothing of the new one, also after an
// interrupted run: a patch in place is always whole, or absent.
class UPDTRecoverPatch {
  public:
    // armed: this run makes the copy, so an interrupted run of it may have
    // left one to take away.
    explicit UPDTRecoverPatch(bool armed) : armed_(armed) {}
    ~UPDTRecoverPatch();
    UPDTRecoverPatch(const UPDTRecoverPatch&) = delete;
    UPDTRecoverPatch& operator=(const UPDTRecoverPatch&) = delete;

    // Copies the update with its checksum lines beside the patch in place.
    // 0, or -1 (logged).
    int Stage();
    // The commit, in two steps. Seal(): the staged patch takes the old one's
    // place, which stays beside it (0, or -1, logged: the owner puts the old
    // one back). Finish(): the old one is removed.
    int Seal();
    void Finish();

  private:
    bool armed_;
    bool staged_ = false;
    bool sealed_ = false;
    UPDTRootMount root_;  // while it works on the system partition
};

struct UPDTStagedName;

class UPDTPayloadStaging {
  public:
    UPDTPayloadStaging() = default;
    ~UPDTPayloadStaging();
    UPDTPayloadStaging(const UPDTPayloadStaging&) = delete;
    UPDTPayloadStaging& operator=(const UPDTPayloadStaging&) = delete;

    // Decompresses or moves "hda1.tgz" to the volume with its one-entry
    // checksum list (decompress: -x). 0, or -1 (logged).
    int StageSystemImage(bool decompress, const UPDT_PATCH_VERSION& patch);
    // Moves the package archives and the SAS firmware tool to the volume.
    // 0, or -1 (logged).
    int MovePackages();
    // The SAS firmware tool of a smallupdate: copied, not moved. 0, or -1.
    int CopySasTool();
    // Everything staged is on disk (one syncfs of the volume). 0, or -1.
    int MakeDurable();
    // The commit, in two steps. Seal(): what was staged stays; what went
    // aside is now only to be removed (renamed so that no later run undoes
    // the staging). False when that failed (logged): the owner still undoes
    // everything. Finish() removes what went aside; its failure is only
    // logged, as what is left is never taken for anything.
    bool Seal();
    void Finish();

  private:
    bool Begin();
    bool RollBack();
    bool Take(const UPDTStagedName& name);
    bool StageImage(bool decompress, const UPDT_PATCH_VERSION& patch);
    bool MoveIfPresent(const UPDTStagedName& name);
    bool PlaceSasTool(const char* how);

    enum class State { kOpen, kSealed, kFinished };
    bool begun_ = false;
    State state_ = State::kOpen;
};
