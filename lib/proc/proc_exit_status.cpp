/*
 * Turns a raw wait status into the exit code, or into -1 when the wait failed or the child did not
 * exit normally, for example when a signal killed it.
 */
#include <sys/wait.h>

#include "klibc_proc.h"

int KLIBCProcExitStatus(int rawStatus) {
    return rawStatus != -1 && WIFEXITED(rawStatus) ? WEXITSTATUS(rawStatus) : -1;
}
