#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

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

[[noreturn]] void ExecuteInChild(const char* path, int flags, char* const argv[]) {
    if (!(flags & KLIBC_FORK_EXEC_AS_OWNER) || KLIBCCredResetByExecutable(path, 1) == 1) {
        execv(path, argv);
    }
    _exit(kCannotExecute);
}

// The exit status; 0 when the child was already reaped; -1 for a signal or a failed wait.
int ExitStatusOf(pid_t pid) {
    int status = 0;
    if (kavo::detail::WaitForChild(pid, &status) < 0) {
        return errno == ECHILD ? 0 : -1;
    }
    if ((status & 0x7F) != 0) {
        return -1;
    }
    return (status >> 8) & 0xFF;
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

    int result = -1;
    if (argv) {
        ChildWaitEnabler waitable;
        const pid_t pid = KLIBCProcFork(flags);
        if (pid == 0) {
            ExecuteInChild(path, flags, argv.get());
        }
        if (pid > 0) {
            result = ExitStatusOf(pid);
        }
    }
    if (result == -1) {
        KLIBC_FAIL(KLIBC_ERR_EXEC_FAILED);
    }
    return result;
}
