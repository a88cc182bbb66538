#include "updater_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavo_ccc.h"
#include "kavo_ha.h"
#include "kavo_log.h"
#include "klibc_conf.h"
#include "updater_boot_patch.h"
#include "updater_firmware.h"
#include "updater_flash.h"
#include "updater_post.h"
#include "updater_post_reason.h"
#include "updater_precheck.h"
#include "updater_report.h"
#include "updater_space.h"
#include "updater_stage.h"
#include "updater_state.h"
#include "updater_step.h"
#include "updater_terminate.h"
#include "updater_version.h"
#include "util/bounded.h"
#include "util/unique.h"

namespace {

constexpr const char* kCompletedText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

StepResult EnterUpdateDirectory(const char* argv0) {
    char dir[256];
    kavo::CopyBounded(dir, argv0);
    if (char* slash = std::strrchr(dir, '/'); slash != nullptr) {
        *slash = '\0';
    } else {
        kavo::FormatBounded(dir, "%s/upd@te", g_UpdtState.szVolumePath);
    }
    if (chdir(dir) != 0) {
        const int err = errno;
        KAVO_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
        return StepFailure(UPDT_ERR_CHDIR, 'A');
    }
    if (getcwd(g_UpdtState.szUpdateDir, sizeof g_UpdtState.szUpdateDir) == nullptr) {
        g_UpdtState.szUpdateDir[0] = '\0';
    }
    return kStepOk;
}

StepResult RunAnalysis(const RunFlags& flags) {
    if (flags.smallUpdate) {
        return {UPDTSmallUpdateUniqueCheck(g_UpdtState.szUpdateDir), 'A'};
    }
    if (g_UpdtState.blGroupUpdate) {
        return kStepOk;  // a group update is analysed by the group's own check
    }
    const int result = CheckPackageSize(g_UpdtState.blNetworkInstall, &g_UpdtPatchVersion);
    if (result != 0) {
        const int err = errno;
        KAVO_LOG("fail to analyze, error = %d, %s", result, strerror(err));
    }
    return {result, 'A'};
}

StepResult PrepareVirtualMachineCluster() {
    if (!CCCIsRunning() || HAIsRunning()) {
        return kStepOk;  // no cluster here, or the HA pair prepares it
    }
    const int code = CCCPrepareResultMap(CCCHostUpgradePrepare());
    if (code != 0) {
        KAVO_LOG("fail to analyze ccc, error = %d", code);
    }
    return {code, 'A'};
}

StepResult RunManufacturerUtility() {
    UPDTRunManufacturerUtility();
    return kStepOk;
}

// The flash stage works in the update directory: it is entered again, as at
// the start of the run.
StepResult ReenterUpdateDirectory(const char* argv0) {
    if (!kavo::UniqueFd(open(".", O_RDONLY | O_CLOEXEC))) {
        const int err = errno;
        KAVO_LOG("fail to open current directory. errno=%d, %s", err, strerror(err));
        return StepFailure(UPDT_ERR_OPEN_CWD, 'A');
    }
    return EnterUpdateDirectory(argv0);
}

StepResult RunFlashStage(const char* argv0, const RunFlags& flags, UPDTBootFlash& flash) {
    StepResult result = flash.Prepare();
    if (result.ok())
        result = ReenterUpdateDirectory(argv0);
    if (!result.ok())
        return result;
    UPDTProgressSet('A', 10);
    UPDTProgressSet('P', 0);
    result = flash.PatchBootPartition(flags.smallUpdate);
    if (result.ok())
        result = flash.UpdateFirmware();
    return result;
}

StepResult RunFlashOrSkip(const char* argv0, const RunFlags& flags, UPDTBootFlash& flash) {
    if (access("noflashupdate", F_OK) == 0) {
        KAVO_LOG("==== Skip flash update ====");
        return kStepOk;
    }
    return RunFlashStage(argv0, flags, flash);
}

// A dual-head model recovers its partner from the recover patch: there it is
// not optional.
StepResult RecoverPatchFailed() {
    if (KLIBCConfSupportDualHead() != 1) {
        return UPDTStepEnd(UPDT_ERR_MIGRATION, 'C');
    }
    KAVO_LOG("Failed to backup image");
    return StepFailure(UPDT_ERR_MIGRATION, 'C');
}

StepResult MakeSystemMigrationCopy(UPDTRecoverPatch& recoverPatch) {
    if (KLIBCConfIsMiniDock() == 1 || recoverPatch.Stage() == 0) {
        return UPDTStepEnd(UPDT_ERR_MIGRATION, 'C');
    }
    return RecoverPatchFailed();
}

StepResult StagePayload(const RunFlags& flags, UPDTPayloadStaging& staging) {
    if (staging.StageSystemImage(flags.decompress, g_UpdtPatchVersion) != 0) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    if (StepResult end = UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C'); !end.ok()) {
        return end;
    }
    // What R:0 promises the service is on the volume before it is said.
    if (staging.MovePackages() != 0 || staging.MakeDurable() != 0) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    return UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C');
}

bool IsGroupUpdate() {
    return g_UpdtState.blGroupUpdate != 0;
}

// A group update stages nothing; a smallupdate only with -i.
bool StagesRecoverPatch(const RunFlags& flags) {
    return !IsGroupUpdate() && (flags.migrationCopy || !flags.smallUpdate);
}

// Steps 8 to 10: what is copied to the volume depends on the kind of run.
StepResult RunStaging(const RunFlags& flags, UPDTRecoverPatch& recoverPatch,
                      UPDTPayloadStaging& staging) {
    UPDTProgressSet('C', 0);
    if (StagesRecoverPatch(flags)) {
        if (StepResult copy = MakeSystemMigrationCopy(recoverPatch); !copy.ok()) {
            return copy;
        }
        if (!flags.smallUpdate) {
            return StagePayload(flags, staging);
        }
    } else if (IsGroupUpdate() && !flags.smallUpdate) {
        return UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    if (staging.CopySasTool() != 0) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    return UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C');
}

// The update stays. Every step that can fail comes first (the recover patch
// swapped in, the staging and the backup retired), each undone by its owner
// when a later one fails; only removals follow.
StepResult CommitUpdate(UPDTRecoverPatch& recoverPatch, UPDTPayloadStaging& staging,
                        UPDTBootFlash& flash) {
    if (StepResult end = UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C'); !end.ok()) {
        return end;
    }
    if (recoverPatch.Seal() != 0) {
        if (StepResult failed = RecoverPatchFailed(); !failed.ok()) {
            return failed;
        }
    }
    if (!staging.Seal() || !flash.Seal()) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    recoverPatch.Finish();
    staging.Finish();
    flash.Finish();
    return kStepOk;
}

StepResult FinishPostAction() {
    UPDTProgressSet('C', 100);
    KAVO_LOG("==== Finish updater post-action ====");
    UPDTDumpDatabases();
    return kStepOk;
}

// The flash stage, the recover patch and the staging are transactions: a
// failure in any (or a termination signal, noted until the step ends) leaves
// their owners uncommitted, and they undo what they did, the staging first.
StepResult RunUpdateSteps(const char* argv0, const RunFlags& flags) {
    StepResult result = RunAnalysis(flags);
    if (result.ok())
        result = PrepareVirtualMachineCluster();
    if (result.ok())
        result = RunManufacturerUtility();
    if (!result.ok())
        return result;
    const UPDTTerminationHold hold;
    UPDTBootFlash flash(IsGroupUpdate());
    UPDTRecoverPatch recoverPatch(StagesRecoverPatch(flags) && KLIBCConfIsMiniDock() != 1);
    UPDTPayloadStaging staging;
    result = RunFlashOrSkip(argv0, flags, flash);
    if (result.ok())
        result = RunStaging(flags, recoverPatch, staging);
    if (result.ok())
        result = CommitUpdate(recoverPatch, staging, flash);
    if (!result.ok())
        return result;
    return FinishPostAction();
}

char Complete(const RunFlags& flags) {
    const char stage = flags.finishWithS ? 'S' : 'R';
    UPDTProgressSet(stage, 0);
    KAVO_LOG("%s", kCompletedText);
    UPDTLog(kCompletedText);
    return stage;
}

int FailureTail(int code, char stage) {
    UPDTPostReasonReset();
    char text[64];
    kavo::FormatBounded(text, "Failed to accomplish the update! (errno = %d)", code);
    KAVO_LOG("%s", text);
    UPDTLog(text);
    UPDTProgressSet(stage, -code);
    return code;
}

}  // namespace

int UPDTRunUpdate(const char* argv0, const RunFlags& flags) {
    kavo::UniqueFd startDir(open(".", O_RDONLY | O_CLOEXEC));
    if (!startDir) {
        const int err = errno;
        KAVO_LOG("fail to open current directory. errno=%d, %s", err, strerror(err));
        return FailureTail(UPDT_ERR_OPEN_CWD, 'A');
    }
    StepResult result = EnterUpdateDirectory(argv0);
    if (result.ok()) {
        result = RunUpdateSteps(argv0, flags);
    }
    if (result.ok()) {
        result.stage = Complete(flags);
    }
    if (fchdir(startDir.get()) != 0) {
        result.code = UPDT_ERR_RETURN_CWD;
    }
    startDir.reset();
    if (result.ok()) {
        UPDTProgressSet(result.stage, 0);
        return 0;
    }
    return FailureTail(result.code, result.stage);
}
