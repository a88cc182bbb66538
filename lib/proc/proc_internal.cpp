/*
 * Does the work shared by the functions that fork and run programs. A ChildPlan gathers flags,
 * environment, streams and lock descriptors before the fork; PrepareChild applies them in the
 * child in a fixed order, and ExecuteChild then switches identity if asked and calls execv. The
 * owner of a program to be run is also looked up before the fork, because passwd and group lookups
 * may allocate or take locks that another thread held at the fork. The parent learns how the child
 * ended through AwaitChildStatus.
 */
#include "proc/proc_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kavo_log.h"
#include "klibc_proc.h"

namespace kavo::detail {

namespace {

constexpr long kDefaultPasswdBufferSize = 16384;
// Files of group 1 are run with the owner's rights but keep the real ids.
constexpr gid_t kEffectiveOnlyGroup = 1;
// The header spells the value out without including syslog.h: (4 << 3) | 3 is 35, and the build
// stops should the platform's macros differ.
static_assert(kAuthError == (LOG_AUTH | LOG_ERR));

// setresgid/setresuid that leave an id alone unless it must change.
bool SetEffectiveIds(uid_t uid, gid_t gid) {
    // The group goes first, because changing it may be refused once the effective user id is no
    // longer 0. Passing -1 leaves the real and saved ids untouched.
    if (getegid() != gid && setresgid(-1, gid, -1) != 0) {
        return false;
    }
    return geteuid() == uid || setresuid(-1, uid, -1) == 0;
}

// {"PATH=<value>", null}, or {null} when PATH is not set, in one heap block.
UniqueMalloc<char*> BuildPathOnlyEnvironment() {
    const char* value = std::getenv("PATH");
    constexpr std::string_view kName = "PATH=";
    // For a PATH of "/bin" this is 5 + 4 + 1 = 10 bytes, the last one for the terminator. The text
    // follows the two pointers in the block, so one free releases both.
    const size_t textSize = value != nullptr ? kName.size() + std::strlen(value) + 1 : 0;
    UniqueMalloc<char*> block(static_cast<char**>(std::malloc(2 * sizeof(char*) + textSize)));
    if (!block) {
        return block;
    }
    char** slots = block.get();
    slots[0] = nullptr;
    slots[1] = nullptr;
    if (value != nullptr) {
        char* text = reinterpret_cast<char*>(slots + 2);
        std::memcpy(text, kName.data(), kName.size());
        std::memcpy(text + kName.size(), value, textSize - kName.size());
        slots[0] = text;
    }
    return block;
}

// The child end becomes the stream; already at that number, it only loses
// close-on-exec (which cannot fail for an open descriptor).
void AttachTo(int fd, int target) {
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        // The copy dup2 makes has close-on-exec off, so the stream survives execv whatever the
        // flag on fd.
        dup2(fd, target);
    }
}

// Pipe ends first, then /dev/null wherever it is asked for; when "/dev/null"
// cannot be opened those streams stay as they are.
void ConnectStandardStreams(const std::array<int, 3>& streams) {
    bool wantsDevNull = false;
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0) {
            AttachTo(streams[target], target);
        }
        wantsDevNull = wantsDevNull || streams[target] == kStreamDevNull;
    }
    if (!wantsDevNull) {
        return;
    }
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        return;
    }
    for (int target = 0; target < 3; ++target) {
        if (streams[target] == kStreamDevNull) {
            dup2(devNull, target);
        }
    }
    // With a standard stream closed at the start, open may return 0, 1 or 2; closing that number
    // would undo a stream that was just connected.
    if (devNull > STDERR_FILENO) {
        close(devNull);
    }
}

// One call closes them all, also any above a limit lowered since they were
// opened; a kernel without close_range gets one close per possible descriptor.
void CloseDescriptorsFrom3() {
    if (close_range(3, ~0U, 0) == 0) {
        return;
    }
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The intermediate child ends at once, so the grandchild belongs to nobody
// who waits. Its one log line is the documented report of a failed second
// fork, in the fork operation's name; nothing else logs before exec.
void Detach() {
    const pid_t pid = fork();
    if (pid < 0) {
        KavoLogLine(LOG_ERR, "proc_fork.c", __LINE__, "Failed to fork(). errno=[%d/%m]", errno);
        // The exit code is the parent's only news of the second fork: DetachedChildResult turns
        // 255 into -1 and the 0 below into 1.
        _exit(255);
    }
    if (pid > 0) {
        _exit(0);
    }
    usleep(1);
}

// Groups come first and the user id last, since giving up root takes away the right to change the
// others. The list was made before the fork because initgroups would read the group database in
// the child.
bool AssumeIdentity(const OwnerIdentity& identity) {
    if (setgroups(identity.groups.size(), identity.groups.data()) != 0) {
        return false;
    }
    if (identity.effectiveOnly) {
        return SetEffectiveIds(identity.uid, identity.gid);
    }
    return setresgid(identity.gid, identity.gid, identity.gid) == 0 &&
           setresuid(identity.uid, identity.uid, identity.uid) == 0;
}

}  // namespace

