/*
 * Flashes the BIOS from files in the current directory and answers the factory-upgrade step, which
 * only logs. A flash first checks the tool's needs and loads its kernel module, then mounts the
 * EFI partition, switches the hard-lockup panic off, runs the tool and undoes these steps in
 * reverse. Failures before or in the tool fail the upgrade, while failures of the steps around it
 * are only logged.
 */
#include "updater_firmware.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kavo_disk.h"
#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_proc.h"
#include "updater_boot_patch.h"
#include "updater_shell.h"
#include "util/unique.h"

namespace {

constexpr const char* kBiosImage = "bios.ROM";
constexpr const char* kFlashTool = "H2OFFT-Lx64";
constexpr const char* kPlatformFile = "platform.ini";
constexpr const char* kFlashModule = "/lib/modules/phy_alloc.ko";
constexpr const char* kFlashModuleName = "phy_alloc";
constexpr const char* kHardLockupPanic = "/proc/sys/kernel/hardlockup_panic";
constexpr int kHwVersionSize = 32;
// The flash tool's statuses that mean the BIOS was written.
constexpr int kFlashDone = 0;
constexpr int kFlashDoneOther = 4;

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

// Everything the flash tool needs before it may run. False when a piece is
// missing (logged).
bool FlashToolReady() {
    // The model is read only to prove that it can be read; its value is not used here.
    char model[kHwVersionSize];
    if (KAVOHwVersionGet(model, sizeof model) != 0) {
        KAVO_LOG("Failed to get model");
        return false;
    }
    struct utsname machine {};
    if (uname(&machine) != 0) {
        KAVO_LOG("fail to get architecture type");
        return false;
    }
    if (!Exists(kPlatformFile) || !Exists(kFlashTool) || !Exists(kFlashModule)) {
        KAVO_LOG("Bios upgrade needed file not exist, skip BIOS updating");
        return false;
    }
    // An existing node is as good as a new one, so EEXIST passes.
    if (mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
        KAVO_LOG("fail to mknod /dev/mem, errno=%d", errno);
        return false;
    }
    // Loading comes last, so a failed check above leaves no module loaded by this run.
    if (KLIBCProcExec("/sbin/insmod", kFlashModule) != 0) {
        KAVO_LOG("insert module failed!");
        return false;
    }
    return true;
}

int RunFlashTool() {
    const std::string command =
        std::string("./") + kFlashTool + " " + kBiosImage + " -BIOS -ALL -N";
    const int status = kavo::ShellExitStatus(command);
    // Statuses 0 and 4 both return 0; a status of 1, for example, sets the error and returns -1.
    if (status != kFlashDone && status != kFlashDoneOther) {
        KLIBC_FAIL(KLIBC_ERR_EXEC_FAILED);
        KAVO_LOG("%s failed! %d", command.c_str(), status);
        return -1;
    }
    return 0;
}

// The flash takes long enough for the hard-lockup detector to fire: it is off
// while the tool runs, with the EFI partition mounted for the tool.
int FlashWithEfiMounted() {
    kavo::ScopedBootMount efi = kavo::ScopedBootMount::AtEfi();
    if (!efi.Mounted()) {
        KAVO_LOG("fail to mount ESP");
        return -1;
    }
    if (UPDTFileWriteString(kHardLockupPanic, "0") != 0) {
        KAVO_LOG("fail to disable hardlockup_panic");
    }
    // The result is held until the panic setting is written back and the partition unmounted, so
    // both happen after a failed flash too.
    const int result = RunFlashTool();
    if (UPDTFileWriteString(kHardLockupPanic, "1") != 0) {
        KAVO_LOG("fail to enable hardlockup_panic");
    }
    if (efi.Unmount() != 0) {
        KAVO_LOG("fail to umount ESP");
    }
    return result;
}

}  // namespace

int UPDTFactoryUpgradeNeeded() {
    char version[kHwVersionSize];
    if (KAVOHwVersionGet(version, sizeof version) == 0) {
        KAVO_LOG("This model %s needs no factory upgrade", version);
    } else {
        KAVO_LOG("Failed to get HW version");
    }
    return 0;
}

int UPDTFactoryUpgrade() {
    UPDTFactoryUpgradeNeeded();
    return 0;
}

int UPDTBiosUpgrade() {
    int result = 0;
    if (!Exists(kBiosImage)) {
        KAVO_LOG("No image provided, skip BIOS updating. System updating sequence continue...\n");
    } else {
        // When a check fails the EFI partition is never mounted and the panic setting stays
        // untouched.
        result = FlashToolReady() ? FlashWithEfiMounted() : -1;
    }
    // Also after a failed insmod: the module may be half there.
    KLIBCProcExec("/sbin/rmmod", kFlashModuleName);
    return result;
}

int UPDTFileWriteString(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) {
        KAVO_LOG("parameter error\n");
        return -1;
    }
    kavo::UniqueFile file(std::fopen(path, "we"));
    if (!file) {
        KAVO_LOG("cannot open file\n");
        return -1;
    }
    const size_t length = std::strlen(text);
    const bool written = std::fwrite(text, 1, length, file.get()) == length;
    // Short text sits in the stdio buffer until fclose, so a /proc file that rejects the value
    // reports it only here; both calls must succeed.
    if (!written || std::fclose(file.release()) != 0) {
        KAVO_LOG("can't write content, %s %zu\n", text, length);
        return -1;
    }
    return 0;
}
