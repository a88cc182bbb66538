/*
 * Returns the shared steps' result directly, as no kSoftCheck rule yields kGoOn.
 */
#include "ccc_internal.h"
#include "kavo_ccc.h"

int CCCHostUpgradePreSoftCheck() {
    return *kavo::ccc::CheckUpToClusterSize(kavo::ccc::kSoftCheck);
}
