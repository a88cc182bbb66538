// The program entry: the run's state, the options, then the mode they select.
#include "updater.h"

#include <unistd.h>

#include "kavo_log.h"
#include "klibc_conf.h"
#include "klibc_proc.h"
#include "updater_hook.h"
#include "updater_modes.h"
#include "updater_options.h"
#include "updater_precheck.h"
#include "updater_report.h"
#include "updater_run.h"
#include "updater_state.h"
#include "updater_version.h"
#include "util/bounded.h"

UPDT_RUN_STATE g_UpdtState;
UPDT_PATCH_VERSION g_UpdtPatchVersion;

// Clears everything before setting the defaults, so a value set earlier is lost. The boot backup
// builds its directory from szVolumePath, which is why that is never left empty here.
void UPDTRunStateReset(UPDT_RUN_STATE* state) {
    *state = {};
    kavo::CopyBounded(state->szVolumePath, "/volume1");
    kavo::CopyBounded(state->szLanguage, "enu");
}

namespace {

constexpr const char* kNcqScript = "/usr/kavo/etc/rc.d/J30DisableNCQ.sh";

// A missing /initrd counts as a network install. In that case this also runs the script, so it is
// more than a query; a missing or failing script does not change the answer.
bool DetectNetworkInstall() {
    if (access("/initrd", F_OK) == 0) {
        return false;
    }
    if (access(kNcqScript, F_OK) == 0 && KLIBCProcShell(kNcqScript) == 0) {
        KAVO_LOG("Disable NCQ done");
    }
    return true;
}

// The first matching flag wins. On a network install the precheck and hook flags are not
// consulted.
int SelectMode(char** argv, const RunFlags& flags) {
    g_UpdtState.blNetworkInstall = DetectNetworkInstall() ? 1 : 0;
    if (g_UpdtState.blNetworkInstall) {
        if (flags.diskCheck)
            return UPDTDiskVersionCheck();
        if (flags.recoverCheck)
            return UPDTRecoverPatchCheck(flags.recoverRoot);
        return UPDTRunUpdate(argv[0], flags);
    }
    // The disk check runs only on a network install, handled above.
    if (flags.diskCheck) {
        KAVO_LOG("Bad parameters: is network install: %d", 0);
        return -1;
    }
    if (flags.recoverCheck)
        return UPDTRecoverPatchCheck(flags.recoverRoot);
    if (flags.precheck)
        return CheckPackageSizeFullVolume();
    if (flags.hook == HookKind::kPre)
        return UPDTHookRun(UPDT_HOOK_PRE);
    if (flags.hook == HookKind::kPost)
        return UPDTHookRun(UPDT_HOOK_POST);
    return UPDTRunUpdate(argv[0], flags);
}

}  // namespace

int UPDTMain(int argc, char** argv) {
    const int emmcBoot = KLIBCConfDefaultKeyIsYes("support_emmc_boot") == 1 ? 1 : 0;
    KAVO_LOG("Start of the updater...");
    UPDTLog("Start of the update...");
    UPDTRunStateReset(&g_UpdtState);
    // Set after the reset, which would clear it.
    g_UpdtState.blEmmcBoot = emmcBoot;

    RunFlags flags;
    int exitCode = 0;
    // False ends the run with the parser's exit code, or 0 if it set none.
    if (!UPDTParseOptions(argc, argv, &flags, &exitCode)) {
        return exitCode;
    }
    return SelectMode(argv, flags);
}
