/*
 * Requires both corosync and pacemaker to be alive by their pid files. One without the other is
 * logged as an error and still answers 0.
 */
#include "ha_internal.h"
#include "klibc_proc.h"

int HADaemonsAlive() {
    using namespace kavo::ha;
    const int corosync = KLIBCProcAliveByPidFile(kCorosyncPidFile) == 1 ? 1 : 0;
    const int pacemaker = KLIBCProcAliveByPidFile(kPacemakerPidFile) == 1 ? 1 : 0;
    if (corosync != pacemaker) {
        HA_LOG(LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync, pacemaker);
    }
    return corosync == 1 && pacemaker == 1 ? 1 : 0;
}
