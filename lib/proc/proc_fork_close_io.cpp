#include <unistd.h>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

pid_t KLIBCProcForkCloseIO() {
    const pid_t pid = fork();
    if (pid < 0) {
        KAVO_LOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        kavo::detail::RedirectStdioToDevNull();
    }
    return pid;
}
