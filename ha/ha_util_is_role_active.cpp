/*
 * The role marker counts only while the cluster runs, so a leftover one is ignored.
 */
#include "ha_internal.h"
#include "klibc_file.h"

int HAIsRoleActive() {
    return HAIsRunning() == 1 && KLIBCFileExistFixedTmp(kavo::ha::kRoleActiveFile) == 1 ? 1 : 0;
}
