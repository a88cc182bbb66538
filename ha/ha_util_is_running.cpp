#include "ha_internal.h"
#include "klibc_conf.h"
#include "klibc_file.h"

namespace {

bool ConfiguredToRun() {
    return KLIBCFileCheckKeyValue(KLIBC_CONF_DEFAULTS_PATH, "support_ha", "yes", 0) == 1 &&
           KLIBCFileCheckKeyValue(KLIBC_CONF_CURRENT_PATH, "runha", "yes", 0) == 1;
}

}  // namespace

int HAIsRunning() {
    using namespace kavo::ha;
    // The markers live in /tmp: one another user planted never counts.
    if (KLIBCFileExistFixedTmp(kRunningFile) == 1) {
        return 1;
    }
    if (KLIBCFileExistFixedTmp(kNotRunningFile) == 1) {
        return 0;
    }
    // The running marker belongs to the HA package; only "not running" is remembered here.
    if (ConfiguredToRun()) {
        return 1;
    }
    if (KLIBCFileTouch(kNotRunningFile) != 0) {
        HA_LOG(LOG_ERR, "Failed to create %s", kNotRunningFile);
    }
    return 0;
}
