#include "proc/proc_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kavo_log.h"

namespace kavo::detail {

namespace {

constexpr long kDefaultPasswdBufferSize = 16384;
static_assert(kAuthError == (LOG_AUTH | LOG_ERR));

// setresgid/setresuid that leave an id alone unless it must change.
bool SetEffectiveIds(uid_t uid, gid_t gid) {
    if (getegid() != gid && setresgid(-1, gid, -1) != 0) {
        return false;
    }
    return geteuid() == uid || setresuid(-1, uid, -1) == 0;
}

}  // namespace

void RedirectStdioToDevNull() {
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

pid_t WaitForChild(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

kavo::UniqueMalloc<char*> BuildArgumentVector(const char* path, va_list args) {
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char*) != nullptr) {
        ++count;
    }
    va_end(counting);

    kavo::UniqueMalloc<char*> argv(static_cast<char**>(std::calloc(count + 2, sizeof(char*))));
    if (!argv) {
        return argv;
    }
    argv.get()[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= count; ++i) {
        argv.get()[i] = const_cast<char*>(va_arg(args, const char*));
    }
    return argv;
}

kavo::UniqueMalloc<char> AllocPasswdBuffer(size_t* size) {
    const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    *size = static_cast<size_t>(reported == -1 ? kDefaultPasswdBufferSize : reported);
    kavo::UniqueMalloc<char> buffer(static_cast<char*>(std::malloc(*size)));
    if (!buffer) {
        KAVO_LOG_AT(kAuthError, "ERROR: malloc(%ld) [%s]", static_cast<long>(*size),
                    std::strerror(errno));
    }
    return buffer;
}

bool ApplyPasswdEntry(const struct passwd& entry, bool effectiveOnly) {
    if (initgroups(entry.pw_name, entry.pw_gid) != 0) {
        KAVO_LOG_AT(kAuthError, "ERROR: initgroups(%s, %d) [%s]", entry.pw_name,
                    static_cast<int>(entry.pw_gid), std::strerror(errno));
        return false;
    }
    if (effectiveOnly) {
        return SetEffectiveIds(entry.pw_uid, entry.pw_gid);
    }
    return setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid) == 0 &&
           setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid) == 0;
}

bool RegainEffectiveRoot() {
    return SetEffectiveIds(0, 0);
}

}  // namespace kavo::detail
