#include "ccc_internal.h"
#include "kavo_ccc.h"
#include "kavo_log.h"

void CCCGuestsShutdown() {
    KAVO_LOG("Start to shutdown guests before upgrading");
    if (KLIBCFileExist(kavo::ccc::kGuestTool) != 1) {
        KAVO_LOG("Failed to exec %s, file not exist", kavo::ccc::kGuestTool);
        return;
    }
    // The tool's own answer decides nothing: the update goes on either way.
    if (KLIBCProcExec(kavo::ccc::kGuestTool, "-S") < 0) {
        KAVO_LOG("Failed to shutdown guests before upgrading");
    }
}
