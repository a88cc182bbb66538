#include <optional>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

// A single host, or a package too old to tell, needs no look at the virtual
// machines; several hosts go on to them.
constexpr ClusterSizeRules kClusterSizeRules = {
    .singleHost = {nullptr, 0},
    .oldPackage = {"Old package version, skip check cluster size", 0},
    .notFound = {"Failed to check cluster size", -1},
    .severalHosts = "need to check all vm stop",
    .severalResult = kGoOn,
};

int JudgeVirtualMachines() {
    const int status = RunClusterTool(kOptAllVmStopped);
    switch (status) {
        case kAllVmStopped:
            return 0;
        case kClusterUnhealthy:
            KAVO_LOG("Cluster is not health during precheck");
            return CCC_HARD_CHECK_UNHEALTHY;
        case kSomeVmRunning:
            KAVO_LOG("Some vm are still running during precheck");
            return CCC_HARD_CHECK_VM_RUNNING;
        case kOptionUnknown:
            KAVO_LOG("Old package version, skip check all vm stop");
            return 0;
        default:
            KAVO_LOG("Unknown error %d during precheck vm stop", status);
            return -1;
    }
}

}  // namespace

int CCCHostUpgradePreHardCheck() {
    if (const std::optional<int> result =
            BeginCheck("CCC host upgrade pre-hardchecking...",
                       "Cluster is already under incompatible upgrading during pre-hardcheck")) {
        return *result;
    }
    KAVO_LOG("New version OVX is INCOMPATIBLE");
    if (!ClusterToolExists()) {
        return -1;
    }
    if (const std::optional<int> result = JudgeClusterSize(kClusterSizeRules)) {
        return *result;
    }
    return JudgeVirtualMachines();
}
