/*
 * Derives the answer from the cluster state: 1 or 0 when it can tell, -1 when the cluster is
 * stopped or in error.
 */
#include "ha_internal.h"

int HAHasPassiveServer() {
    switch (HAClusterStatusGet()) {
        case HA_CLUSTER_BOTH_ONLINE:
        case HA_CLUSTER_DEGRADED:
            return 1;
        case HA_CLUSTER_NO_PASSIVE:
            return 0;
        default:
            return -1;
    }
}
