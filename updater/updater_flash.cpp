/*
 * Carries out the flash stage: it patches the second boot partition, then handles the first boot
 * partition and the BIOS. The steps run in order, and the first result that is not ok ends the
 * stage. The mount, the image table and two flags, for a backup taken and a backup retired, are
 * shared by the steps and tell the destructor what to undo. An owner that keeps the update calls
 * Seal() and then Finish(); otherwise destruction restores the old images if a backup was made.
 */
#include "updater_flash.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "updater_firmware.h"
#include "updater_report.h"
#include "updater_terminate.h"
#include "util/retry_io.h"

namespace {

constexpr const char* kNicToolArchives[] = {"i211Tools.tgz", "i211-tools.txz",
                                            "realtek-r8168-pg-tools.txz"};
constexpr const char* kBootLoaderScript = "uboot_do_upd.sh";
constexpr const char* kBoot1Marker = ".update_kavoboot1";
constexpr unsigned kVerifySettleSeconds = 5;
constexpr int kVerifyAttempts = 5;
constexpr int kBoot1Attempts = 5;

// The boot-loader update script decides itself whether there is anything to
// do; only a shell that cannot be started is a failure.
StepResult RunBootLoaderScript(bool groupUpdate) {
    // Without a script the step is ok at once; with one and a group update the line run is
    // "/bin/sh uboot_do_upd.sh -g".
    if (access(kBootLoaderScript, F_OK) != 0) {
        KAVO_LOG("%s(%d): Skip bootloader update, no %s exists", "KAVORedBootUpdCheckAndApply",
                 __LINE__, kBootLoaderScript);
        return kStepOk;
    }
    const std::string command =
        std::string("/bin/sh ") + kBootLoaderScript + (groupUpdate ? " -g" : "");
    if (KLIBCProcShell(command.c_str()) < 0) {
        KAVO_LOG("%s(%d):Execute %s Error", "KAVORedBootUpdCheckAndApply", __LINE__,
                 command.c_str());
        KAVO_LOG("fail to check if the uboot update is needed");
        return StepFailure(UPDT_ERR_BOOT_TABLE, 'P');
    }
    return UPDTStepEnd(UPDT_ERR_BOOT_TABLE, 'P');
}

bool CopyToFirstBootPartition(const char* file, const std::string& target) {
    if (KLIBCProcExecl("/bin/cp", KLIBC_FORK_FLAGS_COPY, "-af", file, target.c_str(),
                       static_cast<char*>(nullptr)) != 0) {
        KAVO_LOG("Failed to update %s on kavoboot1", file);
        return false;
    }
    return true;
}

bool UpdateFirstBootPartitionOnce() {
    kavo::ScopedBootMount mount = kavo::ScopedBootMount::First();
    if (!mount.Mounted()) {
        KAVO_LOG("Failed to mount factory partition");
        return false;
    }
    const std::string root = kBootMountPoint;
    // The chain stops at the first failed copy, but the unmount below still runs. Only the copies
    // decide the result, so a failed unmount causes no retry.
    const bool copied = CopyToFirstBootPartition("rd.gz", root + "/rd.gz") &&
                        CopyToFirstBootPartition("zImage", root + "/zImage") &&
                        CopyToFirstBootPartition("grub.conf", root + "/EFI/boot/grub.conf");
    if (mount.Unmount() != 0) {
        KAVO_LOG("Failed to unlock factory partition");
    }
    return copied;
}

StepResult UpdateFirstBootPartition() {
    // Each try mounts afresh and copies all three files again; the log counts them from 0 to 4.
    for (int attempt = 0; attempt < kBoot1Attempts; ++attempt) {
        if (UpdateFirstBootPartitionOnce()) {
            return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'P');
        }
        KAVO_LOG_AT(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    KAVO_LOG("fail to specially upgrade factory partition");
    return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
}

}  // namespace

UPDTBootFlash::UPDTBootFlash(bool groupUpdate) : groupUpdate_(groupUpdate) {
    // The shared table is const, while initialization marks in it which images this update
    // carries, so each stage works on its own copy.
    std::copy(std::begin(rgBootPatchInfo), std::end(rgBootPatchInfo), std::begin(table_));
}

UPDTBootFlash::~UPDTBootFlash() {
    // A retired backup needs its own name back before Restore() can find it. After Finish() both
    // flags are false and nothing is undone.
    if (sealed_ && UPDTBootBackupReinstate() != 0) {
        return;  // the backup stays, under the name a later run removes
    }
    if (backedUp_) {
        Restore();
    }
}

bool UPDTBootFlash::Seal() {
    if (backedUp_ && UPDTBootBackupRetire() != 0) {
        return false;
    }
    // backedUp_ stays set, so an update that fails between Seal() and Finish() is still rolled
    // back. Without a backup, as in a group update, there is nothing to seal and the answer is
    // true.
    sealed_ = backedUp_;
    return true;
}

void UPDTBootFlash::Finish() {
    // The flags are cleared before the removal, so even a failed removal cannot make the
    // destructor restore old images over a kept update. If Seal() did not take place, the first
    // test stops the line and backedUp_ keeps its value.
    if (std::exchange(sealed_, false) && std::exchange(backedUp_, false)) {
        UPDTBootBackupRemove();
    }
}

StepResult UPDTBootFlash::Prepare() {
    KAVO_LOG("==== Start flash update ====");
    KAVO_LOG("This is X86 platform");
    for (const char* archive : kNicToolArchives) {
        // Only a negative result, a partition that could not be mounted, ends the stage; a failed
        // removal gives a positive shell status and is passed over.
        if (UPDTBoot2RemoveFile(archive) < 0) {
            return StepFailure(UPDT_ERR_BOOT_PARTITION, 'A');
        }
    }
    KAVO_LOG("The KavoBoot partitions exist.");
    return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'A');
}

