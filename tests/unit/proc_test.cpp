/*
 * Runs real child processes through the process helpers and judges them by what they leave behind:
 * files, pipe output, exit statuses, the error slot and entries under /proc. Checks that would
 * spoil the test process, such as lowered limits, switched identities or possible deadlocks, run
 * in a forked child whose exit code 0 means passed. Many tests end by asking whether a child is
 * left, so each child has to be reaped before that point. Tests that expect a particular error
 * after several calls clear the slot first, so an old error cannot pass for a new one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "klibc_error.h"
#include "klibc_lock.h"
#include "klibc_proc.h"
#include "private_mounts.h"
#include "proc/proc_internal.h"

namespace {

using namespace std::string_literals;

// Serves as user id and as group id; the test scripts repeat the same number as a literal.
constexpr uid_t kNobody = 65534;

// A directory that lives as long as the object. A forked child that leaves through _exit skips the
// destructor, so the parent's files stay in place.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array. The
        // directory starts out open to its owner alone.
        char pattern[] = "/tmp/proctestXXXXXX";
        path_ = mkdtemp(pattern);
        chmod(path_.c_str(), 0755);  // programs run as nobody must reach their files
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string; the polling loops and EndedOrZombie
// depend on that.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode is set. The explicit chmod gives the exact mode whatever the umask is.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Lines longer than the buffer arrive in pieces and are joined again. The loop ends when the
// helper returns null, at the end of the stream.
std::string ReadAll(FILE* stream) {
    std::string text;
    char buf[256];
    while (KLIBCProcFgets(buf, sizeof buf, stream) != nullptr) {
        text += buf;
    }
    return text;
}

// The exit status of a child; 100 when it ended otherwise.
int ExitStatusOf(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// 0 when check passed in a forked child.
int RunInChild(const std::function<bool()>& check) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(check() ? 0 : 1);
    }
    return ExitStatusOf(pid);
}

// True when pid no longer runs: gone, or a zombie its new parent has not reaped yet.
bool EndedOrZombie(pid_t pid) {
    // The line has the form "812 (sh) Z 1 ...". A program name may itself contain spaces and
    // parentheses, so the last ") " is searched for, and the state letter is the character two
    // places after it.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return stat.empty() || (end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0);
}

// With WNOHANG, waitpid gives 0 while a child still runs and a pid for an unreaped one; ECHILD
// means there is neither. A zombie found here is reaped by the check itself, so a second call
// could answer differently.
bool NoChildLeft() {
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

bool StreamsOnDevNull() {
    for (const char* fd : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"}) {
        // readlink adds no terminator; the zeroed buffer and the one byte held back supply it.
        char target[64] = {};
        if (readlink(fd, target, sizeof target - 1) < 0 || std::string(target) != "/dev/null") {
            return false;
        }
    }
    return true;
}

TEST(ProcExec, CommandFlagsPrepareAFreshChild) {
    TempDir dir;
    const std::string facts = dir.File("facts");
    // The program reports its own state: streams, directory, pid, session,
    // priority, environment and argument vector.
    // Values are taken before any redirection, so they describe the shell as started.
    const char* script =
        "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 /proc/$$/cwd;"
        "cut -d' ' -f1,6,19 /proc/$$/stat); echo \"$s\" > \"$1\";"
        "cp /proc/$$/environ \"$1.env\"; cp /proc/$$/cmdline \"$1.argv\"";
    // The priority and the variable are set to values the child must not show, so the checks for
    // priority 0 and a bare environment prove a reset and not merely a default.
    const int oldPriority = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
    ASSERT_EQ(setenv("KAVO_PROC_TEST", "dropped", 1), 0);

    // After -c and the script, "sh" becomes $0 and the facts path $1, which is where the script
    // writes.
    EXPECT_EQ(KLIBCProcExec("/bin/sh", "-c", script, "sh", facts.c_str()), 0);

    unsetenv("KAVO_PROC_TEST");
    setpriority(PRIO_PROCESS, 0, oldPriority);
    // readlink prints four lines and cut one line with three fields: pid, session and nice value.
    // Reading by whitespace takes the seven values in that order.
    std::istringstream lines(ReadFile(facts));
    std::string in, out, err, cwd, pid, session, nice;
    lines >> in >> out >> err >> cwd >> pid >> session >> nice;
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(cwd, "/");
    // A session id equal to the pid means the child leads a session of its own.
    EXPECT_EQ(session, pid);
    EXPECT_EQ(nice, "0");
    const char* path = getenv("PATH");
    // PATH alone may survive. Entries in environ end with a null byte, hence the one appended
    // here; without a PATH in the caller the environment must be empty.
    EXPECT_EQ(ReadFile(facts + ".env"), path ? "PATH="s + path + '\0' : "");
    // The s suffix keeps the null bytes inside the literals; a plain C string would stop at the
    // first one.
    EXPECT_EQ(ReadFile(facts + ".argv"), "/bin/sh\0-c\0"s + script + "\0sh\0"s + facts + '\0');
}

TEST(ProcExec, ReturnsTheProgramsExitStatus) {
    // A program that cannot be executed still yields a child that exits, with 255, so the error
    // slot stays 0. Death by signal has no exit status: it gives -1 and sets the slot.
    const struct {
        const char* path;
        const char* arg1;
        const char* arg2;
        int result;
    } cases[] = {
        {"/bin/true", nullptr, nullptr, 0},
        {"/bin/sh", "-c", "exit 3", 3},
        {"/nonexistent/program", nullptr, nullptr, 255},  // could not be executed
        {"/dev/null", nullptr, nullptr, 255},
        {"/bin/sh", "-c", "kill -KILL $$", -1},
    };
    for (const auto& c : cases) {
        KLIBCErrSet(0, nullptr, 0);
        // The first null ends the argument list, so a case without arguments may pass further
        // nulls after it.
        EXPECT_EQ(KLIBCProcExecl(c.path, KLIBC_FORK_FLAGS_COPY, c.arg1, c.arg2, nullptr), c.result)
            << c.path << " " << (c.arg2 ? c.arg2 : "");
        EXPECT_EQ(KLIBCErrGet(), c.result == -1 ? KLIBC_ERR_EXEC_FAILED : 0) << c.path;
    }
    EXPECT_EQ(KLIBCProcExecl(nullptr, 0, nullptr), -1);
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcExec, StatusesSurviveAutomaticReaping) {
    // With SA_NOCLDWAIT the kernel discards the status of an ended child. The 7 can be returned
    // only if the helper suspends this setting around its wait, and the flag must be back
    // afterwards.
    struct sigaction noWait {};
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGCHLD, &noWait, &saved), 0);

    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIBC_FORK_FLAGS_COPY, "-c", "exit 7", nullptr), 7);
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_TRUE(after.sa_flags & SA_NOCLDWAIT);
    sigaction(SIGCHLD, &saved, nullptr);
    // An ignored SIGCHLD loses every status; the updater's start-up restores
    // the default (start_test.cpp).
}

// Runs check in its own process group, killed whole when it has not finished
// within the limit: 0 when check passed, 1 when it failed, -1 when it hung.
int RunGroupGuarded(const std::function<bool()>& check, unsigned seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a new group so that the alarm handler can kill every process still in
        // it, including stuck grandchildren. The default action of SIGALRM would end the check
        // process alone. The SIGKILL also hits the leader, which the parent then reports as -1.
        setpgid(0, 0);
        signal(SIGALRM, [](int) { kill(0, SIGKILL); });
        alarm(seconds);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Between fork and exec a child of a threaded program may only make system
// calls: a lock another thread held at the fork (here the environment's,
// taken over and over by setenv) stays held in the child for ever.
TEST(ProcExec, ChildrenOfAThreadedCallerNeverWaitOnItsLocks) {
    // Three ways of starting a child, by exec, by fork and by pipe, are tried while another thread
    // keeps taking the environment's lock.
    const auto check = [] {
        std::atomic<bool> stop{false};
        std::thread writer([&stop] {
            for (int i = 0; !stop.load(); ++i) {
                setenv("KAVO_PROC_BUSY", i % 2 == 0 ? "a" : "b", 1);
            }
        });
        const auto forkedChildEnds = [] {
            const pid_t pid = KLIBCProcFork(KLIBC_FORK_FLAGS_COMMAND);
            if (pid == 0) {
                _exit(0);
            }
            return ExitStatusOf(pid) == 0;
        };
        const auto pipedChildEnds = [] {
            FILE* stream = KLIBCProcPopen("/bin/true", "r", nullptr);
            return stream != nullptr && KLIBCProcPclose(stream) == 0;
        };
        bool ok = true;
        // One fork rarely lands while the lock is held, so the attempt is repeated 200 times. A
        // single child that blocks stops the loop, and the group guard turns that into -1.
        for (int i = 0; i < 200 && ok; ++i) {
            ok = KLIBCProcExecl("/bin/true", KLIBC_FORK_FLAGS_COMMAND, nullptr) == 0 &&
                 forkedChildEnds() && pipedChildEnds();
        }
        // The writer must be stopped and joined before its thread object goes out of scope, since
        // destroying a joinable thread ends the process.
        stop = true;
        writer.join();
        return ok;
    };
    EXPECT_EQ(RunGroupGuarded(check, 240), 0);
}

TEST(ProcFork, DetachedChildIsNobodysChild) {
    // The detached process cannot be waited for, so it reports its pid through this pipe.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Zero is seen in the detached process; the caller gets 1, not a pid.
    const pid_t result = KLIBCProcFork(KLIBC_FORK_DETACH);
    if (result == 0) {
        const pid_t self = getpid();
        (void)!write(fds[1], &self, sizeof self);
        _exit(0);
    }
    // With the parent's write end closed, the read below meets the end of the pipe instead of
    // blocking if the detached process wrote nothing.
    close(fds[1]);
    EXPECT_EQ(result, 1);
    pid_t grandchild = 0;
    EXPECT_EQ(read(fds[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    close(fds[0]);
    EXPECT_GT(grandchild, 0);
    // This holds only if the intermediate child was reaped inside the helper and the detached one
    // belongs to another parent.
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcFork, ChildrenGetDevNullStreams) {
    const pid_t pid = KLIBCProcForkCloseIO();
    if (pid == 0) {
        _exit(StreamsOnDevNull() ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitStatusOf(pid), 0);
}

// Between fork and exec a child makes system calls only. A named lock's file
// is a stdio stream, and another thread may hold that stream's own lock at the
// fork; a C library that does not reset stream locks in the child leaves it
// held there for ever. So the child's preparation drops its inherited lock
// files with close(2) alone: shown here where that other thread is still alive
// and holds the stream's lock throughout.
TEST(ProcFork, ChildPreparationDropsLockFilesWithoutStdio) {
    // Runs in a child because the mount namespace, the lock table and the extra thread should not
    // reach the other tests.
    const auto check = [] {
        kavo::test::MountStack mounts;
        if (!kavo::test::EnterPrivateMountNamespace() || !mounts.Tmpfs("/run") ||
            mkdir("/run/kavosdk", 0755) != 0 || mkdir("/run/kavosdk/lock", 0755) != 0 ||
            KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0) != 0) {
            return false;
        }
        FILE* lockFile = nullptr;
        // The table ends at an entry whose bit is 0. The stream must be fetched now, because the
        // preparation below clears it.
        for (const KLIBC_LOCK_ENTRY* e = KLIBCFileLockTableGet(); e->bit != 0; ++e) {
            lockFile = e->bit == KLIBC_LOCK_HOST ? e->stream : lockFile;
        }
        std::atomic<bool> held{false};
        std::atomic<bool> stop{false};
        std::thread user([&] {
            flockfile(lockFile);
            held = true;
            while (!stop) {
                usleep(1000);
            }
            funlockfile(lockFile);
        });
        // The preparation may start only once the other thread really owns the stream's lock;
        // otherwise the test could pass without any contention.
        while (!held) {
            usleep(1000);
        }
        // The preparation is called directly, without a fork, so the lock's holder stays alive. If
        // it used fclose it would wait for the thread, which waits for stop, which is set only
        // later; the guard would end that after 60 seconds.
        kavo::detail::ChildPlan plan;
        bool ok = plan.Build(KLIBC_FORK_DROP_LOCKS);
        if (ok) {
            kavo::detail::PrepareChild(plan.setup());
        }
        // Each entry must be forgotten. The lock is then taken again without waiting: a flock
        // belongs to the open file, so a descriptor merely forgotten would still hold it and the
        // new attempt would fail.
        for (const KLIBC_LOCK_ENTRY* e = KLIBCFileLockTableGet(); e->bit != 0; ++e) {
            ok = ok && e->stream == nullptr && e->holdCount == 0;
        }
        // The inherited file is closed, not only forgotten: its lock is gone.
        ok = ok && KLIBCFileLock(KLIBC_LOCK_HOST | LOCK_EX | LOCK_NB, 0) == 0;
        stop = true;
        user.join();
        return ok;
    };
    EXPECT_EQ(RunGroupGuarded(check, 60), 0);
}

// Flag 0x04 leaves a child no descriptor above 2, also one opened before the
// limit on descriptors was lowered.
TEST(ProcFork, CloseFlagClosesDescriptorsAboveTheLimitToo) {
    EXPECT_EQ(RunInChild([] {
                  // Lowering the limit does not close what is already open, so 900 survives a
                  // limit of 64, and closing only the numbers below the limit would miss it. The
                  // child keeps the lowered limit away from the other tests.
                  constexpr int kHigh = 900;
                  const struct rlimit low = {64, 64};
                  if (dup2(STDIN_FILENO, kHigh) != kHigh || setrlimit(RLIMIT_NOFILE, &low) != 0) {
                      return false;
                  }
                  const pid_t pid = KLIBCProcFork(KLIBC_FORK_CLOSE_FDS);
                  if (pid == 0) {
                      _exit(fcntl(kHigh, F_GETFD) == -1 && errno == EBADF ? 0 : 1);
                  }
                  return ExitStatusOf(pid) == 0;
              }),
              0);
}

// One reading of how a child ended, for every caller: the exit status of a
// child that exited, -1 for one a signal ended and where there is no status.
TEST(ProcWait, TellsHowAChildEnded) {
    // The end functions run in the forked child and are expected not to return; the exit code 100
    // after the call would expose one that did.
    const struct {
        const char* name;
        void (*end)();
        int exitStatus;
    } cases[] = {
        {"exit 0", [] { _exit(0); }, 0},
        {"exit 3", [] { _exit(3); }, 3},
        {"exit 255", [] { _exit(255); }, 255},
        {"killed", [] { raise(SIGKILL); }, -1},
        {"terminated", [] { raise(SIGTERM); }, -1},
    };
    for (const auto& c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            c.end();
            _exit(100);
        }
        int status = -1;
        EXPECT_EQ(KLIBCProcWait(pid, &status), 1) << c.name;
        EXPECT_EQ(KLIBCProcExitStatus(status), c.exitStatus) << c.name;
        // Reaped already: nothing is left to wait for.
        EXPECT_EQ(KLIBCProcWait(pid, &status), 0) << c.name;
    }
    // std::system gives the raw wait status, here 7 << 8 = 1792, which reads as 7. Its failure
    // value -1 is no status and stays -1.
    EXPECT_EQ(KLIBCProcExitStatus(std::system("exit 7")), 7);
    EXPECT_EQ(KLIBCProcExitStatus(-1), -1);
}

TEST(ProcShell, ReturnsTheLinesRawStatus) {
    TempDir dir;
    // The name holds a space and a quote. In the shell line the quoted text is closed, an escaped
    // quote is added and the quotes are opened again, so a correct file shows that the line
    // reached the shell unchanged.
    const std::string out = dir.File("it's here");
    const struct {
        std::string line;
        int exitStatus;  // -1: ended by a signal
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"echo made > '" + dir.File("it'\\''s here") + "'", 0},
        {"/nonexistent/program", 127},
        {"kill -KILL $$", -1},
    };
    for (const auto& c : cases) {
        // A raw status differs from -1 even when the shell was killed; -1 is kept for a line that
        // could not be run. "exit 3" gives 768, which reads as 3.
        const int status = KLIBCProcShell(c.line.c_str());
        EXPECT_NE(status, -1) << c.line;
        EXPECT_EQ(KLIBCProcExitStatus(status), c.exitStatus) << c.line;
    }
    EXPECT_EQ(ReadFile(out), "made\n");
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCProcShell(nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    EXPECT_TRUE(NoChildLeft());
}

// Unlike system(), the runner neither ignores SIGINT in the caller nor lets
// the shell outlive a caller that is killed.
TEST(ProcShell, LeavesTheCallersSignalsAloneAndDiesWithIt) {
    // Static, so that the handler, a lambda without captures, can reach it.
    static volatile sig_atomic_t interrupted = 0;
    struct sigaction onInterrupt {};
    onInterrupt.sa_handler = [](int) { interrupted = 1; };
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGINT, &onInterrupt, &saved), 0);
    // $PPID is the process waiting for the shell. The handler is installed without SA_RESTART, so
    // the wait can be interrupted, and a status of 0 shows that the helper still collected the
    // shell's end.
    EXPECT_EQ(KLIBCProcExitStatus(KLIBCProcShell("kill -INT $PPID")), 0);
    sigaction(SIGINT, &saved, nullptr);
    EXPECT_EQ(interrupted, 1);

    TempDir dir;
    const std::string shellPid = dir.File("shell.pid");
    // A separate caller is needed because it is about to be killed in the middle of its wait.
    const pid_t caller = fork();
    if (caller == 0) {
        const std::string line = "echo $$ > " + shellPid + "; while :; do sleep 1; done";
        _exit(KLIBCProcShell(line.c_str()) == -1 ? 1 : 0);
    }
    pid_t shell = 0;
    // Waits at most 500 * 10 ms, about 5 seconds. A missing or still empty file converts to 0 and
    // the loop goes on.
    for (int i = 0; i < 500 && shell <= 0; ++i) {
        usleep(10000);
        shell = std::atoi(ReadFile(shellPid).c_str());
    }
    ASSERT_GT(shell, 0);
    // SIGKILL leaves the caller no chance to clean up, so the shell has to end without its help.
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    // The shell is not a child of this process and cannot be waited for, so its state is polled
    // through /proc.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = EndedOrZombie(shell);
        usleep(10000);
    }
    EXPECT_TRUE(gone) << "the shell outlived its caller";
    // The script loops for ever; on failure it is ended here so that it does not outlive the test.
    if (!gone) {
        kill(shell, SIGKILL);
    }
}

TEST(ProcPopen, RejectsBadModes) {
    // A mode needs exactly one direction: "rw" and "wr" name two, "" and "e" none, and the others
    // contain an unknown letter.
    for (const char* mode : {"rw", "wr", "x", "", "e", "rx", "rEBz"}) {
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KLIBCProcPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM) << mode;
    }
    EXPECT_EQ(KLIBCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(KLIBCProcPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(KLIBCProcVPopen("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    EXPECT_TRUE(NoChildLeft());
}

// The stream not captured goes to /dev/null. With "rB" both share one pipe, so the text arrives in
// the order it was written. The scripts ask for /proc/$$ because it names the shell even inside a
// command substitution, whose own output is a different pipe.
TEST(ProcPopen, ReadModesCaptureTheChosenStreams) {
    const char* both = "echo out; echo err >&2";
    const struct {
        const char* mode;
        const char* script;
        const char* output;
    } cases[] = {
        {"r", both, "out\n"},
        {"re", both, "out\n"},
        {"rE", both, "err\n"},
        {"rB", both, "out\nerr\n"},
        {"r", "readlink /proc/$$/fd/0 /proc/$$/fd/2", "/dev/null\n/dev/null\n"},
        {"rE", "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$s\" >&2",
         "/dev/null\n/dev/null\n"},
    };
    for (const auto& c : cases) {
        FILE* stream = KLIBCProcPopen("/bin/sh", c.mode, "-c", c.script, nullptr);
        ASSERT_NE(stream, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(stream), c.output) << c.mode << " " << c.script;
        EXPECT_EQ(KLIBCProcPclose(stream), 0) << c.mode;
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcPopen, WriteModeFeedsTheChildsInput) {
    TempDir dir;
    const std::string out = dir.File("out");
    // The argument after the script becomes $0, the output path. The link is read first, cat then
    // copies until its input ends, and the link's target is appended last.
    FILE* stream = KLIBCProcPopen(
        "/bin/sh", "w", "-c", "s=$(readlink /proc/$$/fd/1); cat > \"$0\"; echo \"$s\" >> \"$0\"",
        out.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(std::fputs("hello\n", stream), 0);
    // Closing flushes the buffered line, gives cat the end of its input and waits for the shell,
    // so the file is complete when it is read next.
    EXPECT_EQ(KLIBCProcPclose(stream), 0);
    EXPECT_EQ(ReadFile(out), "hello\n/dev/null\n");
}

TEST(ProcPopen, CallersEndIsInheritableUnlessAskedOtherwise) {
    for (const auto& [mode, closeOnExec] : {std::pair{"r", false}, std::pair{"re", true},
                                            std::pair{"w", false}, std::pair{"we", true}}) {
        FILE* stream = KLIBCProcPopen("/bin/true", mode, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ((fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC) != 0, closeOnExec) << mode;
        KLIBCProcPclose(stream);
    }
}

TEST(ProcPopen, ChildGetsNoDescriptorOfAnotherPipe) {
    // ls prints one name per line into a pipe, so the newlines count its open descriptors: the
    // three standard ones and what it opens to read the directory.
    const auto childDescriptors = [] {
        FILE* listing = KLIBCProcPopen("/bin/ls", "r", "/proc/self/fd", nullptr);
        const std::string names = ReadAll(listing);
        KLIBCProcPclose(listing);
        return std::count(names.begin(), names.end(), '\n');
    };
    const auto alone = childDescriptors();
    ASSERT_GE(alone, 3);

    // Both streams are opened without "e", so their descriptors would pass to later children
    // unless the helper closes them there.
    FILE* writer = KLIBCProcPopen("/bin/cat", "w", nullptr);  // waits for input
    FILE* reader = KLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(childDescriptors(), alone);
    // If another process still held the write end, cat would not see the end of its input and this
    // close would wait for ever.
    EXPECT_EQ(KLIBCProcPclose(writer), 0);  // cat sees the end of its input
    EXPECT_EQ(KLIBCProcPclose(reader), 0);
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcPclose, ReturnsTheRawStatusAndLeavesNoZombie) {
    // Exit codes sit in the second byte: exit 1 reads as 256 and exit 4 as 1024. A program that
    // cannot be executed gives 127 here, while KLIBCProcExecl reports 255. The script that closes
    // its output ends the reading early, so its code 4 shows that closing waits for the exit and
    // not just for the end of the pipe.
    const struct {
        const char* path;
        const char* script;
        std::function<bool(int)> expected;
    } cases[] = {
        {"/bin/sh", "exit 1", [](int s) { return s == 256; }},
        {"/bin/sh", "kill -KILL $$",
         [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }},
        {"/bin/sh", "exec >&-; exit 4",
         [](int s) { return s == 4 << 8; }},  // closed its output early
        {"/nonexistent/program", nullptr, [](int s) { return s == 127 << 8; }},
    };
    for (const auto& c : cases) {
        FILE* stream = KLIBCProcPopen(c.path, "r", "-c", c.script, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadAll(stream), "");
        const int status = KLIBCProcPclose(stream);
        EXPECT_TRUE(c.expected(status)) << (c.script ? c.script : c.path) << " gave " << status;
    }
    // The caller stops reading a program that writes on: it ends, and is reaped.
    FILE* endless = KLIBCProcPopen("/usr/bin/yes", "r", nullptr);
    ASSERT_NE(endless, nullptr);
    char line[16];
    // yes writes without end and soon blocks on the full pipe. The helper has to close the reading
    // end before it waits; then the next write fails and the program ends with a status other than
    // 0.
    EXPECT_STREQ(KLIBCProcFgets(line, sizeof line, endless), "y\n");
    EXPECT_NE(KLIBCProcPclose(endless), 0);
    EXPECT_TRUE(NoChildLeft());
}

TEST(ProcPclose, RefusesStreamsItDidNotOpen) {
    EXPECT_EQ(KLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    // The refused stream still belongs to the caller, so the helper must leave it open; it is
    // closed here by hand.
    FILE* plain = std::fopen("/dev/null", "r");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(KLIBCProcPclose(plain), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_NOT_POPEN_STREAM);
    EXPECT_NE(fcntl(fileno(plain), F_GETFD), -1);  // still open
    std::fclose(plain);
}

TEST(ProcIo, BadArgumentsAreRefused) {
    char buf[8];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The stream takes over the reading end, which fclose closes; the writing end is closed
    // separately below.
    FILE* stream = fdopen(fds[0], "r");
    const struct {
        std::function<bool()> call;
    } cases[] = {
        {[&] { return KLIBCProcFgets(nullptr, 8, stream) == nullptr; }},
        {[&] { return KLIBCProcFgets(buf, 0, stream) == nullptr; }},
        {[&] { return KLIBCProcFgets(buf, -1, stream) == nullptr; }},
        {[&] { return KLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
        {[&] { return KLIBCProcWrite(-1, "x", 1) == -1; }},
        {[&] { return KLIBCProcWrite(fds[1], nullptr, 1) == -1; }},
        {[&] { return KLIBCProcWrite(fds[1], "x", 0) == -1; }},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_TRUE(cases[i].call()) << i;
        EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM) << i;
    }
    // A marker value that these calls would not produce themselves, so finding it afterwards shows
    // that the helpers put errno back, after success and after failure.
    errno = EEXIST;
    EXPECT_EQ(KLIBCProcWrite(fds[1], "ab\n", 3), 3);
    EXPECT_STREQ(KLIBCProcFgets(buf, sizeof buf, stream), "ab\n");
    EXPECT_EQ(errno, EEXIST);
    close(fds[1]);
    EXPECT_EQ(KLIBCProcWrite(fds[1], "x", 1), -1);  // closed descriptor
    EXPECT_EQ(errno, EEXIST);                       // the caller's errno is kept
    std::fclose(stream);
}

TEST(ProcPidFile, NamesTheProcessToSignal) {
    TempDir dir;
    const std::string pidFile = dir.File("pid");
    // A file without a usable pid reads as 0, a missing file as -1. Signalling must refuse the 0,
    // because kill with pid 0 would hit the caller's whole process group.
    const struct {
        const char* content;
        int pid;
    } unusable[] = {{"0\n", 0}, {"text\n", 0}, {"", 0}};
    for (const auto& c : unusable) {
        WriteFile(pidFile, c.content);
        EXPECT_EQ(KLIBCProcPidFileRead(pidFile.c_str()), c.pid) << c.content;
        EXPECT_EQ(KLIBCProcSignalByPidFile(pidFile.c_str(), SIGTERM), -1) << c.content;
        EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED) << c.content;
        EXPECT_EQ(KLIBCProcAliveByPidFile(pidFile.c_str()), 0) << c.content;
    }
    const std::string missing = dir.File("missing");
    EXPECT_EQ(KLIBCProcPidFileRead(missing.c_str()), -1);
    EXPECT_EQ(KLIBCProcSignalByPidFile(missing.c_str(), 0), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(KLIBCProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    // The file is still empty from the last case, so the bad-parameter error shows that the signal
    // number is checked before the file's content.
    EXPECT_EQ(KLIBCProcSignalByPidFile(pidFile.c_str(), -1), -1);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);

    // The child only sleeps, so the SIGTERM sent through the pid file is what ends it, as the wait
    // status confirms.
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    WriteFile(pidFile, std::to_string(child) + "\n");
    EXPECT_EQ(KLIBCProcPidFileRead(pidFile.c_str()), child);
    EXPECT_EQ(KLIBCProcAliveByPidFile(pidFile.c_str()), 1);
    EXPECT_EQ(KLIBCProcSignalByPidFile(pidFile.c_str(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Identity checks run in children: a switched process cannot come back.
TEST(ProcCredentials, SwitchToTheExecutablesOwner) {
    if (getuid() != 0 || getpwuid(kNobody) == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    TempDir dir;
    const std::string program = dir.File("program");
    WriteFile(program, "#!/bin/sh\nid -u\n[ \"$(id -u)\" = 65534 ]\n", 0755);
    // The file outlives each case's child, so an owner set in one case would carry over; the cases
    // that depend on the owner set it first.
    const auto owned = [&](uid_t uid, gid_t gid) { return chown(program.c_str(), uid, gid) == 0; };
    // Compares real and effective ids; the saved ones are fetched because the calls return all
    // three.
    const auto ids = [](uid_t ruid, uid_t euid, gid_t rgid, gid_t egid) {
        uid_t r, e, s;
        gid_t gr, ge, gs;
        getresuid(&r, &e, &s);
        getresgid(&gr, &ge, &gs);
        return r == ruid && e == euid && gr == rgid && ge == egid;
    };
    const char* path = program.c_str();
    // A file group of 65534 leads to a full switch. Group 1 changes the effective ids only, and
    // the effective group is then still 65534, not the file's 1. From that half-switched state a
    // further reset must first regain root. Failures return 0, and where the ids are compared they
    // must still be 0.
    const struct {
        const char* name;
        std::function<bool()> check;
    } cases[] = {
        {"owner's full identity",
         [&] {
             return owned(kNobody, kNobody) && KLIBCCredResetByExecutable(path, 1) == 1 &&
                    ids(kNobody, kNobody, kNobody, kNobody);
         }},
        {"group 1 changes the effective ids only",
         [&] {
             return owned(kNobody, 1) && KLIBCCredResetByExecutable(path, 1) == 1 &&
                    ids(0, kNobody, 0, kNobody);
         }},
        {"back to root first, then the full identity",
         [&] {
             return owned(kNobody, 1) && KLIBCCredResetByExecutable(path, 1) == 1 &&
                    ResetCredentialsByName("nobody", 0) == 1 &&
                    ids(kNobody, kNobody, kNobody, kNobody);
         }},
        {"by executable after an effective switch",
         [&] {
             return owned(kNobody, 1) && KLIBCCredResetByExecutable(path, 1) == 1 &&
                    ResetCredentialsByExecutable(path, 0) == 1 && ids(0, kNobody, 0, kNobody);
         }},
        {"owner without a passwd entry",
         [&] {
             return owned(54321, 54321) && KLIBCCredResetByExecutable(path, 1) == 0 &&
                    ids(0, 0, 0, 0);
         }},
        {"missing file", [&] { return KLIBCCredResetByExecutable("/nonexistent/x", 1) == 0; }},
        {"null path", [] { return KLIBCCredResetByExecutable(nullptr, 1) == 0; }},
        {"unknown user",
         [&] { return ResetCredentialsByName("no-such-user-kavo", 0) == 0 && ids(0, 0, 0, 0); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunInChild(c.check), 0) << c.name;
    }
}

TEST(ProcCredentials, RunnersCanStartAProgramAsItsOwner) {
    if (getuid() != 0 || getpwuid(kNobody) == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    TempDir dir;
    const std::string program = dir.File("program");
    // The script prints its user id and exits with 0 only when that id is 65534, so both its
    // output and its status tell who ran it.
    WriteFile(program, "#!/bin/sh\nid -u\n[ \"$(id -u)\" = 65534 ]\n", 0755);
    ASSERT_EQ(chown(program.c_str(), kNobody, kNobody), 0);

    // With "p" in the mode the program runs as the file's owner; without it, it keeps the caller's
    // root identity and prints 0.
    for (const auto& [mode, uid] : {std::pair{"rp", "65534\n"}, std::pair{"r", "0\n"}}) {
        FILE* stream = KLIBCProcPopen(program.c_str(), mode, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadAll(stream), uid) << mode;
        KLIBCProcPclose(stream);
    }
    EXPECT_EQ(
        KLIBCProcExecl(program.c_str(), KLIBC_FORK_FLAGS_COPY | KLIBC_FORK_EXEC_AS_OWNER, nullptr),
        0);
    // Without the owner flag the script runs as root, its comparison fails and the status is 1.
    EXPECT_EQ(KLIBCProcExecl(program.c_str(), KLIBC_FORK_FLAGS_COPY, nullptr), 1);
    EXPECT_TRUE(NoChildLeft());
}

}  // namespace
