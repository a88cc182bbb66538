// The hook dispatcher: walks the pre or post table against the running
// system's build, each due hook in a child process whose exit status is all
// that comes back.
#include "updater_hook.h"

#include <unistd.h>

#include <cstdlib>

#include "kavo_log.h"
#include "klibc_file.h"
#include "klibc_proc.h"
#include "updater_hook_lib.h"

const UPDT_HOOK_ENTRY rgPreHook[] = {
    {0, UPDTPreHookCCC, HOOK_TYPE_HARD},
    {0, UPDTPreHookHAAis, HOOK_TYPE_HARD},
    {0, UPDTPreHookHAPkgAis, HOOK_TYPE_HARD},
    {0, UPDTPreHookHAInfoHd, HOOK_TYPE_HARD},
    {23722, UpdateKavoPKIVaultKey, HOOK_TYPE_SOFT},
    {25000, UPDTPreHookKPTI, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

// The type of a post hook is not consulted: every failure is logged and passed.
const UPDT_HOOK_ENTRY rgPostHook[] = {
    {0, UPDTPostHookCCC, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

namespace {

constexpr const char* kRunningVersion = "/etc.defaults/VERSION";

// The running system's build; 0 (every versioned hook due) when unreadable.
uint32_t RunningBuild() {
    char buildnum[16] = {};
    if (KLIBCFileGetKeyValue(kRunningVersion, "buildnumber", buildnum, sizeof buildnum, 0) < 0) {
        KAVO_LOG("Failed to get buildnum from %s", kRunningVersion);
        buildnum[0] = '\0';
    }
    return static_cast<uint32_t>(std::strtoul(buildnum, nullptr, 10));
}

int RunPreHooks(uint32_t build) {
    for (const UPDT_HOOK_ENTRY* entry = rgPreHook; entry->action != nullptr; ++entry) {
        const int result = UPDTHookEntryRun(entry, build);
        if (result != 0 && entry->type == HOOK_TYPE_HARD) {
            KAVO_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
    }
    return 0;
}

int RunPostHooks(uint32_t build) {
    for (const UPDT_HOOK_ENTRY* entry = rgPostHook; entry->action != nullptr; ++entry) {
        const int result = UPDTHookEntryRun(entry, build);
        if (result != 0) {
            KAVO_LOG("post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
                     result);
        }
    }
    return 0;
}

}  // namespace

int UPDTHookRun(int type) {
    const uint32_t build = RunningBuild();
    return type == UPDT_HOOK_PRE ? RunPreHooks(build) : RunPostHooks(build);
}

int UPDTHookEntryRun(const UPDT_HOOK_ENTRY* entry, uint32_t build) {
    if (entry == nullptr) {
        KAVO_LOG("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        if (entry->version < build) {
            return 0;
        }
        KAVO_LOG("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    const int result = UPDTHookActionFork(entry->action);
    if (result != 0) {
        KAVO_LOG("failed to execute action: %d", static_cast<int>(entry->version));
        return result;
    }
    return 0;
}

int UPDTHookActionFork(int (*action)()) {
    const pid_t child = KLIBCProcForkCloseIO();
    if (child < 0) {
        KAVO_LOG("fork failed");
        return -1;
    }
    if (child == 0) {
        // Only the exit status leaves the child: no exit handlers, no flushes
        // of buffers the parent still owns.
        _exit(action() & 0xff);
    }
    // A hook ended by a signal, or a wait that failed, counts as done.
    int status = 0;
    const int exitStatus = KLIBCProcWait(child, &status) == 1 ? KLIBCProcExitStatus(status) : -1;
    return exitStatus < 0 ? 0 : exitStatus;
}
