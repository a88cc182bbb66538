/*
 * Passes or blocks a host upgrade. The shared steps settle most cases by version and cluster size;
 * only when they leave the answer open does the state of the virtual machines decide.
 */
#include <optional>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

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
    // An optional holding 0 still counts as set, so a pass ends here too; only nullopt goes on.
    if (const std::optional<int> result = CheckUpToClusterSize(kHardCheck)) {
        return *result;
    }
    return JudgeVirtualMachines();
}
