/*
 * Gets the pair's serial number, custom or regular, from ha.conf and, when that fails, from a
 * serial file. For certain programs on a running cluster the process priority is raised around the
 * lookup. A scope guard puts the old priority back whichever way the lookup ends.
 */
#include <cerrno>
#include <climits>
#include <cstring>

#include "disk/disk_internal.h"
#include "ha_internal.h"
#include "util/unique.h"

namespace {

constexpr int kRaisedNice = -15;
// Equals 1 << 13, so it already carries a class and HAPrioritySet passes it on unchanged.
constexpr int kRaisedIoPriority = 8192;  // real-time class, level 0
constexpr int kRaisedOomScoreAdj = -900;
constexpr int kRaisedOomAdj = -13;

// Programs that query the pair on behalf of the web interface must not be
// starved while the cluster is busy; their priority is raised for the query.
struct SavedPriority {
    int nice = 0;
    int ioPriority = 0;
    // INT_MIN marks an OOM value that was not read; HAPrioritySet refuses to write it.
    int oomScoreAdj = INT_MIN;
    int oomAdj = INT_MIN;
};

// True only when the old values were saved first, so the caller never restores numbers that were
// not read.
bool RaisePriority(SavedPriority& saved) {
    if (HACheckIfChangePriority() != 1 ||
        HAPriorityGet(&saved.nice, &saved.ioPriority, &saved.oomScoreAdj, &saved.oomAdj) != 1) {
        return false;
    }
    HAPrioritySet(kRaisedNice, kRaisedIoPriority, kRaisedOomScoreAdj, kRaisedOomAdj);
    return true;
}

int ReadSerial(int custom, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        HA_LOG(LOG_ERR, "%s", std::strerror(EINVAL));
        return -1;
    }
    if (HAConfGet(custom ? HA_CONF_HA_SN_CUSTOM : HA_CONF_HA_SN, 0, buffer, size) == 0) {
        return 0;
    }
    HA_LOG(LOG_ERR, "Failed to get HA serial number from conf.");
    kavo::detail::SerialText text;
    if (!kavo::detail::ReadSerialFile(kavo::detail::SerialFilePath(custom != 0), text)) {
        HA_LOG(LOG_ERR, "Failed to get serial number");
        return -1;
    }
    if (!kavo::detail::CopySerialOrClear(text.data(), {buffer, static_cast<size_t>(size)})) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return 0;
}

}  // namespace

int HASerialNumberGet(int custom, char* buffer, int size) {
    SavedPriority saved;
    const bool raised = RaisePriority(saved);
    // Declared after saved and raised, so it is destroyed before them and its captured references
    // are still valid when it runs.
    const kavo::ScopeGuard restore([&] {
        if (raised) {
            HAPrioritySet(saved.nice, saved.ioPriority, saved.oomScoreAdj, saved.oomAdj);
        }
    });
    return ReadSerial(custom, buffer, size);
}
