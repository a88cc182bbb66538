#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

using kavo::detail::OwnerIdentity;

constexpr int kCannotExecute = 255;

// A program the caller waits for ends with the caller: a killed updater
// leaves no copy or mount of its own still writing.
int WithParent(int flags) {
    return flags & KLIBC_FORK_DETACH ? flags : flags | KLIBC_FORK_DIE_WITH_PARENT;
}

// Everything the child needs is made before fork; the child only applies it.
int RunAndWait(const char* path, int flags, char* const argv[]) {
    kavo::detail::ChildPlan plan;
    if (!plan.Build(WithParent(flags))) {
        return -1;
    }
    std::optional<std::optional<OwnerIdentity>> identity;
    if (flags & KLIBC_FORK_EXEC_AS_OWNER) {
        identity.emplace(kavo::detail::LookUpOwnerIdentity(path));
    }
    const kavo::detail::ChildWaitEnabler waitable;
    const pid_t pid =
        kavo::detail::StartChild(path, argv, plan, identity ? &*identity : nullptr, kCannotExecute);
    if (pid < 0) {
        return -1;
    }
    // A detached program belongs to nobody: only the intermediate child can be judged.
    if (flags & KLIBC_FORK_DETACH) {
        return kavo::detail::DetachedChildResult(pid) == 1 ? 0 : -1;
    }
    return KLIBCProcExitStatus(kavo::detail::AwaitChildStatus(pid));
}

}  // namespace

int KLIBCProcExecl(const char* path, int flags, ...) {
    if (path == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    va_list args;
    va_start(args, flags);
    const kavo::UniqueMalloc<char*> argv = kavo::detail::BuildArgumentVector(path, args);
    va_end(args);

    const int result = argv ? RunAndWait(path, flags, argv.get()) : -1;
    if (result == -1) {
        KLIBC_FAIL(KLIBC_ERR_EXEC_FAILED);
    }
    return result;
}
