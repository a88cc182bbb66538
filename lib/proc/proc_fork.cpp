#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_lock.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

void KeepOnlyPath() {
    const char* path = std::getenv("PATH");
    const std::optional<std::string> saved = path ? std::optional<std::string>(path) : std::nullopt;
    clearenv();
    if (saved) {
        setenv("PATH", saved->c_str(), 1);
    }
}

void CloseDescriptorsFrom3() {
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The intermediate child ends at once, so the grandchild belongs to nobody who waits.
void Detach() {
    const pid_t pid = fork();
    if (pid < 0) {
        KAVO_LOG("Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (pid > 0) {
        _exit(0);
    }
    usleep(1);
}

void PrepareChild(int flags) {
    if (flags & KLIBC_FORK_RESET_PRIORITY) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & KLIBC_FORK_ENV_PATH_ONLY) {
        KeepOnlyPath();
    }
    if (flags & (KLIBC_FORK_DROP_LOCKS | KLIBC_FORK_CLOSE_FDS)) {
        KLIBCFileLockTableReset();
    }
    if (flags & KLIBC_FORK_DEVNULL_IO) {
        kavo::detail::RedirectStdioToDevNull();
    }
    if (flags & KLIBC_FORK_CLOSE_FDS) {
        CloseDescriptorsFrom3();
    }
    if (flags & KLIBC_FORK_DETACH) {
        Detach();
    }
    if (flags & KLIBC_FORK_NEW_SESSION) {
        setsid();
    }
    if (flags & KLIBC_FORK_CHDIR_ROOT) {
        (void)!chdir("/");
    }
}

// 1 when the intermediate child of a detaching fork ended with status 0.
pid_t IntermediateChildResult(pid_t pid) {
    int status = 0;
    if (kavo::detail::WaitForChild(pid, &status) < 0) {
        return errno == ECHILD ? 1 : -1;
    }
    return ((status >> 8) & 0xFF) == 0 ? 1 : -1;
}

}  // namespace

pid_t KLIBCProcFork(int flags) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        KLIBC_FAIL(KLIBC_ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0) {
        return (flags & KLIBC_FORK_DETACH) ? IntermediateChildResult(pid) : pid;
    }
    PrepareChild(flags);
    return 0;
}
