#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "kavo_log.h"
#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"
#include "util/fork_handler.h"
#include "util/unique.h"

namespace {

// One stream opened by the pipe runner and not yet closed.
struct PopenRecord {
    FILE* stream = nullptr;
    int fd = -1;  // the stream's descriptor, closed in later children without touching the stream
    pid_t pid = 0;
    PopenRecord* next = nullptr;
};

PopenRecord* gPopenList = nullptr;
std::atomic<int> gPopenListLock{0};

constexpr int kSpinsBeforeYield = 65536;
constexpr int kCannotExecute = 127;

void LockPopenList() {
    for (;;) {
        for (int spin = 0; spin < kSpinsBeforeYield; ++spin) {
            if (gPopenListLock.exchange(1, std::memory_order_acquire) == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void UnlockPopenList() {
    gPopenListLock.store(0, std::memory_order_release);
}

class PopenListGuard {
  public:
    PopenListGuard() { LockPopenList(); }
    ~PopenListGuard() { UnlockPopenList(); }
    PopenListGuard(const PopenListGuard&) = delete;
    PopenListGuard& operator=(const PopenListGuard&) = delete;
};

// A fork by another thread may have copied the lock while it was held.
void FreePopenListLockInChild() {
    gPopenListLock.store(0, std::memory_order_relaxed);
}

struct PopenMode {
    bool read = false;
    bool write = false;
    bool keepCloseOnExec = false;  // e
    bool stderrOnly = false;       // E
    bool both = false;             // B
    bool asOwner = false;          // p

    bool CapturesStdout() const { return read && !(stderrOnly && !both); }
    bool CapturesStderr() const { return read && (stderrOnly || both); }
};

std::optional<PopenMode> ParseMode(std::string_view letters) {
    PopenMode mode;
    for (const char letter : letters) {
        switch (letter) {
            case 'r':
                mode.read = true;
                break;
            case 'w':
                mode.write = true;
                break;
            case 'e':
                mode.keepCloseOnExec = true;
                break;
            case 'E':
                mode.stderrOnly = true;
                break;
            case 'B':
                mode.both = true;
                break;
            case 'p':
                mode.asOwner = true;
                break;
            default:
                return std::nullopt;
        }
    }
    if (mode.read == mode.write) {
        return std::nullopt;
    }
    return mode;
}

void MakeInheritable(int fd) {
    if (fcntl(fd, F_SETFD, 0) != 0) {
        KAVO_LOG("fcntl failed, %m");
    }
}

// Which standard streams the pipe carries; every other one goes to /dev/null.
kavo::detail::ChildSetup PipeChildSetup(const PopenMode& mode, int childEnd) {
    using kavo::detail::kStreamDevNull;
    kavo::detail::ChildSetup setup;
    // Nobody would read or feed the program once the caller is gone.
    setup.flags = KLIBC_FORK_DIE_WITH_PARENT;
    setup.parent = getpid();
    if (mode.write) {
        setup.streams = {childEnd, kStreamDevNull, kStreamDevNull};
    } else {
        setup.streams = {kStreamDevNull, mode.CapturesStdout() ? childEnd : kStreamDevNull,
                         mode.CapturesStderr() ? childEnd : kStreamDevNull};
    }
    return setup;
}

// The caller's ends of other pipes may be inheritable; no program may keep one
// open, or the reader of that pipe would never see its end. The list cannot be
// half-edited here: the parent held its lock across the fork.
void CloseOtherPopenStreams() {
    for (const PopenRecord* record = gPopenList; record != nullptr; record = record->next) {
        if (record->fd > STDERR_FILENO) {
            close(record->fd);
        }
    }
}

[[noreturn]] void RunChild(const char* path, const kavo::detail::ChildSetup& setup,
                           const std::optional<kavo::detail::OwnerIdentity>* identity,
                           char* const argv[]) {
    kavo::detail::PrepareChild(setup);
    CloseOtherPopenStreams();
    kavo::detail::ExecuteChild(path, argv, identity, kCannotExecute);
}

pid_t ForkUnderListLock(PopenRecord& record) {
    PopenListGuard guard;
    record.pid = fork();
    return record.pid;
}

void PushRecord(std::unique_ptr<PopenRecord> record) {
    PopenListGuard guard;
    record->next = gPopenList;
    gPopenList = record.release();
}

// Unlinks the stream's record and closes the stream: its child's id, or 0 when
// the stream was not opened here (and is then left open).
pid_t CloseListedStream(FILE* stream) {
    PopenListGuard guard;
    for (PopenRecord** link = &gPopenList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            std::unique_ptr<PopenRecord> record(*link);
            *link = record->next;
            std::fclose(stream);
            return record->pid;
        }
    }
    return 0;
}

}  // namespace

namespace kavo::detail {

int RegisterPopenForkHandler() {
    return kavo::RegisterChildForkHandler(FreePopenListLockInChild, KAVO_MODULE, __LINE__);
}

}  // namespace kavo::detail

FILE* KLIBCProcVPopen(const char* path, const char* mode, char* const argv[]) {
    if (path == nullptr || mode == nullptr || argv == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const std::optional<PopenMode> parsed = ParseMode(mode);
    if (!parsed) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        KLIBC_FAIL(KLIBC_ERR_SYSCALL);
        return nullptr;
    }
    kavo::UniqueFd readEnd(fds[0]);
    kavo::UniqueFd writeEnd(fds[1]);
    kavo::UniqueFd& callerEnd = parsed->read ? readEnd : writeEnd;
    kavo::UniqueFd& childEnd = parsed->read ? writeEnd : readEnd;

    std::unique_ptr<PopenRecord> record(new (std::nothrow) PopenRecord);
    if (!record) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Everything the child needs is made before fork; the child only applies it.
    const kavo::detail::ChildSetup setup = PipeChildSetup(*parsed, childEnd.get());
    std::optional<std::optional<kavo::detail::OwnerIdentity>> identity;
    if (parsed->asOwner) {
        identity.emplace(kavo::detail::LookUpOwnerIdentity(path));
    }
    const pid_t pid = ForkUnderListLock(*record);
    if (pid == 0) {
        RunChild(path, setup, identity ? &*identity : nullptr, argv);
    }
    childEnd.reset();
    if (pid < 0) {
        KLIBC_FAIL(KLIBC_ERR_FORK_FAILED);
        return nullptr;
    }
    if (!parsed->keepCloseOnExec) {
        MakeInheritable(callerEnd.get());
    }
    record->stream = fdopen(callerEnd.get(), parsed->read ? "r" : "w");
    if (record->stream == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_OPEN_FAILED);
        callerEnd.reset();
        kavo::detail::AwaitChildStatus(pid);  // the child sees its pipe end and exits
        return nullptr;
    }
    record->fd = callerEnd.release();
    FILE* stream = record->stream;
    PushRecord(std::move(record));
    return stream;
}

FILE* KLIBCProcPopen(const char* path, const char* mode, ...) {
    if (path == nullptr || mode == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    const kavo::UniqueMalloc<char*> argv = kavo::detail::BuildArgumentVector(path, args);
    va_end(args);
    if (!argv) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return KLIBCProcVPopen(path, mode, argv.get());
}

int KLIBCProcPclose(FILE* stream) {
    if (stream == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const pid_t pid = CloseListedStream(stream);
    if (pid == 0) {
        KLIBC_FAIL(KLIBC_ERR_NOT_POPEN_STREAM);
        return -1;
    }
    const int status = kavo::detail::AwaitChildStatus(pid);
    if (status == -1) {
        KLIBC_FAIL(KLIBC_ERR_NOT_POPEN_STREAM);
    }
    return status;  // callers decode it with KLIBCProcExitStatus
}
