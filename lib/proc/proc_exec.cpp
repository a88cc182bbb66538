#include "klibc_proc.h"

int KLIBCProcExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                  const char* arg4) {
    // A null argument ends the list, so passing all four is the same as passing fewer.
    return KLIBCProcExecl(path, KLIBC_FORK_FLAGS_COMMAND, arg1, arg2, arg3, arg4,
                          static_cast<const char*>(nullptr));
}
