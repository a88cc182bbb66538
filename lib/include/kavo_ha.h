// High-availability pair status and configuration: whether this appliance is
// a node of a running HA pair, its role, the pair's node states and the HA
// package's settings. Read-only towards the cluster.
#pragma once

#include <cstddef>

// Node states answered by HANodeStatusGet.
enum : int {
    HA_NODE_UNKNOWN = 0,
    HA_NODE_STANDALONE = 1,
    HA_NODE_NONE = 2,
    HA_NODE_ONLINE = 3,
    HA_NODE_WARNING_ONLINE = 4,
    HA_NODE_WARNING_OFFLINE = 5,
    HA_NODE_OFFLINE = 6,
    HA_NODE_ERROR = 7,
};

// HANodeStatusGet selectors.
enum : int {
    HA_NODE_SELF = 1,
    HA_NODE_OTHER = 2,
    HA_NODE_HOST0 = 3,
    HA_NODE_HOST1 = 4,
};

// Crm state bits of a node, from the words of its status text.
enum : int {
    HA_CRM_UNCLEAN = 2,
    HA_CRM_ONLINE = 4,
    HA_CRM_OFFLINE = 8,
    HA_CRM_STANDBY = 16,
    HA_CRM_ONFAIL = 32,
    HA_CRM_PENDING = 64,
};

// Cluster states answered by HAClusterStatusGet.
enum : int {
    HA_CLUSTER_BOTH_ONLINE = 1,
    HA_CLUSTER_DEGRADED = 2,
    HA_CLUSTER_ERROR = 3,
    HA_CLUSTER_NOT_RUNNING = 4,
    HA_CLUSTER_NO_PASSIVE = 5,
};

// ha.conf key numbers. 0..29 name one key; 30..40 are families whose name is
// followed by an index 0..11.
enum : int {
    HA_CONF_DRBD_IF = 0,
    HA_CONF_DRBD_IF_ORIGIN = 1,
    HA_CONF_DRBD_IP0 = 2,
    HA_CONF_DRBD_IP1 = 3,
    HA_CONF_DRBD_NETMASK = 4,
    HA_CONF_DRBD_BOND_MODE_ORIGIN = 5,
    HA_CONF_DRBD_MTU_ORIGIN = 6,
    HA_CONF_HOST0 = 7,
    HA_CONF_HOST1 = 8,
    HA_CONF_IP0 = 9,
    HA_CONF_IP1 = 10,
    HA_CONF_PING_SERV_IP = 11,
    HA_CONF_COROSYNC_KEY = 12,  // secret: never cached
    HA_CONF_HA_SN = 13,
    HA_CONF_HA_SN_CUSTOM = 14,
    HA_CONF_HA_MODEL = 15,
    HA_CONF_HA_UNIQUE = 16,
    HA_CONF_HA_HOSTNAME = 17,
    HA_CONF_HA_IF_MAIN = 18,
    HA_CONF_HA_GATEWAY = 19,
    HA_CONF_BEGIN_TIME = 20,
    HA_CONF_IS_HYBRID = 21,
    HA_CONF_MODEL_GROUP = 22,
    HA_CONF_MODEL0 = 23,
    HA_CONF_MODEL1 = 24,
    HA_CONF_MAXDISKS0 = 25,
    HA_CONF_MAXDISKS1 = 26,
    HA_CONF_SN0 = 27,
    HA_CONF_SN1 = 28,
    HA_CONF_LAN_NUM = 29,
    HA_CONF_HA_IF = 30,
    HA_CONF_HA_IP = 31,
    HA_CONF_HA_NETMASK = 32,
    HA_CONF_HA_IF_ENABLED = 33,
    HA_CONF_HA_BOND_IF = 34,
    HA_CONF_HA_BOND_IP = 35,
    HA_CONF_HA_BOND_NETMASK = 36,
    HA_CONF_HA_BOND_IF_ENABLED = 37,
    HA_CONF_HA_MAC = 38,
    HA_CONF_MAC0 = 39,
    HA_CONF_MAC1 = 40,
};

// Host name buffers of HAHostnameGet and HANetGetHostname.
inline constexpr int HA_HOSTNAME_SIZE = 64;

// 1 when HA runs, 0 otherwise. A "not running" answer is remembered in
// "/tmp/.ha.not.running" until something removes it.
int HAIsRunning();
// 1 when HA runs and this node is the active one, else 0.
int HAIsRoleActive();
// 1 when corosync and pacemaker are both alive, else 0.
int HADaemonsAlive();
// Crm state bits of the named node from the node-status file; 0 when absent.
int HANodeCrmStateGet(const char* node);
// Node state (HA_NODE_*) of the node chosen by selector (HA_NODE_SELF ...).
int HANodeStatusGet(int selector);
// Cluster state HA_CLUSTER_* (1..5).
int HAClusterStatusGet();
// 1 when the pair has a passive server, 0 when it has none, -1 when unknown.
int HAHasPassiveServer();
// The value of ha.conf key number key (index for the families) cut to size.
// 0, or -1.
int HAConfGet(int key, int index, char* buffer, int size);
// The node's saved host name (first line, line end kept) or the kernel's.
// buffer holds HA_HOSTNAME_SIZE bytes. 1 with a name, 0 when empty, -1.
int HAHostnameGet(char* buffer);
// The kernel host name up to its first ".", read under the host lock. buffer
// holds at least HA_HOSTNAME_SIZE bytes. 1 with a name, 0 when empty, -1.
int HANetGetHostname(char* buffer);
// snprintf that fails instead of cutting: the length written, or -1.
int HASnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one formatted line to the system log at priority.
void HALog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The pair's serial number (custom 1: the custom one) from ha.conf, else the
// device's own. 0, or -1.
int HASerialNumberGet(int custom, char* buffer, int size);
// 1 when the calling program's priority is raised around HA queries, else 0.
int HACheckIfChangePriority();
// Saves nice value, I/O priority and one OOM value (the other is INT_MIN). 1 or 0.
int HAPriorityGet(int* nice, int* ioPriority, int* oomScoreAdj, int* oomAdj);
// Applies what HAPriorityGet saved; an INT_MIN OOM value is left alone.
void HAPrioritySet(int nice, int ioPriority, int oomScoreAdj, int oomAdj);
