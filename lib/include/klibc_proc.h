// Running external programs: fork with child preparation, the two runners that
// wait (KLIBCProcExecl for an argument vector, KLIBCProcShell for a shell
// line), a pipe runner, retrying I/O wrappers, pid files and the credential
// switch. Every end of a child is read by KLIBCProcExitStatus. Programs are
// started with an argument vector unless a shell line is the job; the program
// path is also the child's argument 0.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>

// Fork flags, applied in the child in this order.
enum : int {
    KLIBC_FORK_RESET_PRIORITY = 0x80,  // scheduling priority back to 0
    KLIBC_FORK_ENV_PATH_ONLY = 0x08,   // environment reduced to PATH
    KLIBC_FORK_DROP_LOCKS = 0x02,      // hold none of the parent's named locks
    KLIBC_FORK_DEVNULL_IO = 0x01,      // standard streams on /dev/null
    KLIBC_FORK_CLOSE_FDS = 0x04,       // close descriptors 3 and up (drops locks too)
    KLIBC_FORK_DETACH = 0x40,          // run as a grandchild nobody waits for
    KLIBC_FORK_NEW_SESSION = 0x20,     // setsid
    KLIBC_FORK_CHDIR_ROOT = 0x10,      // working directory "/"
    KLIBC_FORK_EXEC_AS_OWNER = 0x100,  // runner only: take the executable owner's identity
    // Applied first: the child (and what it executes) is killed when the
    // process that forked it ends; a child whose parent ended before the
    // signal was set ends at once.
    KLIBC_FORK_DIE_WITH_PARENT = 0x200,
};
// The two flag sets the program uses: copy commands keep the working directory.
constexpr int KLIBC_FORK_FLAGS_COPY = 0xAB;
constexpr int KLIBC_FORK_FLAGS_COMMAND = 0xBB;

// Installs the fork handlers every child relies on: the pipe runner's list lock
// is free again and the child holds none of its parent's named locks. Call it
// first thing in main(); later calls do nothing. 0, or -1 when a handler could
// not be registered (logged).
int KLIBCProcForkHandlersInstall();

// Parent: the child's id (with 0x40: 1 when the intermediate child exited 0,
// else -1). Child: 0. -1 when no child could be created (0x9700).
pid_t KLIBCProcFork(int flags);
// Runs path with the arguments (ending with a null) and waits: its exit status
// 0..255 (255 when it could not be executed); 0 when the child was already
// reaped; -1 when no child could be created, the wait failed or the child ended
// by a signal (0x2A00). Unless detached, the program dies with the caller.
int KLIBCProcExecl(const char* path, int flags, ...) __attribute__((sentinel));
// Runs the command line with "/bin/sh -c" and waits, as system() does but with
// the caller's signals left alone and the shell dying with the caller
// (KLIBC_FORK_DIE_WITH_PARENT; a line of one simple command runs in place of
// the shell, so that the command dies with the caller too); otherwise the
// shell inherits the caller's directory, environment and streams. Every value placed in the line
// must be quoted by the caller. The raw wait status (decode it with KLIBCProcExitStatus; 127 when
// no shell could be executed); 0 when the child was already reaped; -1 when no child could be
// created or the wait failed (0x2A00).
int KLIBCProcShell(const char* line);
// KLIBCProcExecl with flags 0xBB and up to four arguments; a null ends them early.
int KLIBCProcExec(const char* path, const char* arg1 = nullptr, const char* arg2 = nullptr,
                  const char* arg3 = nullptr, const char* arg4 = nullptr);
// fork with the child's standard streams on /dev/null: child id, 0 in the child, or -1.
pid_t KLIBCProcForkCloseIO();

// Pipe runner. mode letters: exactly one of r (read the child's output) and w
// (write its input); e keeps the caller's end close-on-exec; E (read the child's
// standard error instead) and B (both streams) in read mode; p runs the program
// with its owner's identity. A null stream on failure. The program dies with
// the caller.
FILE* KLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));
FILE* KLIBCProcVPopen(const char* path, const char* mode, char* const argv[]);
// Closes a pipe runner stream and reaps its child: the raw wait status, 0 when
// the child was already reaped, -1 on failure (0xE300; 0x0D00 for a null stream).
int KLIBCProcPclose(FILE* stream);

// How a child ended, the one reading of a wait status for every caller:
// Waits for the child pid, again when a signal interrupts the wait: 1 with its
// raw wait status in *rawStatus; 0 when it was already reaped (by someone else,
// or by the kernel); -1 when the wait failed otherwise.
int KLIBCProcWait(pid_t pid, int* rawStatus);
// The exit status 0..255 in a raw wait status (as waitpid, system or
// KLIBCProcPclose give it), or -1 when the child did not exit by itself (a
// signal ended or stopped it) or there is no status (-1).
int KLIBCProcExitStatus(int rawStatus);

// fgets and write, retried while interrupted by a signal; errno is left as it was.
char* KLIBCProcFgets(char* buf, int size, FILE* stream);
ssize_t KLIBCProcWrite(int fd, const void* buf, size_t len);

// The pid in the file; 0 when it holds no number; -1 for a null path or an unreadable file.
int KLIBCProcPidFileRead(const char* path);
// Sends sig to the process named in the pid file: 0, or -1.
int KLIBCProcSignalByPidFile(const char* path, int sig);
// 1 when the process named in the pid file exists, else 0.
int KLIBCProcAliveByPidFile(const char* path);

// Switches to the identity of the file's owner: 1 when done, 0 otherwise. When
// the file's group is 1 only the effective ids change. followLinks 0 uses lstat.
int KLIBCCredResetByExecutable(const char* path, int followLinks);
// Become root again, then apply a passwd entry, a named user's entry or a file
// owner's identity. 1 when done, 0 otherwise.
int ResetCredentials(int effectiveOnly, const struct passwd* entry);
int ResetCredentialsByName(const char* name, int effectiveOnly);
int ResetCredentialsByExecutable(const char* path, int followLinks);

#include <utility>

namespace kavo {

// A pipe-runner stream whose child is reaped on every path.
class UniquePopen {
  public:
    explicit UniquePopen(FILE* stream = nullptr) : stream_(stream) {}
    UniquePopen(UniquePopen&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
    UniquePopen& operator=(UniquePopen&& other) noexcept {
        Close();
        stream_ = std::exchange(other.stream_, nullptr);
        return *this;
    }
    UniquePopen(const UniquePopen&) = delete;
    UniquePopen& operator=(const UniquePopen&) = delete;
    ~UniquePopen() { Close(); }

    FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    // The child's raw wait status; -1 when there is no stream or it could not be reaped.
    int Close() {
        return stream_ == nullptr ? -1 : KLIBCProcPclose(std::exchange(stream_, nullptr));
    }

  private:
    FILE* stream_;
};

}  // namespace kavo
