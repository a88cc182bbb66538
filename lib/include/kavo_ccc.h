// Virtual-machine cluster compatibility: whether this host takes part in a
// running virtual-machine cluster (CCC) and how the new version fits it. The
// cluster package's tools answer the questions and do the preparation.
#pragma once

inline constexpr const char* kCccInfoPath = "/usr/kavo/etc/ccc/cccinfo.conf";

// The compatibility record built into this version: the lowest build a new
// version stays compatible with and, at that build, the lowest critical fix.
inline constexpr int CCC_VERNUM_COMPATIBLE = 23527;
inline constexpr int CCC_CRITNUM_COMPATIBLE = 0;

// CCCVersionCompare results.
enum : int {
    CCC_VERSION_COMPATIBLE = 0,
    CCC_VERSION_UNREADABLE = 1,
    CCC_VERSION_INCOMPATIBLE = 2,
};

// CCCHostUpgradePreHardCheck results besides 0 (pass) and -1 (error).
enum : int {
    CCC_HARD_CHECK_UNHEALTHY = 1,   // the cluster is not healthy
    CCC_HARD_CHECK_VM_RUNNING = 2,  // virtual machines still run
};

// CCCHostUpgradePrepare results besides -1 (error) and a prepare program's
// own positive exit status.
enum : int {
    CCC_PREPARE_DONE = 0,                  // prepared, or nothing to prepare
    CCC_PREPARE_ALREADY_INCOMPATIBLE = 1,  // the cluster is already in an incompatible upgrade
    CCC_PREPARE_NOT_RUN = 4,               // no prepare program, or it failed to run
};

// Updater exit codes of a refused preparation (CCCPrepareResultMap).
enum : int {
    CCC_UPDT_ERR_PREPARE_2 = 56,       // the prepare program answered 2
    CCC_UPDT_ERR_PREPARE_FAILED = 57,  // any answer but 0 to 3
    CCC_UPDT_ERR_PREPARE_3 = 58,       // the prepare program answered 3
};

// Non-zero when "runccc" in the cluster settings is "yes" (any case).
int CCCIsRunning();
// 1 while the cluster is already in an incompatible upgrade, else 0.
int CCCIsIncompatibleUpgrading();
// The running system's build and critical-fix numbers. 0, or -1 on a null
// argument or an unreadable build number (an absent one reads as 0).
int CCCVersionGet(int* build, int* smallfix);
// The compatibility record: the override file's when it holds both keys, else
// the built-in one. 0 (both always filled), or -1 on a null argument.
int CCCCompatibilityRecordGet(int* vernum, int* critnum);
// CCC_VERSION_COMPATIBLE, CCC_VERSION_INCOMPATIBLE, or CCC_VERSION_UNREADABLE.
int CCCVersionCompare();
// Whether the update may go ahead: 0 pass, CCC_HARD_CHECK_* to block it, -1 error.
int CCCHostUpgradePreHardCheck();
// 1 when the cluster will become incompatible, 0 when there is nothing to
// report, -1 on an error or when it cannot be told.
int CCCHostUpgradePreSoftCheck();
// Prepares the cluster for the new version: CCC_PREPARE_DONE,
// CCC_PREPARE_ALREADY_INCOMPATIBLE, CCC_PREPARE_NOT_RUN, -1 on an error, or
// the prepare program's exit status.
int CCCHostUpgradePrepare();
// Shuts down this host's guests; failures are only logged.
void CCCGuestsShutdown();
// Undoes a preparation: 0 when the rollback tool ran, -1 otherwise.
int CCCUpgradePrepareRollback();
// The updater's code for a CCCHostUpgradePrepare result: 0 (go on) for 0 and
// 1, CCC_UPDT_ERR_PREPARE_2, CCC_UPDT_ERR_PREPARE_3, else
// CCC_UPDT_ERR_PREPARE_FAILED.
int CCCPrepareResultMap(int prepareResult);
