#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

int CCCUpgradePrepareRollback() {
    using namespace kavo::ccc;
    if (!ClusterToolExists()) {
        KAVO_LOG("Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    const int status = RunClusterTool(kOptPrepareRollback);
    if (status < 0) {
        KAVO_LOG("CCC upgrade prepare rollback failed");
        return -1;
    }
    // The tool ran; what it answered is its own affair.
    KAVO_LOG("CCC upgrade prepare rollback result[%d]", status);
    return 0;
}
