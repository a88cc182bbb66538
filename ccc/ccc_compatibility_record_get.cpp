#include <fcntl.h>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"
#include "klibc_file.h"
#include "util/unique.h"

namespace {

// The override is a file of fixed name in /tmp: it counts only as root's own
// plain file. Root's entry in the sticky /tmp cannot be swapped by anyone
// else, so reading it by name afterwards reads that same file.
bool OverrideIsOwnFile() {
    const kavo::UniqueFd fd(
        KLIBCFileOpenFixedTmp(kavo::ccc::kCompatibilityOverridePath, O_RDONLY, 0));
    return static_cast<bool>(fd);
}

// Both keys of the override file with a value, or false.
bool ReadOverride(int* vernum, int* critnum) {
    const char* path = kavo::ccc::kCompatibilityOverridePath;
    if (KLIBCFileExist(path) != 1 || !OverrideIsOwnFile()) {
        return false;
    }
    char vernumText[64] = {};
    char critnumText[16] = {};
    if (KLIBCFileGetKeyValue(path, "vernum_compatible", vernumText, sizeof vernumText, 0) <= 0 ||
        KLIBCFileGetKeyValue(path, "critnum_compatible", critnumText, sizeof critnumText, 0) <= 0) {
        return false;
    }
    *vernum = kavo::ccc::DecimalValue(vernumText);
    *critnum = kavo::ccc::DecimalValue(critnumText);
    return true;
}

}  // namespace

int CCCCompatibilityRecordGet(int* vernum, int* critnum) {
    if (vernum == nullptr || critnum == nullptr) {
        KAVO_LOG("error parameter");
        return -1;
    }
    if (ReadOverride(vernum, critnum)) {
        KAVO_LOG("use compatibility.record.overwrite.qc %d:%d", *vernum, *critnum);
        return 0;
    }
    *vernum = CCC_VERNUM_COMPATIBLE;
    *critnum = CCC_CRITNUM_COMPATIBLE;
    return 0;
}
