#include <optional>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

// A single host, or a package too old to tell, needs no look at the virtual
// machines; nullopt goes on to them.
std::optional<int> JudgeClusterSize() {
    const int size = RunClusterTool(kOptClusterSize);
    switch (size) {
        case kSingleHost:
            return 0;
        case kOptionUnknown:
            KAVO_LOG("Old package version, skip check cluster size");
            return 0;
        case kSizeNotFound:
            KAVO_LOG("Failed to check cluster size");
            return -1;
        default:
            KAVO_LOG("Cluster has %d member, need to check all vm stop", size);
            return std::nullopt;
    }
}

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
    KAVO_LOG("CCC host upgrade pre-hardchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        KAVO_LOG("Cluster is already under incompatible upgrading during pre-hardcheck");
        return 0;
    }
    int compare = 0;
    switch (JudgeNewVersion(&compare)) {
        case Verdict::kCompatible:
            return 0;
        case Verdict::kUndecidable:
            KAVO_LOG("Failed to check compatible version [%d]", compare);
            return -1;
        case Verdict::kIncompatible:
            break;
    }
    KAVO_LOG("New version OVX is INCOMPATIBLE");
    if (!ClusterToolExists()) {
        return -1;
    }
    if (const std::optional<int> result = JudgeClusterSize()) {
        return *result;
    }
    return JudgeVirtualMachines();
}
