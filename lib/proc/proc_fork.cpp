/*
 * Forks and applies the requested flags in the child before returning 0 there. The parent gets the
 * child's id, or with KLIBC_FORK_DETACH just 1 or -1, because the grandchild's id is not known to
 * it.
 */
#include <unistd.h>

#include <cstdio>

#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

pid_t KLIBCProcFork(int flags) {
    kavo::detail::ChildPlan plan;
    if (!plan.Build(flags)) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        KLIBC_FAIL(KLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) {
        return (flags & KLIBC_FORK_DETACH) ? kavo::detail::DetachedChildResult(pid) : pid;
    }
    // Otherwise the plan's destructor would free the block environ points to as soon as this
    // function returns.
    plan.KeepInChild();  // the child goes on with the environment it was given
    kavo::detail::PrepareChild(plan.setup());
    return 0;
}
