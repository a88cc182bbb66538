/*
 * Works out the state of one node of the pair. The selector is resolved to a configured node name,
 * that name is looked up in the node status file, and the bits found are reduced to one state.
 * With the cluster down no name is resolved: self and host0 answer standalone, the other selectors
 * none.
 */
#include <cstring>

#include "ha_internal.h"

namespace {

constexpr int kNameSize = 64;

bool NodeAnswersOnItsOwn(int selector) {
    return selector == HA_NODE_SELF || selector == HA_NODE_HOST0;
}

// Order matters: ONFAIL outranks everything. UNCLEAN is masked out of the first offline test, so
// OFFLINE with UNCLEAN is still plain offline, while OFFLINE with STANDBY is a warning. Online is
// stricter: one extra bit, even UNCLEAN, turns it into a warning.
int StateFromCrmBits(int bits) {
    if ((bits & HA_CRM_ONFAIL) != 0) {
        return HA_NODE_ERROR;
    }
    if ((bits & ~HA_CRM_UNCLEAN) == HA_CRM_OFFLINE) {
        return HA_NODE_OFFLINE;
    }
    if ((bits & HA_CRM_OFFLINE) != 0) {
        return HA_NODE_WARNING_OFFLINE;
    }
    if ((bits & HA_CRM_ONLINE) != 0) {
        return bits == HA_CRM_ONLINE ? HA_NODE_ONLINE : HA_NODE_WARNING_ONLINE;
    }
    return HA_NODE_UNKNOWN;
}

// The configured node the selector names; null when this host is neither node.
const char* ChooseNode(int selector, const char* hostname, const char* host0, const char* host1) {
    if (selector == HA_NODE_HOST0) {
        return host0;
    }
    if (selector == HA_NODE_HOST1) {
        return host1;
    }
    const bool isHost0 = std::strcmp(hostname, host0) == 0;
    if (!isHost0 && std::strcmp(hostname, host1) != 0) {
        return nullptr;
    }
    const bool wantSelf = selector == HA_NODE_SELF;
    // Equal flags pick host0. On host1, asking for self compares false with true and gives host1;
    // asking for the peer compares false with false and gives host0.
    return isHost0 == wantSelf ? host0 : host1;
}

}  // namespace

int HANodeStatusGet(int selector) {
    if (selector < HA_NODE_SELF || selector > HA_NODE_HOST1) {
        return HA_NODE_UNKNOWN;
    }
    if (HAIsRunning() == 0 || HADaemonsAlive() == 0) {
        return NodeAnswersOnItsOwn(selector) ? HA_NODE_STANDALONE : HA_NODE_NONE;
    }
    char hostname[HA_HOSTNAME_SIZE] = {};
    // Not fatal, because the host0 and host1 selectors are resolved without the local host name.
    if (HAHostnameGet(hostname) < 1) {
        HA_LOG(LOG_ERR, "Failed to get host name");
        hostname[0] = '\0';
    }
    char host0[kNameSize] = {};
    char host1[kNameSize] = {};
    if (HAConfGet(HA_CONF_HOST0, 0, host0, sizeof host0) != 0) {
        host0[0] = '\0';
    }
    if (HAConfGet(HA_CONF_HOST1, 0, host1, sizeof host1) != 0) {
        host1[0] = '\0';
    }
    const char* node = ChooseNode(selector, hostname, host0, host1);
    if (node == nullptr) {
        HA_LOG(LOG_INFO, "Failed to check node %d", selector);
        return HA_NODE_UNKNOWN;
    }
    // A name that could not be read was emptied above; it is reported as no node, unlike the
    // unknown state for a host that is neither node.
    if (node[0] == '\0') {
        return HA_NODE_NONE;
    }
    const int bits = HANodeCrmStateGet(node);
    HA_LOG(LOG_INFO, "node:%d. crmst:0x%x", selector, bits);
    return StateFromCrmBits(bits);
}
