#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <optional>

#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

using kavo::detail::ChildEnding;
using kavo::detail::OwnerIdentity;

constexpr int kCannotExecute = 255;

// A process that lets the kernel reap its children could not wait for the program.
// While the runner waits, SIGCHLD goes without SA_NOCLDWAIT; the flag comes back after.
class ChildWaitEnabler {
  public:
    ChildWaitEnabler() {
        struct sigaction current {};
        if (sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_NOCLDWAIT)) {
            current.sa_flags &= ~SA_NOCLDWAIT;
            cleared_ = sigaction(SIGCHLD, &current, nullptr) == 0;
        }
    }
    ~ChildWaitEnabler() {
        struct sigaction current {};
        if (cleared_ && sigaction(SIGCHLD, nullptr, &current) == 0) {
            current.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &current, nullptr);
        }
    }
    ChildWaitEnabler(const ChildWaitEnabler&) = delete;
    ChildWaitEnabler& operator=(const ChildWaitEnabler&) = delete;

  private:
    bool cleared_ = false;
};

// The exit status; 0 when the child was already reaped; -1 for a signal or a failed wait.
int ExitStatusOf(const ChildEnding& ending) {
    switch (ending.kind) {
        case ChildEnding::Kind::kAlreadyReaped:
            return 0;
        case ChildEnding::Kind::kWaitFailed:
            return -1;
        case ChildEnding::Kind::kEnded:
            break;
    }
    return KLIBCProcExitStatus(ending.status);
}

// Everything the child needs is made before fork; the child only applies it.
int RunAndWait(const char* path, int flags, char* const argv[]) {
    kavo::detail::ChildPlan plan;
    if (!plan.Build(flags)) {
        return -1;
    }
    std::optional<std::optional<OwnerIdentity>> identity;
    if (flags & KLIBC_FORK_EXEC_AS_OWNER) {
        identity.emplace(kavo::detail::LookUpOwnerIdentity(path));
    }
    ChildWaitEnabler waitable;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        kavo::detail::PrepareChild(plan.setup());
        kavo::detail::ExecuteChild(path, argv, identity ? &*identity : nullptr, kCannotExecute);
    }
    if (pid < 0) {
        return -1;
    }
    // A detached program belongs to nobody: only the intermediate child can be judged.
    if (flags & KLIBC_FORK_DETACH) {
        return kavo::detail::DetachedChildResult(pid) == 1 ? 0 : -1;
    }
    return ExitStatusOf(kavo::detail::AwaitChild(pid));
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
