/*
 * Reads the number at the start of a pid file. A null path or a file that cannot be opened gives
 * -1; a file without a number gives 0, which callers must tell apart from a process id.
 */
#include "klibc_proc.h"
#include "util/unique.h"

int KLIBCProcPidFileRead(const char* path) {
    if (path == nullptr) {
        return -1;
    }
    kavo::UniqueFile file(std::fopen(path, "r"));
    if (!file) {
        return -1;
    }
    unsigned int pid = 0;
    if (std::fscanf(file.get(), "%u\n", &pid) != 1) {
        return 0;
    }
    return static_cast<int>(pid);
}
