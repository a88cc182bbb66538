// The cluster's marker files may sit where only root can look: their tests run
// with effective root ids, and the caller's ids are restored afterwards.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavo_log.h"

namespace kavo::ccc {

inline constexpr int kAuthError = LOG_AUTH | LOG_ERR;
inline constexpr int kAuthInfo = LOG_AUTH | LOG_INFO;

// setres[ug]id(-1, id, -1), logged as the root section does.
template <typename Id>
bool SetEffective(const char* kind, int (*call)(Id, Id, Id), Id id) {
    const Id keep = static_cast<Id>(-1);
    if (call(keep, id, keep) != 0) {
        KAVO_LOG_AT(kAuthError, "ERROR: set%s(%d, %d, %d) [%s]", kind, -1, static_cast<int>(id), -1,
                    std::strerror(errno));
        return false;
    }
    if (id == 0) {
        KAVO_LOG_AT(kAuthInfo, "WARNING: set%s(%d, %d, %d)", kind, -1, 0, -1);
    }
    return true;
}

inline void AbandonSection(const char* which) {
    KAVO_LOG_AT(kAuthError, "ERROR: %sCriticalSection", which);
    errno = EPERM;
}

inline void EnterRootSection() {
    if (getegid() != 0 && !SetEffective<gid_t>("resgid", setresgid, 0)) {
        AbandonSection("ENTER");
        return;
    }
    if (geteuid() != 0 && !SetEffective<uid_t>("resuid", setresuid, 0)) {
        AbandonSection("ENTER");
    }
}

inline void LeaveRootSection(uid_t uid, gid_t gid) {
    if (geteuid() == uid && getegid() == gid) {
        return;
    }
    // Group ids can only be changed back while the user is still root.
    const bool ok = (geteuid() == uid || SetEffective<uid_t>("resuid", setresuid, 0)) &&
                    (getegid() == gid || SetEffective<gid_t>("resgid", setresgid, gid)) &&
                    (geteuid() == uid || SetEffective<uid_t>("resuid", setresuid, uid));
    if (!ok) {
        AbandonSection("LEAVE");
    }
}

// Runs access with effective root ids and returns its result, whatever
// happens to the ids.
template <typename Access>
int InRootSection(Access access) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    EnterRootSection();
    const int result = access();
    LeaveRootSection(uid, gid);
    return result;
}

}  // namespace kavo::ccc
