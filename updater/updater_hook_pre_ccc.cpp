#include "kavo_ccc.h"
#include "kavo_ha.h"
#include "kavo_log.h"
#include "updater_hook_lib.h"

int UPDTPreHookCCC() {
    if (!CCCIsRunning()) {
        return 0;
    }
    // The passive node of an HA pair leaves the cluster to the active one.
    if (HAIsRunning() != 0 && HAIsRoleActive() == 0) {
        KAVO_LOG("Passvie node for KHA, skip guesthost analyze");
        return 0;
    }
    return CCCPrepareResultMap(CCCHostUpgradePrepare());
}