StepResult UPDTBootFlash::Mount() {
    mount_ = kavo::ScopedBootMount::Second();
    if (!mount_.Mounted()) {
        KAVO_LOG("fail to unlock boot partition");
        return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
    }
    return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'P');
}

// Once the backup is complete the partition may change: from here on a
// failure puts the old images back.
StepResult UPDTBootFlash::InitAndBackUp() {
    if (KAVOBootInitPatch(table_, UPDT_BOOT_PATCH_COUNT) != 0) {
        KAVO_LOG("fail to initialize patch info");
        return StepFailure(UPDT_ERR_BOOT_TABLE, 'P');
    }
    UPDTProgressSet('P', 30);
    // Ending here leaves backedUp_ false, so the destructor unmounts without restoring, as no
    // image has been changed yet.
    if (StepResult end = UPDTStepEnd(UPDT_ERR_BOOT_TABLE, 'P'); !end.ok()) {
        return end;
    }
    if (!groupUpdate_) {  // a group update keeps no backup
        if (KAVOBootBackupPatch(table_, UPDT_BOOT_PATCH_COUNT) != 0) {
            KAVO_LOG("failed to backup images");
            return StepFailure(UPDT_ERR_BACKUP, 'P');
        }
        // Set before the step end below, so that a stage ended there still restores and clears
        // away its backup.
        backedUp_ = true;
    }
    UPDTProgressSet('P', 40);
    return UPDTStepEnd(UPDT_ERR_BACKUP, 'P');
}

StepResult UPDTBootFlash::Install(bool smallUpdate) {
    if (KAVOBootApplyPatch(table_, UPDT_BOOT_PATCH_COUNT, smallUpdate ? 1 : 0) != 0) {
        KAVO_LOG("failed to install images");
        return StepFailure(UPDT_ERR_INSTALL, 'P');
    }
    UPDTProgressSet('P', 60);
    return UPDTStepEnd(UPDT_ERR_INSTALL, 'P');
}

