/*
 * Records the nice value, I/O priority and one OOM setting of the caller, in the form
 * HAPrioritySet takes to put them back. Success depends on the OOM setting: if neither file yields
 * a number the result is 0.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "ha_internal.h"
#include "util/unique.h"

namespace {

constexpr int kIoPrioWhoProcess = 1;

// False when the file cannot be opened or does not begin with a number.
bool ReadNumber(const char* path, int* value) {
    const kavo::UniqueFile file(std::fopen(path, "r"));
    return file && std::fscanf(file.get(), "%d", value) == 1;
}

}  // namespace

int HAPriorityGet(int* nice, int* ioPriority, int* oomScoreAdj, int* oomAdj) {
    if (nice == nullptr || ioPriority == nullptr || oomScoreAdj == nullptr || oomAdj == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return 0;
    }
    *nice = getpriority(PRIO_PROCESS, 0);
    *ioPriority = static_cast<int>(syscall(SYS_ioprio_get, kIoPrioWhoProcess, 0));
    // Only one OOM value is saved; the other stays INT_MIN so a restore skips it.
    *oomScoreAdj = INT_MIN;
    *oomAdj = INT_MIN;
    // oom_adj is the older kernel interface, tried only when oom_score_adj cannot be read; the
    // short circuit is what keeps the second value at INT_MIN.
    if (ReadNumber("/proc/self/oom_score_adj", oomScoreAdj) ||
        ReadNumber("/proc/self/oom_adj", oomAdj)) {
        return 1;
    }
    KLIBC_FAIL(KLIBC_ERR_READ_FAILED);
    return 0;
}
