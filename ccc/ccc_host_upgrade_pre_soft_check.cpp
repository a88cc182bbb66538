#include <optional>

#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

namespace {

using namespace kavo::ccc;

// 1 when the other hosts of the cluster will be left incompatible.
constexpr ClusterSizeRules kClusterSizeRules = {
    .singleHost = {nullptr, 0},
    .oldPackage = {"Old package version, skip softcheck cluster size", -1},
    .notFound = {"Failed to softcheck cluster size", 1},
    .severalHosts = "need to softcheck",
    .severalResult = 1,
};

}  // namespace

int CCCHostUpgradePreSoftCheck() {
    if (const std::optional<int> result =
            BeginCheck("CCC host upgrade pre-softchecking...",
                       "Cluster is already under incompatible upgrading during pre-softcheck")) {
        return *result;
    }
    if (!ClusterToolExists()) {
        return -1;
    }
    return *JudgeClusterSize(kClusterSizeRules);
}
