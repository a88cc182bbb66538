#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <vector>

#include "lock/lock_internal.h"
#include "util/unique.h"

namespace kavo::detail {

// Registers the fork handler that frees the pipe runner's list lock in every
// child. Returns 0, or -1 (logged) when the registration failed.
int RegisterPopenForkHandler();

// ---- preparing a child --------------------------------------------------------
//
// Every child the library creates is prepared by PrepareChild from a
// ChildSetup built before fork: between fork and exec a child makes system
// calls only (no heap, no locks, no syslog), so the library may be called
// from threaded programs.

// What a standard stream of the child becomes.
inline constexpr int kStreamKept = -1;     // left as inherited
inline constexpr int kStreamDevNull = -2;  // "/dev/null", opened read-write
// Any other value: that descriptor (a pipe end) is made the stream.

// The identity of an executable's owner, looked up before fork.
struct OwnerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    bool effectiveOnly = false;  // the file's group is 1: only the effective ids change
    std::vector<gid_t> groups;   // the supplementary groups initgroups would set
};

struct ChildSetup {
    int flags = 0;  // fork flags, applied in the order the library documents
    // With KLIBC_FORK_ENV_PATH_ONLY: {"PATH=...", null}, or {null} without PATH.
    char** environment = nullptr;
    // Standard input, output and error; KLIBC_FORK_DEVNULL_IO makes all three /dev/null.
    std::array<int, 3> streams = {kStreamKept, kStreamKept, kStreamKept};
    // The lock files the parent held, dropped with KLIBC_FORK_DROP_LOCKS or
    // KLIBC_FORK_CLOSE_FDS.
    HeldLockFiles heldLocks;
    pid_t parent = 0;  // with KLIBC_FORK_DIE_WITH_PARENT: the forking process
};

// Owns what a ChildSetup points to, so that it outlives the fork.
class ChildPlan {
  public:
    // False when the environment cannot be built (out of memory).
    bool Build(int flags);
    ChildSetup& setup() { return setup_; }
    // A child that goes on without exec keeps the environment it was given.
    void KeepInChild() { environment_.release(); }

  private:
    ChildSetup setup_;
    UniqueMalloc<char*> environment_;
};

// In the child, right after fork: applies the flags and streams of setup.
void PrepareChild(const ChildSetup& setup);

// In the child: takes the owner's identity when one was asked for, then
// executes path; the child ends with cannotExecute when either fails.
// identity: null when no switch is wanted; an empty optional when the owner
// could not be looked up before fork.
[[noreturn]] void ExecuteChild(const char* path, char* const argv[],
                               const std::optional<OwnerIdentity>* identity, int cannotExecute);

// Forks a child prepared from plan that executes path with argv as
// ExecuteChild does: its id, or -1 when no child could be created. Streams
// are flushed first so that no buffered output is written twice.
pid_t StartChild(const char* path, char* const argv[], ChildPlan& plan,
                 const std::optional<OwnerIdentity>* identity, int cannotExecute);

// ---- how a child ended ------------------------------------------------------

// A process that lets the kernel reap its children could not wait for the program.
// While the runner waits, SIGCHLD goes without SA_NOCLDWAIT; the flag comes back after.
class ChildWaitEnabler {
  public:
    ChildWaitEnabler();
    ~ChildWaitEnabler();
    ChildWaitEnabler(const ChildWaitEnabler&) = delete;
    ChildWaitEnabler& operator=(const ChildWaitEnabler&) = delete;

  private:
    bool cleared_ = false;
};

// Waits for pid, retrying while a signal interrupts the wait (KLIBCProcWait):
// its raw wait status; 0 when it was already reaped (by someone else, or by
// the kernel), which reads as a clean exit; -1 when the wait failed. Every
// runner reads the result with KLIBCProcExitStatus.
int AwaitChildStatus(pid_t pid);

// The parent's view of a detaching fork: 1 when the intermediate child ended
// with exit code 0 (or was reaped by someone else), else -1.
int DetachedChildResult(pid_t intermediate);

// ---- argument vectors and credentials ------------------------------------

// {path, arguments from args up to a null, null} in one calloc block: a program
// sees its own path as argument 0. Null when out of memory.
kavo::UniqueMalloc<char*> BuildArgumentVector(const char* path, va_list args);

// Log priority of every credential message.
constexpr int kAuthError = (4 << 3) | 3;  // LOG_AUTH | LOG_ERR

// A buffer for the getpw*_r lookups, its size stored in *size. Null (logged) when out of memory.
kavo::UniqueMalloc<char> AllocPasswdBuffer(size_t* size);

// The passwd entry of an executable's owner and the file's group; failures
// logged (auth facility) as KLIBCCredResetByExecutable logs them.
struct ExecutableOwner {
    struct passwd entry {};
    gid_t fileGroup = 0;
    kavo::UniqueMalloc<char> buffer;  // holds the entry's strings
};
std::optional<ExecutableOwner> LookUpExecutableOwner(const char* path, bool followLinks);

// The identity a runner switches its child to, looked up before fork.
std::optional<OwnerIdentity> LookUpOwnerIdentity(const char* path);

// Applies a passwd entry: supplementary groups, then group and user ids; with
// effectiveOnly only the effective ids. Logs (auth facility) and returns false on failure.
bool ApplyPasswdEntry(const struct passwd& entry, bool effectiveOnly);

// Makes the effective user and group id 0 again after an effective-only switch.
bool RegainEffectiveRoot();

}  // namespace kavo::detail
