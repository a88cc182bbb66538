// The run state: set while the options are parsed and in the first steps of a
// run, read by every later step.
#pragma once

struct UPDT_RUN_STATE {
    char szVolumePath[32];     // "/volume1" unless -v, -r, -d or -g say otherwise
    char szUpdateDir[256];     // absolute path of the update directory
    char szProgramPath[1024];  // argv[0], kept by -p
    char szLanguage[8];        // language of the precheck texts, "enu" by default
    int blGroupUpdate;
    int blEmmcBoot;
    int blNetworkInstall;  // no "/initrd": the system runs from the installer
};

extern UPDT_RUN_STATE g_UpdtState;

struct UPDT_PATCH_VERSION;
// The package record the analysis filled; the staging reads its sizes.
extern UPDT_PATCH_VERSION g_UpdtPatchVersion;

// Sets the defaults of a fresh run.
void UPDTRunStateReset(UPDT_RUN_STATE* state);