// The partition is remounted after a pause so that the check reads what
// reached the device.
StepResult UPDTBootFlash::RemountAndVerify(bool* verified) {
    if (mount_.Unmount() != 0) {
        KAVO_LOG("fail to lock boot partition");
    }
    kavo::SleepFully(kVerifySettleSeconds * 1000000L);  // a held signal does not cut it short
    if (StepResult mounted = Mount(); !mounted.ok()) {
        return mounted;
    }
    *verified = KAVOBootVerifyPatch(kBootMountPoint) == 0;
    // A mismatch is reported through verified and not as a failed step, which lets the caller tell
    // a retry from an end of the stage.
    return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'P');
}

// Installs the images and verifies them, installing again after a failed
// verification; the fifth failure ends the stage.
StepResult UPDTBootFlash::InstallAndVerify(bool smallUpdate) {
    for (int attempt = 0;;) {
        // A small update returns here unverified, since it installs no new checksum list to check
        // against.
        if (StepResult installed = Install(smallUpdate); !installed.ok() || smallUpdate) {
            return installed;
        }
        bool verified = false;
        if (StepResult checked = RemountAndVerify(&verified); !checked.ok() || verified) {
            return checked;
        }
        KAVO_LOG("failed to verify images, retry %d", attempt);
        // A group update gives up at its first mismatch. Otherwise the count goes from 0 to 5, and
        // the next round can install at once because the check left the partition mounted.
        if (groupUpdate_ || ++attempt == kVerifyAttempts) {
            return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
        }
    }
}

StepResult UPDTBootFlash::Unmount() {
    UPDTProgressSet('P', 70);
    if (mount_.Unmount() != 0) {
        KAVO_LOG("fail to lock boot partition");
    }
    UPDTProgressSet('P', 80);
    return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'P');
}

StepResult UPDTBootFlash::PatchBootPartition(bool smallUpdate) {
    StepResult result = RunBootLoaderScript(groupUpdate_);
    if (result.ok()) {
        result = Mount();
    }
    if (result.ok()) {
        UPDTProgressSet('P', 10);
        result = InitAndBackUp();
    }
    if (result.ok()) {
        result = InstallAndVerify(smallUpdate);
    }
    // The partition must be free before the firmware steps, as the first boot partition is mounted
    // at the same place.
    return result.ok() ? Unmount() : result;  // on failure the owner unmounts
}

StepResult UPDTBootFlash::UpdateFirmware() {
    UPDTFactoryUpgrade();
    // The marker file is looked for in the update directory and counts only in a group update.
    if (groupUpdate_ && access(kBoot1Marker, F_OK) == 0) {
        if (StepResult boot1 = UpdateFirstBootPartition(); !boot1.ok()) {
            return boot1;
        }
    }
    // A failure here comes after the boot images were installed, so the destructor has to put them
    // back if a backup exists.
    if (UPDTBiosUpgrade() == -1) {
        KAVO_LOG("fail to upgrade BIOS");
        return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
    }
    UPDTProgressSet('P', 100);
    KAVO_LOG("==== Finish flash update ====");
    return UPDTStepEnd(UPDT_ERR_BOOT_PARTITION, 'P');
}

// The old images back on the partition. The backup goes only when every one
// of them is back.
void UPDTBootFlash::Restore() {
    // A stage that failed midway still holds the mount; one that failed after Unmount(), in the
    // BIOS step for example, has to mount again.
    if (!mount_.Mounted()) {
        mount_ = kavo::ScopedBootMount::Second();
        if (!mount_.Mounted()) {
            KAVO_LOG("fail to rollback flash (mount)");
            return;
        }
    }
    const bool restored = KAVOBootRestorePatch(table_, UPDT_BOOT_PATCH_COUNT) == 0;
    if (!restored) {
        KAVO_LOG("fail to rollback flash (restore)");
    }
    if (mount_.Unmount() != 0) {
        KAVO_LOG("fail to rollback flash (unmount)");
    }
    // A failed unmount does not keep the backup, because a successful restore has already synced
    // the partition.
    if (restored) {
        UPDTBootBackupRemove();
    }
}
