#include "conf/conf_internal.h"
#include "klibc_conf.h"

// Not remembered in the process: another program may add or remove the markers.
int KLIBCConfSystemDrRunning() {
    return KAVO_CACHED_YES_NO("/tmp/.systemdr.running", "/tmp/.systemdr.not.running",
                              KLIBC_CONF_CURRENT_PATH, "runsystemdr");
}
