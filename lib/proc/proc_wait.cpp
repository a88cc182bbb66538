/*
 * Reaps one child, retrying while signals interrupt the wait: 1 when reaped, 0 when no such child
 * remains, -1 otherwise.
 */
#include <sys/wait.h>

#include <cerrno>

#include "klibc_proc.h"

int KLIBCProcWait(pid_t pid, int* rawStatus) {
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return errno == ECHILD ? 0 : -1;
    }
    if (rawStatus != nullptr) {
        *rawStatus = status;
    }
    return 1;
}
