/*
 * Runs small jobs picked from the command line and hands back each result as an exit code. The
 * BIOS and factory jobs first record the update directory in g_UpdtState and move the process into
 * it, then call their upgrade routine. The disk check mounts the installed system and compares its
 * version with that of the package at szVolumePath, which must be set beforehand.
 */
#include "updater_modes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavo_log.h"
#include "updater_boot_patch.h"
#include "updater_firmware.h"
#include "updater_space.h"
#include "updater_state.h"
#include "updater_step.h"
#include "updater_version.h"
#include "util/bounded.h"

namespace {

// -b and -f take their directory from the third word of the command line.
bool EnterDirectoryFromArgv2(char** argv) {
    g_UpdtState.szUpdateDir[0] = '\0';
    kavo::CopyBounded(g_UpdtState.szUpdateDir,
                      argv[1] != nullptr && argv[2] != nullptr ? argv[2] : "");
    if (chdir(g_UpdtState.szUpdateDir) != 0) {
        // errno is saved first because the calls inside the logging could change it.
        const int err = errno;
        KAVO_LOG("fail to chdir, errno = %d, %s", err, strerror(err));
        return false;
    }
    return true;
}

// The installer asks before it overwrites the system on the disk.
int CompareWithSystemOnDisk() {
    UPDT_SYS_VERSION disk{};
    UPDT_PATCH_VERSION patch{};
    int error = 0;
    if (UPDTSysVersionGet(kRootMountPoint, &disk, &error) != 0) {
        return 0;  // nothing installed on the disk
    }
    // Short-circuiting keeps the version check away from a patch record that was not read; the
    // code returned is the one the failing call left in error.
    if (UPDTPatchVersionGet(g_UpdtState.szVolumePath, &patch, &error) != 0 ||
        UPDTVersionCheck(&disk, &patch, 1, 1, &error) != 0) {
        return error;
    }
    return 0;
}

}  // namespace

int UPDTBiosUpdateOnly(char** argv) {
    if (!EnterDirectoryFromArgv2(argv)) {
        return UPDT_ERR_CHDIR;
    }
    if (UPDTBiosUpgrade() == -1) {
        KAVO_LOG("fail to upgrade BIOS");
        return UPDT_ERR_BOOT_PARTITION;
    }
    return 0;
}

int UPDTFactoryUpdateOnly(char** argv) {
    if (!EnterDirectoryFromArgv2(argv)) {
        return UPDT_ERR_CHDIR;
    }
    return UPDTFactoryUpgrade();
}

int UPDTRecoverPatchCheck(const char* root) {
    char patchDir[1024];
    kavo::FormatBounded(patchDir, "%s/.kavo/patch", root);
    if (KAVOBootVerifyPatch(patchDir) != 0) {
        KAVO_LOG("fail to verify recover patch at %s", patchDir);
        return -1;
    }
    return 0;
}

int UPDTDiskVersionCheck() {
    // root stays in scope until the return, so the comparison finishes before its destructor runs.
    UPDTRootMount root;
    if (!root.Mount()) {
        KAVO_LOG("fail to mount root partition at %s", kRootMountPoint);
        return UPDT_ERR_MOUNT_ROOT;
    }
    return CompareWithSystemOnDisk();
}
