/*
 * Forks a child whose three standard streams become /dev/null; no flags are set, so PrepareChild
 * changes nothing else. The results are those of fork: 0 in the child, its id in the parent, -1 on
 * failure.
 */
#include <unistd.h>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

pid_t KLIBCProcForkCloseIO() {
    kavo::detail::ChildSetup setup;
    setup.streams = {kavo::detail::kStreamDevNull, kavo::detail::kStreamDevNull,
                     kavo::detail::kStreamDevNull};
    const pid_t pid = fork();
    if (pid < 0) {
        KAVO_LOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        kavo::detail::PrepareChild(setup);
    }
    return pid;
}
