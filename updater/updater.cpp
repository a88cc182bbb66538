// The program entry: parses the command line, selects the mode and runs the
// update as a fixed sequence of steps, reporting through the progress file,
// the update log and syslog.
#include "updater.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavo_ccc.h"
#include "kavo_ha.h"
#include "kavo_log.h"
#include "klibc_conf.h"
#include "klibc_proc.h"
#include "updater_boot_patch.h"
#include "updater_firmware.h"
#include "updater_flash.h"
#include "updater_hook.h"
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

UPDT_RUN_STATE g_UpdtState;
UPDT_PATCH_VERSION g_UpdtPatchVersion;

void UPDTRunStateReset(UPDT_RUN_STATE* state) {
    *state = {};
    kavo::CopyBounded(state->szVolumePath, "/volume1");
    kavo::CopyBounded(state->szLanguage, "enu");
}

namespace {

constexpr const char* kOptionString = "hgxspv:ir:d:a:f:b:k:l:";
constexpr int kInvalidOptionProgress = -21;
constexpr const char* kNcqScript = "/usr/kavo/etc/rc.d/J30DisableNCQ.sh";
constexpr const char* kCompletedText =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

enum class HookKind { kNone, kPre, kPost };

// Flags that only this run needs.
struct RunFlags {
    bool recoverCheck = false;
    char recoverRoot[32] = {};
    bool diskCheck = false;
    bool decompress = false;
    bool finishWithS = false;
    bool migrationCopy = false;
    bool precheck = false;
    HookKind hook = HookKind::kNone;
    bool smallUpdate = false;
};

// ---- options -------------------------------------------------------------

void PrintHelp() {
    std::puts("updater: installs an operating-system update from an update directory");
    std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    std::puts(" -g: for group update");
    std::puts(" -v: specify an avaible volume for upgrade task.");
    std::puts(
        " -x: decompress hda1.tgz to KavoUpgrade.tar, default to mv hda1.tgz to "
        "KavoUpgrade.tar.gz");
    std::puts(" -d: specify an upd@ter path and check version of system on disk.");
    std::puts(" -a: check the recover patch is available or not.");
    std::puts(" -k: execute pre/post hook");
    std::puts(" -f: update factory partition.");
    std::puts(" -b: update bios.");
}

// -b and -f take their directory from the third word of the command line.
bool EnterDirectoryFromArgv2(char** argv) {
    g_UpdtState.szUpdateDir[0] = '\0';
    kavo::CopyBounded(g_UpdtState.szUpdateDir,
                      argv[1] != nullptr && argv[2] != nullptr ? argv[2] : "");
    if (chdir(g_UpdtState.szUpdateDir) != 0) {
        const int err = errno;
        KAVO_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
        return false;
    }
    return true;
}

int BiosUpdateOnly(char** argv) {
    if (!EnterDirectoryFromArgv2(argv)) {
        return UPDT_ERR_CHDIR;
    }
    if (UPDTBiosUpgrade() == -1) {
        KAVO_LOG("fail to upgrade BIOS");
        return UPDT_ERR_BOOT_PARTITION;
    }
    return 0;
}

int FactoryUpdateOnly(char** argv) {
    if (!EnterDirectoryFromArgv2(argv)) {
        return UPDT_ERR_CHDIR;
    }
    return UPDTFactoryUpgrade();
}

int RefuseOptions() {
    UPDTProgressSet('A', kInvalidOptionProgress);
    return -1;
}

// Applies the options in order. Returns true to go on to mode selection, or
// false with *exitCode set when an option ends the program.
bool ParseOptions(int argc, char** argv, RunFlags* flags, int* exitCode) {
    int option;
    while ((option = getopt(argc, argv, kOptionString)) != -1) {
        switch (option) {
            case 'h':
                PrintHelp();
                *exitCode = 0;
                return false;
            case 'g':
                g_UpdtState.blGroupUpdate = 1;
                if (g_UpdtState.blEmmcBoot) {
                    kavo::CopyBounded(g_UpdtState.szVolumePath, "/tmp");
                }
                break;
            case 'x':
                flags->decompress = true;
                break;
            case 's':
                flags->finishWithS = true;
                break;
            case 'p':
                flags->precheck = true;
                kavo::CopyBounded(g_UpdtState.szProgramPath, argv[0]);
                break;
            case 'v':
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                break;
            case 'i':
                flags->migrationCopy = true;
                break;
            case 'r':
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                flags->smallUpdate = true;
                break;
            case 'd':
                kavo::CopyBounded(g_UpdtState.szVolumePath, optarg);
                flags->diskCheck = true;
                break;
            case 'a':
                kavo::CopyBounded(flags->recoverRoot, optarg);
                flags->recoverCheck = true;
                break;
            case 'f':
                *exitCode = FactoryUpdateOnly(argv);
                return false;
            case 'b':
                *exitCode = BiosUpdateOnly(argv);
                return false;
            case 'k':
                if (std::strcmp(optarg, "pre") == 0) {
                    flags->hook = HookKind::kPre;
                } else if (std::strcmp(optarg, "post") == 0) {
                    flags->hook = HookKind::kPost;
                } else {
                    KAVO_LOG("updater: invalid option for -k [pre/post]");
                    *exitCode = RefuseOptions();
                    return false;
                }
                break;
            case 'l':
                if (optarg[0] != '\0') {
                    kavo::CopyBounded(g_UpdtState.szLanguage, optarg);
                }
                break;
            default:
                KAVO_LOG("updater: invalid option [%c]", option);
                *exitCode = RefuseOptions();
                return false;
        }
    }
    return true;
}

// ---- single-purpose modes --------------------------------------------------

int RecoverPatchCheck(const RunFlags& flags) {
    char patchDir[1024];
    kavo::FormatBounded(patchDir, "%s/.kavo/patch", flags.recoverRoot);
    if (KAVOBootVerifyPatch(patchDir) != 0) {
        KAVO_LOG("fail to verify recover patch at %s", patchDir);
        return -1;
    }
    return 0;
}

// -d: is the package in the volume-path argument at least as new as the system
// on the disk? The installer asks before it overwrites that system.
int CompareWithSystemOnDisk() {
    UPDT_SYS_VERSION disk{};
    UPDT_PATCH_VERSION patch{};
    int error = 0;
    if (UPDTSysVersionGet(kRootMountPoint, &disk, &error) != 0) {
        return 0;  // nothing installed on the disk
    }
    if (UPDTPatchVersionGet(g_UpdtState.szVolumePath, &patch, &error) != 0 ||
        UPDTVersionCheck(&disk, &patch, 1, 1, &error) != 0) {
        return error;
    }
    return 0;
}

int DiskVersionCheck() {
    UPDTRootMount root;
    if (!root.Mount()) {
        KAVO_LOG("fail to mount root partition at %s", kRootMountPoint);
        return UPDT_ERR_MOUNT_ROOT;
    }
    return CompareWithSystemOnDisk();
}

// ---- the update run ----------------------------------------------------------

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
StepResult MakeSystemMigrationCopy() {
    if (KLIBCConfIsMiniDock() == 1 || UPDTSystemMigrationCopy() == 0 ||
        KLIBCConfSupportDualHead() != 1) {
        return UPDTStepEnd(UPDT_ERR_MIGRATION, 'C');
    }
    KAVO_LOG("Failed to backup image");
    return StepFailure(UPDT_ERR_MIGRATION, 'C');
}

StepResult StagePayload(const RunFlags& flags, UPDTPayloadStaging& staging) {
    if (staging.StageSystemImage(flags.decompress, g_UpdtPatchVersion) != 0) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    if (StepResult end = UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C'); !end.ok()) {
        return end;
    }
    staging.MovePackages();
    // What R:0 promises the service is on the volume before it is said.
    if (staging.MakeDurable() != 0) {
        return StepFailure(UPDT_ERR_STAGE_IMAGE, 'C');
    }
    return UPDTStepEnd(UPDT_ERR_STAGE_IMAGE, 'C');
}

// Steps 8 to 10: what is copied to the volume depends on the kind of run.
StepResult RunStaging(const RunFlags& flags, UPDTPayloadStaging& staging) {
    UPDTProgressSet('C', 0);
    const bool group = g_UpdtState.blGroupUpdate != 0;
    const bool fullStaging = !group && (flags.migrationCopy || !flags.smallUpdate);
    if (fullStaging) {
        if (StepResult copy = MakeSystemMigrationCopy(); !copy.ok()) {
            return copy;
        }
        if (!flags.smallUpdate) {
            return StagePayload(flags, staging);
        }
    } else if (group && !flags.smallUpdate) {
        return kStepOk;
    }
    UPDTCopySasTool();
    return kStepOk;
}

StepResult FinishPostAction() {
    UPDTProgressSet('C', 100);
    KAVO_LOG("==== Finish updater post-action ====");
    UPDTDumpDatabases();
    return kStepOk;
}

// The flash stage and the staging are transactions: a failure in either (or a
// termination signal, noted until the step ends) leaves their owners
// uncommitted, and they undo what they did, the staging first.
StepResult RunUpdateSteps(const char* argv0, RunFlags* flags) {
    StepResult result = RunAnalysis(*flags);
    if (result.ok())
        result = PrepareVirtualMachineCluster();
    if (result.ok())
        result = RunManufacturerUtility();
    if (!result.ok())
        return result;
    const UPDTTerminationHold hold;
    UPDTBootFlash flash(g_UpdtState.blGroupUpdate != 0);
    UPDTPayloadStaging staging;
    result = RunFlashOrSkip(argv0, *flags, flash);
    if (result.ok())
        result = RunStaging(*flags, staging);
    if (!result.ok())
        return result;
    staging.Commit();
    flash.Commit();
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

int RunUpdate(const char* argv0, RunFlags* flags) {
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
        result.stage = Complete(*flags);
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

// ---- start and mode selection -----------------------------------------------

bool DetectNetworkInstall() {
    if (access("/initrd", F_OK) == 0) {
        return false;
    }
    if (access(kNcqScript, F_OK) == 0 && std::system(kNcqScript) == 0) {
        KAVO_LOG("Disable NCQ done");
    }
    return true;
}

int SelectMode(int argc, char** argv, RunFlags* flags) {
    (void)argc;
    g_UpdtState.blNetworkInstall = DetectNetworkInstall() ? 1 : 0;
    if (g_UpdtState.blNetworkInstall) {
        if (flags->diskCheck)
            return DiskVersionCheck();
        if (flags->recoverCheck)
            return RecoverPatchCheck(*flags);
        return RunUpdate(argv[0], flags);
    }
    if (flags->diskCheck) {
        KAVO_LOG("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (flags->recoverCheck)
        return RecoverPatchCheck(*flags);
    if (flags->precheck)
        return CheckPackageSizeFullVolume();
    if (flags->hook == HookKind::kPre)
        return UPDTHookRun(UPDT_HOOK_PRE);
    if (flags->hook == HookKind::kPost)
        return UPDTHookRun(UPDT_HOOK_POST);
    return RunUpdate(argv[0], flags);
}

}  // namespace

int UPDTMain(int argc, char** argv) {
    const int emmcBoot = KLIBCConfDefaultKeyIsYes("support_emmc_boot") == 1 ? 1 : 0;
    KAVO_LOG("Start of the updater...");
    UPDTLog("Start of the update...");
    UPDTRunStateReset(&g_UpdtState);
    g_UpdtState.blEmmcBoot = emmcBoot;

    RunFlags flags;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, &flags, &exitCode)) {
        return exitCode;
    }
    return SelectMode(argc, argv, &flags);
}