bool ChildPlan::Build(int flags) {
    setup_.flags = flags;
    if (flags & KLIBC_FORK_ENV_PATH_ONLY) {
        environment_ = BuildPathOnlyEnvironment();
        if (!environment_) {
            return false;
        }
        // setup_ now points into memory that environment_ owns, so the plan must outlive the
        // child's use of it.
        setup_.environment = environment_.get();
    }
    if (flags & KLIBC_FORK_DEVNULL_IO) {
        setup_.streams = {kStreamDevNull, kStreamDevNull, kStreamDevNull};
    }
    if (flags & (KLIBC_FORK_DROP_LOCKS | KLIBC_FORK_CLOSE_FDS)) {
        setup_.heldLocks = CollectHeldLockFiles();
    }
    if (flags & KLIBC_FORK_DIE_WITH_PARENT) {
        setup_.parent = getpid();
    }
    return true;
}

// The order of the steps matters. Lock files are closed before the streams are connected, as one
// may sit on a descriptor from 0 to 2 and closing it later would close the new stream. Streams are
// connected before the descriptors from 3 up are closed, because the pipe ends are among those.
// Detaching precedes setsid so that the surviving grandchild, not the intermediate child, leads
// the new session.
void PrepareChild(const ChildSetup& setup) {
    const int flags = setup.flags;
    if (flags & KLIBC_FORK_DIE_WITH_PARENT) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the signal was set: then none comes.
        if (getppid() != setup.parent) {
            _exit(127);
        }
    }
    if (flags & KLIBC_FORK_RESET_PRIORITY) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & KLIBC_FORK_ENV_PATH_ONLY) {
        // execv hands on whatever environ points to, so replacing the pointer replaces the
        // program's whole environment.
        environ = setup.environment;
    }
    // The fork handler has already emptied the table; this keeps the flag's
    // promise for programs that did not install it.
    if (flags & (KLIBC_FORK_DROP_LOCKS | KLIBC_FORK_CLOSE_FDS)) {
        DropInheritedLockFiles(setup.heldLocks);
    }
    ConnectStandardStreams(setup.streams);
    if (flags & KLIBC_FORK_CLOSE_FDS) {
        CloseDescriptorsFrom3();
    }
    if (flags & KLIBC_FORK_DETACH) {
        Detach();
    }
    if (flags & KLIBC_FORK_NEW_SESSION) {
        setsid();
    }
    if (flags & KLIBC_FORK_CHDIR_ROOT) {
        (void)!chdir("/");
    }
}

void ExecuteChild(const char* path, char* const argv[],
                  const std::optional<OwnerIdentity>* identity, int cannotExecute) {
    // A failed owner lookup arrives as an empty optional and must not reach execv, or the program
    // would run with the caller's rights.
    if (identity == nullptr || (identity->has_value() && AssumeIdentity(**identity))) {
        execv(path, argv);
    }
    // Reached when the identity switch was refused or execv returned, which it does only on
    // failure. Unlike exit, _exit runs no atexit handlers and flushes no stdio buffers copied from
    // the parent.
    _exit(cannotExecute);
}

pid_t StartChild(const char* path, char* const argv[], ChildPlan& plan,
                 const std::optional<OwnerIdentity>* identity, int cannotExecute) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        PrepareChild(plan.setup());
        ExecuteChild(path, argv, identity, cannotExecute);
    }
    // ExecuteChild does not return, so only the parent gets here.
    return pid;
}

ChildWaitEnabler::ChildWaitEnabler() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_NOCLDWAIT)) {
        current.sa_flags &= ~SA_NOCLDWAIT;
        // Remembers that this object removed the flag, so the destructor does not set it for a
        // process that never had it.
        cleared_ = sigaction(SIGCHLD, &current, nullptr) == 0;
    }
}

