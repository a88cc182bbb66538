/*
 * Applies a nice value, an I/O priority and one OOM setting to the caller. The steps are
 * independent: a failure is recorded, the next step still runs, and no result is returned.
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
constexpr int kIoPrioClassShift = 13;
constexpr int kIoPrioClassBestEffort = 2;
constexpr int kIoPrioFirstClassBit = 1 << kIoPrioClassShift;

bool WriteNumber(const char* path, int value) {
    kavo::UniqueFile file(std::fopen(path, "w"));
    if (!file || std::fprintf(file.get(), "%d\n", value) < 0) {
        return false;
    }
    // release() gives up ownership first, otherwise the file would be closed twice.
    return std::fclose(file.release()) == 0;  // the kernel judges the value on write-out
}

// INT_MIN is HAPriorityGet's mark for a value not saved. Refusing it makes the caller move on to
// the other file.
bool SetOomValue(const char* path, int value) {
    if (value == INT_MIN) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return false;
    }
    return WriteNumber(path, value);
}

}  // namespace

void HAPrioritySet(int nice, int ioPriority, int oomScoreAdj, int oomAdj) {
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) {
        KLIBC_FAIL(KLIBC_ERR_SYSCALL);
    }
    // Below 8192 no class bit is set, so the best-effort class is added: level 4 becomes (2 << 13)
    // | 4 = 16388.
    if (ioPriority < kIoPrioFirstClassBit) {
        ioPriority |= kIoPrioClassBestEffort << kIoPrioClassShift;
    }
    if (syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, ioPriority) != 0) {
        KLIBC_FAIL(KLIBC_ERR_SYSCALL);
    }
    // The first file that accepts its value ends the work; an error is recorded for the pair only
    // when both fail.
    if (SetOomValue("/proc/self/oom_score_adj", oomScoreAdj) ||
        SetOomValue("/proc/self/oom_adj", oomAdj)) {
        return;
    }
    KLIBC_FAIL(KLIBC_ERR_WRITE_FAILED);
}
