#include <csignal>

#include "klibc_error.h"
#include "klibc_proc.h"

int KLIBCProcSignalByPidFile(const char* path, int sig) {
    if (path == nullptr || sig < 0) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Below 1 kill would reach a whole process group or every process.
    const int pid = KLIBCProcPidFileRead(path);
    if (pid < 1) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (kill(pid, sig) != 0) {
        KLIBC_FAIL(KLIBC_ERR_SYSCALL);
        return -1;
    }
    return 0;
}