ChildWaitEnabler::~ChildWaitEnabler() {
    // The action is read again rather than saved by the constructor, so a handler installed in the
    // meantime is kept.
    struct sigaction current {};
    if (cleared_ && sigaction(SIGCHLD, nullptr, &current) == 0) {
        current.sa_flags |= SA_NOCLDWAIT;
        sigaction(SIGCHLD, &current, nullptr);
    }
}

int AwaitChildStatus(pid_t pid) {
    int status = 0;  // stays 0 when the child was already reaped
    return KLIBCProcWait(pid, &status) < 0 ? -1 : status;
}

int DetachedChildResult(pid_t intermediate) {
    return KLIBCProcExitStatus(AwaitChildStatus(intermediate)) == 0 ? 1 : -1;
}

kavo::UniqueMalloc<char*> BuildArgumentVector(const char* path, va_list args) {
    va_list counting;
    // Walking a va_list uses it up, so the counting runs on a copy and args still stands at the
    // first argument for the loop that fills the vector.
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char*) != nullptr) {
        ++count;
    }
    va_end(counting);

    // Two arguments need four slots: path, both arguments and the closing null, which calloc has
    // already put there. Only pointers are stored, so the strings must outlive the vector.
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
    // sysconf answers -1 when the system names no size; 16384 bytes are used then.
    const long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
    *size = static_cast<size_t>(reported == -1 ? kDefaultPasswdBufferSize : reported);
    kavo::UniqueMalloc<char> buffer(static_cast<char*>(std::malloc(*size)));
    if (!buffer) {
        KAVO_LOG_AT(kAuthError, "ERROR: malloc(%ld) [%s]", static_cast<long>(*size),
                    std::strerror(errno));
    }
    return buffer;
}

std::optional<ExecutableOwner> LookUpExecutableOwner(const char* path, bool followLinks) {
    if (path == nullptr) {
        KAVO_LOG_AT(kAuthError, "ERROR: path shall NOT be NULL");
        return std::nullopt;
    }
    struct stat st {};
    // With lstat a symbolic link is judged by its own owner and group instead of its target's.
    if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) {
        KAVO_LOG_AT(kAuthError, "ERROR: stat(%s) [%s]", path, std::strerror(errno));
        return std::nullopt;
    }
    ExecutableOwner owner;
    owner.fileGroup = st.st_gid;
    size_t size = 0;
    owner.buffer = AllocPasswdBuffer(&size);
    if (!owner.buffer) {
        return std::nullopt;
    }
    struct passwd* found = nullptr;
    const int err = getpwuid_r(st.st_uid, &owner.entry, owner.buffer.get(), size, &found);
    // getpwuid_r returns 0 with found left null when the id has no entry, so found decides and err
    // only selects the message.
    if (found == nullptr) {
        KAVO_LOG_AT(kAuthError, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
                    err != 0 ? std::strerror(err) : "UID not found");
        return std::nullopt;
    }
    // The strings of entry lie in the heap block that buffer owns, so they stay valid when owner
    // is moved into the result.
    return owner;
}

std::optional<OwnerIdentity> LookUpOwnerIdentity(const char* path) {
    const std::optional<ExecutableOwner> owner = LookUpExecutableOwner(path, true);
    if (!owner) {
        return std::nullopt;
    }
    OwnerIdentity identity;
    identity.uid = owner->entry.pw_uid;
    identity.gid = owner->entry.pw_gid;
    identity.effectiveOnly = owner->fileGroup == kEffectiveOnlyGroup;
    int count = 32;
    for (;;) {
        identity.groups.resize(static_cast<size_t>(count));
        const int wanted = count;
        // When the array is too small, getgrouplist returns -1 and stores the number needed in
        // count. An owner in 40 groups fails with 32 slots, count becomes 40, and the second pass
        // fits.
        if (getgrouplist(owner->entry.pw_name, owner->entry.pw_gid, identity.groups.data(),
                         &count) >= 0) {
            identity.groups.resize(static_cast<size_t>(count));
            return identity;
        }
        // If count was not raised, doubling it, from 32 to 64 for instance, keeps the loop from
        // retrying with the same size.
        if (count <= wanted) {
            count = wanted * 2;
        }
    }
}

// Changes the calling process itself. Unlike AssumeIdentity it uses initgroups, which reads the
// group database, and it logs, so it does not belong between fork and exec.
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

// For a process without other privileges this works only while its real or saved ids are still 0,
// as an effective-only switch from root leaves them.
bool RegainEffectiveRoot() {
    return SetEffectiveIds(0, 0);
}

}  // namespace kavo::detail
