#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

// 1 when the other hosts of the cluster will be left incompatible.
int JudgeClusterSize() {
    const int size = RunClusterTool(kOptClusterSize);
    switch (size) {
        case kSingleHost:
            return 0;
        case kOptionUnknown:
            KAVO_LOG("Old package version, skip softcheck cluster size");
            return -1;
        case kSizeNotFound:
            KAVO_LOG("Failed to softcheck cluster size");
            return 1;
        default:
            KAVO_LOG("Cluster has %d member, need to softcheck", size);
            return 1;
    }
}

}  // namespace

int CCCHostUpgradePreSoftCheck() {
    KAVO_LOG("CCC host upgrade pre-softchecking...");
    if (CCCIsIncompatibleUpgrading()) {
        KAVO_LOG("Cluster is already under incompatible upgrading during pre-softcheck");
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
    if (!ClusterToolExists()) {
        return -1;
    }
    return JudgeClusterSize();
}
