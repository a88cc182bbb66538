/*
 * Passes signal 0, which in kill(2) tests for a process without disturbing it, and turns success
 * into 1 and any other result into 0.
 */
#include "klibc_proc.h"

int KLIBCProcAliveByPidFile(const char* path) {
    return KLIBCProcSignalByPidFile(path, 0) == 0 ? 1 : 0;
}
