/*
 * Combines the states of both nodes into one cluster state. What no earlier rule catches, such as
 * one node online and the other offline, ends as degraded.
 */
#include "ha_internal.h"

namespace {

bool Either(int a, int b, int state) {
    return a == state || b == state;
}

}  // namespace

int HAClusterStatusGet() {
    if (HAIsRunning() == 0 || HADaemonsAlive() == 0) {
        return HA_CLUSTER_NOT_RUNNING;
    }
    const int a = HANodeStatusGet(HA_NODE_HOST0);
    const int b = HANodeStatusGet(HA_NODE_HOST1);
    // HANodeStatusGet repeats the running check, so standalone shows up here if the cluster
    // stopped after the test above.
    if (Either(a, b, HA_NODE_STANDALONE)) {
        return HA_CLUSTER_NOT_RUNNING;
    }
    if (a == HA_NODE_ONLINE && b == HA_NODE_ONLINE) {
        return HA_CLUSTER_BOTH_ONLINE;
    }
    if (Either(a, b, HA_NODE_ERROR)) {
        return HA_CLUSTER_ERROR;
    }
    if ((a == HA_NODE_ONLINE && b == HA_NODE_NONE) || (a == HA_NODE_NONE && b == HA_NODE_ONLINE)) {
        return HA_CLUSTER_NO_PASSIVE;
    }
    return HA_CLUSTER_DEGRADED;
}
