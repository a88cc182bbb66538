// How a step of the update run ends, and the exit codes the run's own steps
// fail with (the version gate's codes are in updater_version.h).
#pragma once

// Exit codes of the flash and staging steps.
enum UPDTStepError : int {
    UPDT_ERR_OPEN_CWD = 1,         // the current directory cannot be opened
    UPDT_ERR_RETURN_CWD = 2,       // the starting directory cannot be entered again
    UPDT_ERR_CHDIR = 3,            // the update directory cannot be entered
    UPDT_ERR_BACKUP = 15,          // the boot images cannot be backed up
    UPDT_ERR_INSTALL = 16,         // the boot images cannot be installed
    UPDT_ERR_BOOT_TABLE = 19,      // boot-loader script or boot image table
    UPDT_ERR_BOOT_PARTITION = 21,  // mount, verification, first boot partition, BIOS
    UPDT_ERR_STAGE_IMAGE = 26,     // staging "hda1.tgz" or its checksum list
    UPDT_ERR_MIGRATION = 61,       // System Migration copy on a dual-head model
};

// Code 0 goes on; otherwise the exit code and the stage letter the run fails
// under. What a failure undoes is up to the owners of the flash stage and the
// staging, not to the result.
struct StepResult {
    int code = 0;
    char stage = 'A';
    bool ok() const { return code == 0; }
};

inline constexpr StepResult kStepOk{};

inline StepResult StepFailure(int code, char stage) {
    return {code, stage};
}
