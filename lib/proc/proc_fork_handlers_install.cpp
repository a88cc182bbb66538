#include "klibc_proc.h"
#include "lock/lock_internal.h"
#include "proc/proc_internal.h"

int KLIBCProcForkHandlersInstall() {
    // Registered once per process: handlers registered twice would run twice.
    static const int result = [] {
        const int popen = kavo::detail::RegisterPopenForkHandler();
        const int locks = kavo::detail::RegisterLockForkHandler();
        return popen == 0 && locks == 0 ? 0 : -1;
    }();
    return result;
}
