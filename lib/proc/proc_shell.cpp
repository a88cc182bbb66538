#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

constexpr const char* kShell = "/bin/sh";
// What a shell that cannot be executed reports, as system() has it.
constexpr int kShellNotFound = 127;

}  // namespace

int KLIBCProcShell(const char* line) {
    if (line == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::detail::ChildPlan plan;
    plan.Build(KLIBC_FORK_DIE_WITH_PARENT);  // only an environment to build can fail
    char* const argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"),
                          const_cast<char*>(line), nullptr};
    const kavo::detail::ChildWaitEnabler waitable;
    const pid_t pid = kavo::detail::StartChild(kShell, argv, plan, nullptr, kShellNotFound);
    const int status = pid < 0 ? -1 : kavo::detail::AwaitChildStatus(pid);
    if (status == -1) {
        KLIBC_FAIL(KLIBC_ERR_EXEC_FAILED);
    }
    return status;
}
