// The flash stage of an update: the second boot partition patched and
// verified, the factory partition, the first boot partition of a group update
// and the BIOS. Runs in the update directory; the driver enters it again
// between Prepare() and PatchBootPartition().
//
// UPDTBootFlash is the stage's transaction: it owns the partition's mount, the
// boot image table and the backup of the old images. Once the backup is
// complete (taken now, or kept from an interrupted run), destroying it
// uncommitted puts the backed-up images back and unmounts; the backup goes
// when the images were put back whole, or when the update stays. A failed
// restore keeps it: nothing removes the last good copy of the boot images.
#pragma once

#include "updater_boot_patch.h"
#include "updater_step.h"

class UPDTBootFlash {
  public:
    explicit UPDTBootFlash(bool groupUpdate);
    ~UPDTBootFlash();
    UPDTBootFlash(const UPDTBootFlash&) = delete;
    UPDTBootFlash& operator=(const UPDTBootFlash&) = delete;

    // Removes the network tool archives from the partition. 21 at stage A.
    StepResult Prepare();
    // Boot-loader script, then mount, backup, installation and verification
    // of the boot images, and unmount: progress P:10 to P:80.
    StepResult PatchBootPartition(bool smallUpdate);
    // Factory partition, first boot partition (group update) and BIOS; P:100.
    StepResult UpdateFirmware();
    // The update stays, in two steps: Seal() retires the backup (false when
    // it could not: the owner still restores), Finish() removes it.
    bool Seal();
    void Finish();

  private:
    StepResult Mount();
    StepResult InitAndBackUp();
    StepResult Install(bool smallUpdate);
    StepResult RemountAndVerify(bool* verified);
    StepResult InstallAndVerify(bool smallUpdate);
    StepResult Unmount();
    void Restore();

    bool groupUpdate_;
    UPDT_PATCH_INFO table_[UPDT_BOOT_PATCH_COUNT];
    kavo::ScopedBootMount mount_;
    // A complete backup of the old images exists and the stage is not
    // committed: an uncommitted end restores from it.
    bool backedUp_ = false;
    bool sealed_ = false;
};
