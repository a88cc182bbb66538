#include "updater_flash.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "updater_boot_patch.h"
#include "updater_firmware.h"
#include "updater_report.h"
#include "updater_state.h"

namespace {

constexpr const char* kNicToolArchives[] = {"i211Tools.tgz", "i211-tools.txz",
                                            "realtek-r8168-pg-tools.txz"};
constexpr const char* kBootLoaderScript = "uboot_do_upd.sh";
constexpr const char* kBoot1Marker = ".update_kavoboot1";
constexpr unsigned kVerifySettleSeconds = 5;
constexpr int kVerifyAttempts = 5;
constexpr int kBoot1Attempts = 5;

UPDT_PATCH_INFO* BootTable() {
    return g_UpdtState.rgBootPatchInfo;
}

// The boot-loader update script decides itself whether there is anything to
// do; only a shell that cannot be started is a failure.
StepResult RunBootLoaderScript() {
    if (access(kBootLoaderScript, F_OK) != 0) {
        KAVO_LOG("%s(%d): Skip bootloader update, no %s exists", "KAVORedBootUpdCheckAndApply",
                 __LINE__, kBootLoaderScript);
        return kStepOk;
    }
    const std::string command =
        std::string("/bin/sh ") + kBootLoaderScript + (g_UpdtState.blGroupUpdate ? " -g" : "");
    if (std::system(command.c_str()) < 0) {
        KAVO_LOG("%s(%d):Execute %s Error", "KAVORedBootUpdCheckAndApply", __LINE__,
                 command.c_str());
        KAVO_LOG("fail to check if the uboot update is needed");
        return StepFailure(UPDT_ERR_BOOT_TABLE, 'P');
    }
    return kStepOk;
}

StepResult MountSecondBootPartition(UPDTBootMount* mount) {
    *mount = UPDTBootMount::Second();
    if (!mount->Mounted()) {
        KAVO_LOG("fail to unlock boot partition");
        return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
    }
    return kStepOk;
}

StepResult InitAndBackUp() {
    if (KAVOBootInitPatch(BootTable(), g_UpdtState.bootPatchCount) != 0) {
        KAVO_LOG("fail to initialize patch info");
        return StepFailure(UPDT_ERR_BOOT_TABLE, 'P');
    }
    UPDTProgressSet('P', 30);
    if (!g_UpdtState.blGroupUpdate &&
        KAVOBootBackupPatch(BootTable(), g_UpdtState.bootPatchCount) != 0) {
        KAVO_LOG("failed to backup images");
        return StepFailure(UPDT_ERR_BACKUP, 'P');
    }
    UPDTProgressSet('P', 40);
    return kStepOk;
}

StepResult Install(bool smallUpdate) {
    if (KAVOBootApplyPatch(BootTable(), g_UpdtState.bootPatchCount, smallUpdate ? 1 : 0) != 0) {
        KAVO_LOG("failed to install images");
        if (!g_UpdtState.blGroupUpdate) {
            KAVOBootRestorePatch(BootTable(), g_UpdtState.bootPatchCount);
        }
        return StepFailure(UPDT_ERR_INSTALL, 'P');
    }
    UPDTProgressSet('P', 60);
    return kStepOk;
}

// The partition is remounted after a pause so that the check reads what
// reached the device.
StepResult RemountAndVerify(UPDTBootMount* mount, bool* verified) {
    mount->Unmount();
    sleep(kVerifySettleSeconds);
    if (StepResult mounted = MountSecondBootPartition(mount); !mounted.ok()) {
        return mounted;
    }
    *verified = KAVOBootVerifyPatch(kBootMountPoint) == 0;
    return kStepOk;
}

// Installs the images and verifies them, installing again after a failed
// verification; the fifth failure rolls the update back.
StepResult InstallAndVerify(UPDTBootMount* mount, bool smallUpdate) {
    for (int attempt = 0;;) {
        if (StepResult installed = Install(smallUpdate); !installed.ok()) {
            return installed;
        }
        if (smallUpdate) {
            return kStepOk;
        }
        bool verified = false;
        if (StepResult checked = RemountAndVerify(mount, &verified); !checked.ok() || verified) {
            return checked;
        }
        KAVO_LOG("failed to verify images, retry %d", attempt);
        if (g_UpdtState.blGroupUpdate) {
            return StepFailure(UPDT_ERR_BOOT_PARTITION, 'P');
        }
        if (++attempt == kVerifyAttempts) {
            return StepFailureWithRollback(UPDT_ERR_BOOT_PARTITION, 'P');
        }
    }
}

StepResult PatchMountedPartition(UPDTBootMount* mount, bool smallUpdate) {
    StepResult result = InitAndBackUp();
    if (result.ok()) {
        result = InstallAndVerify(mount, smallUpdate);
    }
    return result;
}

bool CopyToFirstBootPartition(const char* file, const std::string& target) {
    if (KLIBCProcExecl("/bin/cp", KLIBC_FORK_FLAGS_COPY, "-af", file, target.c_str(),
                       static_cast<char*>(nullptr)) != 0) {
        KAVO_LOG("Failed to update %s on kavoboot1", file);
        return false;
    }
    return true;
}

void UnmountFirstBootPartition(UPDTBootMount* mount) {
    if (mount->Unmount() != 0) {
        KAVO_LOG("Failed to unlock factory partition");
    }
}

bool UpdateFirstBootPartitionOnce() {
    UPDTBootMount mount = UPDTBootMount::First();
    if (!mount.Mounted()) {
        KAVO_LOG("Failed to mount factory partition");
        return false;
    }
    const std::string root = kBootMountPoint;
    const bool copied = CopyToFirstBootPartition("rd.gz", root + "/rd.gz") &&
                        CopyToFirstBootPartition("zImage", root + "/zImage") &&
                        CopyToFirstBootPartition("grub.conf", root + "/EFI/boot/grub.conf");
    UnmountFirstBootPartition(&mount);
    return copied;
}

StepResult UpdateFirstBootPartition() {
    for (int attempt = 0; attempt < kBoot1Attempts; ++attempt) {
        if (UpdateFirstBootPartitionOnce()) {
            return kStepOk;
        }
        KAVO_LOG_AT(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    KAVO_LOG("fail to specially upgrade factory partition");
    return StepFailureWithRollback(UPDT_ERR_BOOT_PARTITION, 'P');
}

}  // namespace

StepResult UPDTFlashPrepare() {
    KAVO_LOG("==== Start flash update ====");
    KAVO_LOG("This is X86 platform");
    for (const char* archive : kNicToolArchives) {
        if (UPDTBoot2RemoveFile(archive) < 0) {
            return StepFailure(UPDT_ERR_BOOT_PARTITION, 'A');
        }
    }
    std::copy(std::begin(rgBootPatchInfo), std::end(rgBootPatchInfo), BootTable());
    g_UpdtState.bootPatchCount = UPDT_BOOT_PATCH_COUNT;
    KAVO_LOG("The KavoBoot partitions exist.");
    return kStepOk;
}

StepResult UPDTFlashBootPartition(bool smallUpdate) {
    if (StepResult script = RunBootLoaderScript(); !script.ok()) {
        return script;
    }
    UPDTBootMount mount;
    if (StepResult mounted = MountSecondBootPartition(&mount); !mounted.ok()) {
        return mounted;
    }
    UPDTProgressSet('P', 10);
    if (StepResult patched = PatchMountedPartition(&mount, smallUpdate); !patched.ok()) {
        return patched;  // the owner unmounts
    }
    UPDTProgressSet('P', 70);
    if (mount.Unmount() != 0) {
        KAVO_LOG("fail to lock boot partition");
    }
    UPDTProgressSet('P', 80);
    return kStepOk;
}

StepResult UPDTFlashFirmware() {
    UPDTFactoryUpgrade();
    if (g_UpdtState.blGroupUpdate && access(kBoot1Marker, F_OK) == 0) {
        if (StepResult boot1 = UpdateFirstBootPartition(); !boot1.ok()) {
            return boot1;
        }
    }
    if (UPDTBiosUpgrade() == -1) {
        KAVO_LOG("fail to upgrade BIOS");
        return StepFailureWithRollback(UPDT_ERR_BOOT_PARTITION, 'P');
    }
    UPDTProgressSet('P', 100);
    KAVO_LOG("==== Finish flash update ====");
    return kStepOk;
}
