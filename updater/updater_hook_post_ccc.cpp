/*
 * Undoes the cluster's upgrade preparation when the cluster is running; a failed rollback gives
 * -1, which the post walk only logs.
 */
#include "kavo_ccc.h"
#include "kavo_log.h"
#include "updater_hook_lib.h"

int UPDTPostHookCCC() {
    if (!CCCIsRunning()) {
        return 0;
    }
    const int result = CCCUpgradePrepareRollback();
    if (result != 0) {
        KAVO_LOG("Failed to rollback upgrade prepare, ret: %d", result);
        return -1;
    }
    return 0;
}
