#include "appliance.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "fault_tracer.h"
#include "host.h"
#include "progress_capture.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kControlDir = "/var/lib/kavosim";

const std::map<std::string, std::string>& DefaultFiles() {
    static const std::map<std::string, std::string> files = {
        {"/etc.defaults/VERSION",
         "majorversion=\"6\"\nminorversion=\"2\"\nproductversion=\"6.2\"\n"
         "buildphase=\"GM\"\nbuildnumber=\"7321\"\nbuilddate=\"2026/10/01\"\n"},
        {"/etc.defaults/kavoinfo.conf",
         "unique=\"kavo_x86_ts451\"\nos_name=\"OVX\"\nsupport_emmc_boot=\"no\"\n"},
        {"/etc/kavoinfo.conf", "unique=\"kavo_x86_ts451\"\n"},
    };
    return files;
}

const std::map<std::string, std::string>& DefaultKernelFiles() {
    static const std::map<std::string, std::string> files = {
        {"kavo_serial", "2150ABC123456\n"}, {"kavo_custom_serial", "\n"},
        {"kavo_hw_version", "TS451-j1\n"},  {"kavo_install_flag", "0"},
        {"kavo_internal_netif_num", "1\n"}, {"kavo_mac_addresses", "001132aabbcc\n"},
        {"hardlockup_panic", "1\n"},
    };
    return files;
}

std::string StandInId(const std::string& insidePath) {
    std::string id = insidePath;
    std::replace(id.begin(), id.end(), '/', '_');
    return id;
}

// The part of a stand-in that runs when the test chose no answer.
std::string DefaultStandInBody(const std::string& insidePath) {
    if (fs::path(insidePath).filename() == "cksum") {
        // The appliance's tool takes "-o 3" for the POSIX checksum, which is
        // what the host's cksum computes by default.
        return "if [ \"$1\" = -o ] && [ \"$2\" = 3 ]; then shift 2; exec " +
               std::string(kControlDir) +
               "/bin/gnu-cksum \"$@\"; fi\n"
               "echo \"cksum: unsupported options\" >&2\nexit 1\n";
    }
    if (fs::path(insidePath).filename() == "sfdisk") {
        // A healthy single-disk appliance: the system partition, and the data
        // partition that follows the swap area.
        return "case \"$3\" in\n"
               "  -N1|-N5) echo '/dev/sata1p1 2048 4982527 4980480 83 Linux' ;;\n"
               "  -N3|-N7) echo '/dev/sata1p3 4980736 9175039 4194304 83 Linux' ;;\n"
               "esac\nexit 0\n";
    }
    return "exit 0\n";
}

std::string StandInScript(const std::string& insidePath, const std::string& body) {
    const std::string id = StandInId(insidePath);
    const std::string control = kControlDir;
    return "#!/bin/sh\n"
           "# Stand-in for " +
           insidePath +
           ": records its call, then answers as the test chose.\n"
           "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> " +
           control + "/calls/" + id + "\n" + "ans=" + control + "/answers/" + id + "\n" +
           "if [ -f \"$ans.status\" ]; then\n"
           "  [ -f \"$ans.out\" ] && cat \"$ans.out\"\n"
           "  exit \"$(cat \"$ans.status\")\"\n"
           "fi\n" +
           body;
}

bool MountOrSay(const char* source, const std::string& target, const char* type,
                unsigned long flags, const std::string& data, std::string* why) {
    if (mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0) {
        return true;
    }
    *why = "mount " + std::string(type ? type : "bind") + " on " + target + ": " + strerror(errno);
    return false;
}

// execve's vectors; it takes char* but never writes through them.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> ptrs;
    for (const std::string& text : texts) {
        ptrs.push_back(const_cast<char*>(text.c_str()));
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

// Syslog datagrams look like "<27>Dec 12 23:10:01 updater: text".
SyslogLine ParseSyslogDatagram(std::string_view datagram) {
    SyslogLine line;
    if (datagram.size() > 2 && datagram[0] == '<') {
        const size_t close = datagram.find('>');
        if (close != std::string_view::npos) {
            line.priority = std::atoi(std::string(datagram.substr(1, close - 1)).c_str());
            datagram.remove_prefix(close + 1);
        }
    }
    constexpr size_t kTimestampLength = 16;  // "Dec 12 23:10:01 "
    if (datagram.size() > kTimestampLength) {
        datagram.remove_prefix(kTimestampLength);
    }
    const size_t tagEnd = datagram.find(": ");
    if (tagEnd != std::string_view::npos) {
        datagram.remove_prefix(tagEnd + 2);
    }
    while (!datagram.empty() && datagram.back() == '\n') {
        datagram.remove_suffix(1);
    }
    line.text = std::string(datagram);
    return line;
}

// ---- one run inside the appliance --------------------------------------------

// The appliance's /dev/log: a datagram socket that keeps what the program
// sends to syslog; the socket file goes with it.
class SyslogListener {
  public:
    SyslogListener() = default;
    SyslogListener(const SyslogListener&) = delete;
    SyslogListener& operator=(const SyslogListener&) = delete;
    ~SyslogListener() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }

    bool Bind(const std::string& path, std::string* why) {
        unlink(path.c_str());
        socket_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (!socket_ ||
            bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            *why = "cannot bind " + path + ": " + strerror(errno);
            return false;
        }
        path_ = path;
        chmod(path.c_str(), 0666);
        const int bufferSize = 4 << 20;
        setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        return true;
    }
    int fd() const { return socket_.get(); }
    void Collect(std::vector<SyslogLine>* lines) {
        char buffer[8192];
        ssize_t n;
        while ((n = recv(socket_.get(), buffer, sizeof buffer, 0)) > 0) {
            lines->push_back(ParseSyslogDatagram({buffer, size_t(n)}));
        }
    }

  private:
    host::UniqueFd socket_;
    std::string path_;
};

// The program's stdout and stderr, both into one pipe.
// A pipe from the appliance to the host.
class HostPipe {
  public:
    bool Open(int flags, std::string* why) {
        int fds[2];
        if (pipe2(fds, flags) != 0) {
            *why = "pipe: " + std::string(strerror(errno));
            return false;
        }
        read_.reset(fds[0]);
        write_.reset(fds[1]);
        return true;
    }
    int readFd() const { return read_.get(); }
    int writeFd() const { return write_.get(); }
    // Once the appliance has its copy: the pipe ends when the appliance's side closes.
    void CloseWriteEnd() { write_.reset(); }

  protected:
    host::UniqueFd read_;
    host::UniqueFd write_;
};

class OutputPipe : public HostPipe {
  public:
    bool Open(std::string* why) { return HostPipe::Open(O_CLOEXEC | O_NONBLOCK, why); }
    void Collect(std::string* output) {
        char buffer[8192];
        ssize_t n;
        while ((n = read(read_.get(), buffer, sizeof buffer)) > 0) {
            output->append(buffer, size_t(n));
        }
    }
};

// Everything pid 1 needs, built before it is cloned: the child only makes
// system calls on it.
struct InitSetup {
    std::string root;
    std::string cwd;
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::function<int()> function;
    std::string procPath;      // host path of the appliance's /proc
    std::string kernelPath;    // host path of its /proc/sys/kernel
    std::string kernelSource;  // the files bound there
    int outputFd = -1;
    int statusFd = -1;               // init's reports to the host (InitReport)
    std::vector<int> parentOnlyFds;  // the collectors' descriptors, closed in the child
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// A sanitized build runs a sanitized program. LeakSanitizer stops the world
// with ptrace when the program exits, which fails (and ends the program) while
// strace follows it: a followed program checks everything but leaks.
void LeaveLeaksUnchecked(std::vector<std::string>* env) {
    const auto asan = std::find_if(env->begin(), env->end(), [](const std::string& entry) {
        return entry.rfind("ASAN_OPTIONS=", 0) == 0;
    });
    if (asan == env->end()) {
        env->push_back("ASAN_OPTIONS=detect_leaks=0");
    } else {
        *asan += ":detect_leaks=0";
    }
}

InitSetup MakeInitSetup(const RunOptions& options, const std::string& root,
                        const std::string& kernelSource) {
    InitSetup setup;
    setup.root = root;
    setup.cwd = options.cwd;
    setup.program = !options.program.empty() ? options.program
                    : options.argv.empty()   ? std::string()
                                             : options.argv[0];
    setup.argv = options.argv;
    setup.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) {
            setup.env.push_back(std::string(name) + "=" + value);
        }
    }
    if (kAddressSanitizer && (options.traceCalls || !options.failCalls.empty())) {
        LeaveLeaksUnchecked(&setup.env);
    }
    setup.function = options.function;
    setup.procPath = root + "/proc";
    setup.kernelPath = root + "/proc/sys/kernel";
    setup.kernelSource = kernelSource;
    return setup;
}

// Pid 1 mounts the appliance's /proc and kernel files; they go when the run does.
class ProcMounts {
  public:
    ProcMounts(std::string proc, std::string kernel)
        : proc_(std::move(proc)), kernel_(std::move(kernel)) {}
    ProcMounts(const ProcMounts&) = delete;
    ProcMounts& operator=(const ProcMounts&) = delete;
    ~ProcMounts() {
        umount2(kernel_.c_str(), MNT_DETACH);
        umount2(proc_.c_str(), MNT_DETACH);
    }

  private:
    std::string proc_;
    std::string kernel_;
};

// ---- the appliance's init --------------------------------------------------
//
// Pid 1 runs the program as its only child, so that the program can be
// signalled like any process (pid 1 ignores what it does not handle) and so
// that its orphans come back to pid 1, which tells the host about them. Its
// reports to the host, one line each: "started", then "status <wait status>"
// and "survivor <name>" lines once the program has ended.

constexpr unsigned kPfExiting = 0x4;          // task flag: in the middle of exiting
constexpr unsigned long kSigKillBit = 0x100;  // SIGKILL in a pending-signal mask

void Report(int fd, const char* text) {
    const size_t length = std::strlen(text);
    (void)!write(fd, text, length);
}

void WriteProgramPid(pid_t program) {
    char text[32];
    std::snprintf(text, sizeof text, "%d\n", static_cast<int>(program));
    const int fd = open(kProgramPidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, text, std::strlen(text));
        close(fd);
    }
}

[[noreturn]] void RunProgram(const InitSetup& setup, char** argv, char** envp) {
    if (setup.function) {
        closelog();  // reconnect to the appliance's /dev/log
        const int status = setup.function();
        std::fflush(nullptr);
        _exit(status & 0xff);
    }
    execve(setup.program.c_str(), argv, envp);
    _exit(127);
}

// The program as init's child, with init's signal mask before it blocked
// SIGCHLD. It names itself in the pid file before it runs, so that whatever
// it starts finds the file written; init goes on once it has (the child's
// end of the gate closes), so that the file is there when "started" is said.
pid_t StartProgram(const InitSetup& setup, char** argv, char** envp, const sigset_t& mask) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t program = fork();
    if (program == 0) {
        close(gate[0]);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        close(setup.statusFd);
        WriteProgramPid(getpid());
        close(gate[1]);
        RunProgram(setup, argv, envp);
    }
    close(gate[1]);
    char byte;
    while (program > 0 && read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    return program;
}

// The program's wait status; orphans that end meanwhile are reaped.
int AwaitProgram(pid_t program, const sigset_t& childSignal) {
    for (;;) {
        siginfo_t info{};
        sigwaitinfo(&childSignal, &info);
        int status = 0;
        for (pid_t ended; (ended = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (ended == program) {
                return status;
            }
        }
    }
}

// A process still at work: not a zombie, not exiting and no SIGKILL waiting
// for it (a parent-death signal is sent before the parent's end is reported).
bool StillAtWork(const std::string& pidDir) {
    std::string stat;
    if (!host::ReadFile(pidDir + "/stat", &stat) || stat.rfind(')') == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state, skip;
    unsigned flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    if (state == "Z" || state == "X" || (flags & kPfExiting) != 0) {
        return false;
    }
    std::string status;
    host::ReadFile(pidDir + "/status", &status);
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if ((std::stoul(line.substr(7), nullptr, 16) & kSigKillBit) != 0) {
                return false;
            }
        }
    }
    return true;
}

void ReportSurvivors(int fd) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name == "1" || name.find_first_not_of("0123456789") != std::string::npos ||
            !StillAtWork(entry.path().string())) {
            continue;
        }
        std::string comm;
        host::ReadFile(entry.path().string() + "/comm", &comm);
        Report(fd, ("survivor " + comm).c_str());  // comm ends with its newline
    }
}

// Pid 1 of the appliance, after the clone: it dies with its parent, so a
// killed test never leaves the appliance running (the whole PID namespace,
// its mounts and its loop devices go with pid 1).
[[noreturn]] void BecomeInit(const InitSetup& setup, int parentFd, char** argv, char** envp) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above; then no signal comes.
    // (getppid() tells nothing here: pid 1 has no parent in its namespace.)
    pollfd parent{parentFd, POLLIN, 0};
    if (poll(&parent, 1, 0) != 0) {
        _exit(125);
    }
    close(parentFd);
    for (const int fd : setup.parentOnlyFds) {
        close(fd);
    }
    if (mount("proc", setup.procPath.c_str(), "proc", 0, nullptr) != 0 ||
        mount(setup.kernelSource.c_str(), setup.kernelPath.c_str(), nullptr, MS_BIND, nullptr) !=
            0 ||
        chroot(setup.root.c_str()) != 0 || chdir(setup.cwd.c_str()) != 0) {
        _exit(126);
    }
    const int output = fcntl(setup.outputFd, F_DUPFD, 3);
    fcntl(output, F_SETFL, 0);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    close(output);
    sigset_t childSignal;
    sigset_t previous;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, &previous);
    const pid_t program = StartProgram(setup, argv, envp, previous);
    Report(setup.statusFd, "started\n");
    const int status = program > 0 ? AwaitProgram(program, childSignal) : 127 << 8;
    unlink(kProgramPidFile);
    Report(setup.statusFd, ("status " + std::to_string(status) + "\n").c_str());
    ReportSurvivors(setup.statusFd);
    kill(-1, SIGKILL);
    _exit(0);
}

// The appliance's pid 1 as its parent sees it: killed and reaped when
// dropped while it still runs.
class InitProcess {
  public:
    InitProcess() = default;
    InitProcess(const InitProcess&) = delete;
    InitProcess& operator=(const InitProcess&) = delete;
    ~InitProcess() {
        if (pid_ > 0) {
            Kill();
            Wait();
        }
    }

    bool Start(const InitSetup& setup, std::string* why) {
        std::vector<char*> argv = Pointers(setup.argv);
        std::vector<char*> envp = Pointers(setup.env);
        const host::UniqueFd self(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
        if (!self) {
            *why = "pidfd_open: " + std::string(strerror(errno));
            return false;
        }
        clone_args args{};
        args.flags = CLONE_NEWPID | CLONE_PIDFD;
        args.exit_signal = SIGCHLD;
        int pidFd = -1;
        args.pidfd = reinterpret_cast<uintptr_t>(&pidFd);
        const long pid = syscall(SYS_clone3, &args, sizeof args);
        if (pid == 0) {
            BecomeInit(setup, self.get(), argv.data(), envp.data());
        }
        if (pid < 0) {
            *why = "clone3: " + std::string(strerror(errno));
            return false;
        }
        pid_ = static_cast<pid_t>(pid);
        pidFd_.reset(pidFd);
        return true;
    }
    // Once init has said "started": a descriptor of the program, its only
    // child then. An invalid one when init could not start it.
    host::UniqueFd OpenProgram() const {
        std::string children;
        const std::string path =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        host::ReadFile(path, &children);
        const pid_t program = static_cast<pid_t>(std::atoi(children.c_str()));
        return host::UniqueFd(program > 0 ? static_cast<int>(syscall(SYS_pidfd_open, program, 0))
                                          : -1);
    }
    // Readable once pid 1 has ended.
    int pidFd() const { return pidFd_.get(); }
    void Kill() { syscall(SYS_pidfd_send_signal, pidFd_.get(), SIGKILL, nullptr, 0); }
    // Reaps pid 1; its wait status.
    int Wait() {
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        pidFd_.reset();
        return status;
    }

  private:
    pid_t pid_ = -1;
    host::UniqueFd pidFd_;
};

// Init's reports, read by the host: "started" before the program can do
// anything, the rest once the program has ended.
class InitReport : public HostPipe {
  public:
    bool Open(std::string* why) { return HostPipe::Open(O_CLOEXEC, why); }
    // False when init ended before it started the program.
    bool AwaitStarted() { return ReadLine() == "started"; }
    // The program's wait status (-1 when init did not say) and the survivors.
    int ReadEnding(std::vector<std::string>* survivors) {
        int status = -1;
        for (std::string line; !(line = ReadLine()).empty();) {
            if (line.rfind("status ", 0) == 0) {
                status = std::atoi(line.c_str() + 7);
            } else if (line.rfind("survivor ", 0) == 0) {
                survivors->push_back(line.substr(9));
            }
        }
        return status;
    }

  private:
    std::string ReadLine() {
        std::string line;
        char c = 0;
        ssize_t n;
        while ((n = read(read_.get(), &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n == 1 && c == '\n') {
                break;
            }
            if (n == 1) {
                line += c;
            }
        }
        return line;
    }
};

// Sends the chosen signal to the program at the point RunOptions asks for.
class ProgramKiller {
  public:
    ProgramKiller(const RunOptions& options, host::UniqueFd program)
        : options_(options), program_(std::move(program)) {}

    void OnRecord(const ProgressRecord& record) {
        if (!armed_ && options_.killWhen && options_.killWhen(record)) {
            armed_ = true;
            due_ = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(options_.killDelayMilliseconds);
        }
    }
    void BeforeOpen() {
        if (options_.killDelayMilliseconds == 0) {
            SendWhenArmed();
        }
    }
    void OnTick() {
        if (options_.killDelayMilliseconds > 0 && std::chrono::steady_clock::now() >= due_) {
            SendWhenArmed();
        }
    }

  private:
    void SendWhenArmed() {
        if (armed_ && !sent_ && program_) {
            syscall(SYS_pidfd_send_signal, program_.get(), options_.killSignal, nullptr, 0);
            sent_ = true;
        }
    }

    const RunOptions& options_;
    host::UniqueFd program_;
    bool armed_ = false;
    bool sent_ = false;
    std::chrono::steady_clock::time_point due_;
};

// What the run shows while it goes: progress records, syslog, output; and
// the executions strace waits for.
struct RunCollectors {
    ProgressCapture* progress;  // null when not captured
    SyslogListener* syslog;
    OutputPipe* output;
    const RunOptions* options;
    RunResult* result;
    ProgramKiller* killer;
    FaultTracer* tracer = nullptr;  // when calls are traced or failed

    void Drain() {
        if (tracer != nullptr) {
            tracer->HandleExecutions();
        }
        if (progress != nullptr) {
            const ProgressCapture::Hooks hooks{
                [this](const ProgressRecord& record) { killer->OnRecord(record); },
                [this] { killer->BeforeOpen(); }};
            for (const ProgressRecord& record : progress->Collect(hooks)) {
                result->progress.push_back(record);
                if (options->onProgress) {
                    options->onProgress(record);
                }
            }
        }
        output->Collect(&result->output);
        syslog->Collect(&result->syslog);
    }
};

// Collects until pid 1 has ended; a run that outlasts its time is killed.
// True when it was.
bool FollowUntilExit(InitProcess& init, RunCollectors& collectors, int timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool killed = false;
    for (;;) {
        pollfd fds[] = {{collectors.progress ? collectors.progress->fd() : -1, POLLIN, 0},
                        {collectors.syslog->fd(), POLLIN, 0},
                        {collectors.output->readFd(), POLLIN, 0},
                        {init.pidFd(), POLLIN, 0},
                        {collectors.tracer ? collectors.tracer->fd() : -1, POLLIN, 0}};
        poll(fds, std::size(fds), 100);
        collectors.Drain();
        collectors.killer->OnTick();
        if (fds[3].revents != 0) {
            return killed;
        }
        if (!killed && Clock::now() > deadline) {
            std::fprintf(stderr, "kavosim: the run took more than %d s: killed\n", timeoutSeconds);
            init.Kill();
            killed = true;
        }
    }
}

// strace for the calls the run traces or fails, when it asks for any. False
// (with the reason in the result) when they cannot be followed.
bool StartTracer(const RunOptions& options, const InitSetup& setup, const std::string& traceDir,
                 std::unique_ptr<FaultTracer>* tracer, RunResult* result) {
    if (!options.traceCalls && options.failCalls.empty()) {
        return true;
    }
    std::string why;
    *tracer = FaultTracer::Start(
        {setup.root, traceDir, setup.program, options.traceCalls, options.failCalls}, &why);
    if (!*tracer) {
        result->output = "kavosim: " + why + "\n";
        CallFailureOutcome unarmed;
        unarmed.why = why;
        result->callFailures.assign(options.failCalls.size(), unarmed);
    }
    return *tracer != nullptr;
}

// Every step owns what it opens: when this returns, the descriptors, the
// appliance's /proc mounts, its /dev/log, the progress capture and strace
// are gone, and pid 1 has been reaped.
void RunInside(const RunOptions& options, const std::string& root, const std::string& kernelSource,
               const std::string& traceDir, RunResult* result) {
    std::string why;
    std::unique_ptr<ProgressCapture> progress;
    if (options.captureProgress &&
        !(progress = ProgressCapture::Start(root + "/tmp/update.progress", &why))) {
        std::fprintf(stderr, "kavosim: progress records are not collected: %s\n", why.c_str());
    }
    SyslogListener syslog;
    OutputPipe output;
    InitReport report;
    if (!syslog.Bind(root + "/dev/log", &why) || !output.Open(&why) || !report.Open(&why)) {
        result->output = "kavosim: " + why + "\n";
        return;
    }
    InitSetup setup = MakeInitSetup(options, root, kernelSource);
    setup.outputFd = output.writeFd();
    setup.statusFd = report.writeFd();
    setup.parentOnlyFds = {syslog.fd(), output.readFd(), report.readFd()};
    if (progress) {
        setup.parentOnlyFds.push_back(progress->fd());
    }
    std::unique_ptr<FaultTracer> tracer;
    if (!StartTracer(options, setup, traceDir, &tracer, result)) {
        return;
    }
    if (tracer) {
        setup.parentOnlyFds.push_back(tracer->fd());
    }
    const ProcMounts procMounts(setup.procPath, setup.kernelPath);
    InitProcess init;
    if (!init.Start(setup, &why)) {
        result->output = "kavosim: " + why + "\n";
        return;
    }
    output.CloseWriteEnd();
    report.CloseWriteEnd();
    host::UniqueFd program;
    if (report.AwaitStarted()) {
        program = init.OpenProgram();
    }
    ProgramKiller killer(options, std::move(program));
    RunCollectors collectors{progress.get(), &syslog, &output,     &options,
                             result,         &killer, tracer.get()};
    result->timedOut = FollowUntilExit(init, collectors, options.timeoutSeconds);
    const int initStatus = init.Wait();
    collectors.Drain();
    if (tracer) {
        tracer->Finish(result);
    }
    int status = report.ReadEnding(&result->survivors);
    if (status < 0) {
        status = initStatus;  // init itself failed or was killed
    }
    result->signaled = WIFSIGNALED(status);
    result->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

struct Appliance::Loop {
    host::LoopDevice device;
};

namespace {

// The top directory under /tmp that holds path ("/tmp/ci/build/x" -> "ci"), if any.
std::string TopTmpEntry(const std::filesystem::path& path) {
    auto part = path.begin();
    if (path.is_absolute() && ++part != path.end() && *part == "tmp" && ++part != path.end()) {
        return part->string();
    }
    return {};
}

// A checkout under /tmp (the test programs and the updater they run) stays in
// sight once /tmp is private: its top directory is bound from the host's /tmp.
bool KeepCheckoutInSight(const std::vector<std::string>& entries, int hostTmp, std::string* why) {
    for (const std::string& entry : entries) {
        const std::string from = "/proc/self/fd/" + std::to_string(hostTmp) + "/" + entry;
        const std::string to = "/tmp/" + entry;
        if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "mkdir " + to + ": " + std::string(strerror(errno));
            return false;
        }
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            *why = "bind " + to + ": " + std::string(strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace

bool EnterPrivateNamespaces(std::string* why) {
    if (geteuid() != 0) {
        *why = "the simulated appliance needs root";
        return false;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        *why = "unshare(mount, ipc): " + std::string(strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = "make / private: " + std::string(strerror(errno));
        return false;
    }
    std::vector<std::string> checkout;
    std::error_code ignored;
    for (const std::filesystem::path& path :
         {std::filesystem::read_symlink("/proc/self/exe", ignored),
          std::filesystem::current_path(ignored)}) {
        const std::string entry = TopTmpEntry(path);
        if (!entry.empty() &&
            std::find(checkout.begin(), checkout.end(), entry) == checkout.end()) {
            checkout.push_back(entry);
        }
    }
    const host::UniqueFd hostTmp(open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!hostTmp) {
        *why = "open /tmp: " + std::string(strerror(errno));
        return false;
    }
    // The appliances' directories live in a /tmp of the namespace: when its
    // last process ends, they are gone, whatever way it ended.
    if (mount("kavosim", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        *why = "private /tmp: " + std::string(strerror(errno));
        return false;
    }
    return KeepCheckoutInSight(checkout, hostTmp.get(), why);
}

bool RunResult::HasSyslog(const std::string& fragment) const {
    return std::any_of(syslog.begin(), syslog.end(), [&](const SyslogLine& line) {
        return line.text.find(fragment) != std::string::npos;
    });
}

std::unique_ptr<Appliance> Appliance::Create(const ApplianceConfig& config, std::string* why) {
    std::unique_ptr<Appliance> appliance(new Appliance());
    if (!appliance->Build(config, why)) {
        return nullptr;
    }
    return appliance;
}

Appliance::~Appliance() {
    TearDown();
}

std::string Appliance::HostPath(const std::string& insidePath) const {
    return root_ + insidePath;
}

void Appliance::WriteFile(const std::string& insidePath, const std::string& content, mode_t mode) {
    host::WriteFile(HostPath(insidePath), content, mode);
}

std::string Appliance::ReadFile(const std::string& insidePath) const {
    std::string content;
    host::ReadFile(HostPath(insidePath), &content);
    return content;
}

bool Appliance::Exists(const std::string& insidePath) const {
    struct stat st {};
    return lstat(HostPath(insidePath).c_str(), &st) == 0;
}

void Appliance::InstallHostFile(const std::string& hostPath, const std::string& insidePath,
                                mode_t mode) {
    std::string content;
    host::ReadFile(hostPath, &content);
    WriteFile(insidePath, content, mode);
}

void Appliance::InstallStandIn(const std::string& insidePath, const StandInAnswer& answer) {
    const std::string answers = std::string(kControlDir) + "/answers/" + StandInId(insidePath);
    WriteFile(insidePath, StandInScript(insidePath, DefaultStandInBody(insidePath)), 0755);
    WriteFile(answers + ".status", std::to_string(answer.status) + "\n");
    WriteFile(answers + ".out", answer.output);
}

void Appliance::InstallStandInScript(const std::string& insidePath, const std::string& body) {
    const std::string answers = std::string(kControlDir) + "/answers/" + StandInId(insidePath);
    unlink(HostPath(answers + ".status").c_str());
    WriteFile(insidePath, StandInScript(insidePath, body), 0755);
}

std::vector<std::vector<std::string>> Appliance::StandInCalls(const std::string& insidePath) const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream log(ReadFile(std::string(kControlDir) + "/calls/" + StandInId(insidePath)));
    std::string line;
    while (std::getline(log, line)) {
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t sep; (sep = line.find('\037', start)) != std::string::npos; start = sep + 1) {
            args.push_back(line.substr(start, sep - start));
        }
        calls.push_back(std::move(args));
    }
    return calls;
}

bool Appliance::Build(const ApplianceConfig& config, std::string* why) {
    // A fresh IPC namespace per appliance: every appliance starts without a
    // boot lock semaphore, whatever earlier ones in this process left.
    if (unshare(CLONE_NEWIPC) != 0) {
        *why = "unshare(ipc): " + std::string(strerror(errno));
        return false;
    }
    char baseTemplate[] = "/tmp/kavosim.XXXXXX";
    if (mkdtemp(baseTemplate) == nullptr) {
        *why = "mkdtemp failed";
        return false;
    }
    base_ = baseTemplate;
    if (!MountOrSay("kavosim", base_, "tmpfs", 0, "mode=0755", why)) {
        rmdir(base_.c_str());
        base_.clear();
        return false;
    }
    root_ = base_ + "/root";
    for (const char* dir : {"/upper", "/work", "/root", "/kernel", "/images", "/inspect"}) {
        host::MakeDirs(base_ + dir);
    }
    const std::string layers = "lowerdir=/,upperdir=" + base_ + "/upper,workdir=" + base_ + "/work";
    if (!MountOrSay("overlay", root_, "overlay", 0, layers, why)) {
        return false;
    }
    const std::pair<const char*, const char*> ownTmpfs[] = {{"/tmp", "mode=1777"},
                                                            {"/run", "mode=0755"},
                                                            {"/var/log", "mode=0755"},
                                                            {"/dev", "mode=0755"}};
    for (const auto& [dir, options] : ownTmpfs) {
        if (!MountOwnTmpfs(dir, options, why)) {
            return false;
        }
        ownMounts_.push_back(dir);
    }
    host::MakeDirs(HostPath("/etc.defaults"));
    host::MakeDirs(HostPath("/run/kavosdk/lock"));  // made by the system at boot
    host::MakeDirs(HostPath(kControlDir) + "/calls");
    host::MakeDirs(HostPath(kControlDir) + "/answers");
    if (config.installedSystem) {
        host::MakeDirs(HostPath("/initrd"));
    } else if (Exists("/initrd")) {
        host::RemoveTree(HostPath("/initrd"));
    }
    return MakeDevices() && MakeBlockDevices(config, why) && MakeVolumes(config, why) &&
           (PlaceFiles(config), InstallDefaultStandIns(), true);
}

bool Appliance::MakeDevices() {
    const struct {
        const char* name;
        unsigned major, minor;
    } devices[] = {{"null", 1, 3}, {"zero", 1, 5}, {"random", 1, 8}, {"urandom", 1, 9}};
    for (const auto& dev : devices) {
        const std::string path = HostPath("/dev/") + dev.name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(dev.major, dev.minor)) != 0) {
            return false;
        }
        chmod(path.c_str(), 0666);
    }
    host::MakeDirs(HostPath("/dev/shm"), 01777);
    return true;
}

bool Appliance::AddBlockDevice(const std::string& name, const std::string& image,
                               unsigned long long bytes, const std::string& type,
                               const std::map<std::string, std::string>& files, std::string* why) {
    const std::string source = base_ + "/images/" + name + ".d";
    host::MakeDirs(source);
    for (const auto& [file, content] : files) {
        host::WriteFile(source + "/" + file, content);
    }
    if (!host::MakeFilesystemImage(image, bytes, type, source, why)) {
        return false;
    }
    host::RemoveTree(source);
    auto loop = std::make_unique<Loop>();
    if (!host::LoopDevice::Attach(image, &loop->device, why)) {
        return false;
    }
    const std::string node = HostPath("/dev/" + name);
    if (mknod(node.c_str(), S_IFBLK | 0660, loop->device.device()) != 0) {
        *why = "mknod " + node + ": " + strerror(errno);
        return false;
    }
    devices_[name] = loop->device.path();
    loops_.push_back(std::move(loop));
    return true;
}

bool Appliance::MakeBlockDevices(const ApplianceConfig& config, std::string* why) {
    const std::string images = base_ + "/images/";
    return AddBlockDevice("kavoboot1", images + "boot1.img", config.bootPartitionBytes, "ext2",
                          config.boot1Files, why) &&
           AddBlockDevice("kavoboot2", images + "boot2.img", config.bootPartitionBytes, "ext2",
                          config.boot2Files, why) &&
           AddBlockDevice(config.raidModel ? "md0" : "sata1p1", images + "system.img",
                          config.systemPartitionBytes, "ext4", config.systemPartitionFiles, why);
}

bool Appliance::MakeVolumes(const ApplianceConfig& config, std::string* why) {
    for (const VolumeConfig& volume : config.volumes) {
        host::MakeDirs(HostPath(volume.mountPoint));
        const std::string options = "size=" + std::to_string(volume.sizeBytes) + ",mode=0755";
        if (!MountOrSay("tmpfs", HostPath(volume.mountPoint), "tmpfs", 0, options, why)) {
            return false;
        }
        ownMounts_.push_back(volume.mountPoint);
        volumes_.push_back(volume.mountPoint);
    }
    return true;
}

void Appliance::PlaceFiles(const ApplianceConfig& config) {
    std::map<std::string, std::string> files = config.files;
    if (config.raidModel) {
        files.emplace("/etc.defaults/kavoinfo.conf",
                      DefaultFiles().at("/etc.defaults/kavoinfo.conf") + "supportraid=\"yes\"\n");
    }
    files.insert(DefaultFiles().begin(), DefaultFiles().end());
    for (const auto& [path, content] : files) {
        WriteFile(path, content);
    }
    std::map<std::string, std::string> kernel = config.kernelFiles;
    kernel.insert(DefaultKernelFiles().begin(), DefaultKernelFiles().end());
    for (const auto& [name, content] : kernel) {
        host::WriteFile(base_ + "/kernel/" + name, content);
    }
}

void Appliance::InstallDefaultStandIns() {
    InstallHostFile("/usr/bin/cksum", std::string(kControlDir) + "/bin/gnu-cksum", 0755);
    for (const char* tool : {"/usr/bin/cksum", "/sbin/sfdisk", "/sbin/insmod", "/sbin/rmmod"}) {
        WriteFile(tool, StandInScript(tool, DefaultStandInBody(tool)), 0755);
    }
}

namespace {

// Mounts a device for reading at the inspection point. A device the run left
// mounted read-write cannot be mounted read-only as well: then it is mounted
// as it is (nothing here writes).
bool MountToInspect(const std::string& device, const std::string& inspect, const char* type) {
    return mount(device.c_str(), inspect.c_str(), type, MS_RDONLY, nullptr) == 0 ||
           (errno == EBUSY && mount(device.c_str(), inspect.c_str(), type, 0, nullptr) == 0);
}

}  // namespace

std::map<std::string, std::string> Appliance::BootPartitionFiles(int which) const {
    return DeviceFiles(which == 1 ? "kavoboot1" : "kavoboot2", "ext2");
}

std::map<std::string, std::string> Appliance::SystemPartitionFiles() const {
    return DeviceFiles(devices_.count("md0") != 0 ? "md0" : "sata1p1", "ext4");
}

std::string Appliance::KernelFilePath(const std::string& name) const {
    return base_ + "/kernel/" + name;
}

std::map<std::string, std::string> Appliance::DeviceFiles(const std::string& name,
                                                          const char* type) const {
    std::map<std::string, std::string> files;
    const auto device = devices_.find(name);
    const std::string inspect = base_ + "/inspect";
    if (device == devices_.end() || !MountToInspect(device->second, inspect, type)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(inspect)) {
        const std::string relative = fs::relative(entry.path(), inspect).string();
        if (entry.is_regular_file() && relative.rfind("lost+found", 0) != 0) {
            host::ReadFile(entry.path().string(), &files[relative]);
        }
    }
    umount2(inspect.c_str(), MNT_DETACH);
    return files;
}

namespace {

// A file's bytes as the oracle shows them: short text as it is, anything
// else by its size and a digest (FNV-1a), so that a payload is compared
// without being kept.
std::string ContentSummary(const std::string& content) {
    const bool text =
        content.size() <= 64 && std::all_of(content.begin(), content.end(), [](unsigned char c) {
            return c == '\n' || (c >= 0x20 && c < 0x7f);
        });
    if (text) {
        return "\"" + content + "\"";
    }
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : content) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    char digest[64];
    std::snprintf(digest, sizeof digest, "%zu bytes, digest %016llx", content.size(),
                  static_cast<unsigned long long>(hash));
    return digest;
}

std::string DescribeEntry(const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "unreadable";
    }
    char owner[64];
    std::snprintf(owner, sizeof owner, " %04o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ignored;
        return "link -> " + fs::read_symlink(path, ignored).string();
    }
    if (S_ISDIR(st.st_mode)) {
        return std::string("dir") + owner;
    }
    if (S_ISREG(st.st_mode)) {
        std::string content;
        host::ReadFile(path.string(), &content);
        return std::string("file") + owner + " " + ContentSummary(content);
    }
    return std::string("special") + owner;
}

// Every entry below root (not following links), by relative path.
std::map<std::string, std::string> DescribeTree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const std::string relative = fs::relative(walk->path(), root).string();
        if (relative.rfind("lost+found", 0) == 0) {
            walk.disable_recursion_pending();
            continue;
        }
        entries[relative] = DescribeEntry(walk->path());
    }
    return entries;
}

}  // namespace

std::map<std::string, std::string> Appliance::DescribePartition(const std::string& name,
                                                                const std::string& dir) const {
    const bool system = name == "system";
    const std::string device = !system ? name : devices_.count("md0") != 0 ? "md0" : "sata1p1";
    const auto loop = devices_.find(device);
    const std::string inspect = base_ + "/inspect";
    if (loop == devices_.end() ||
        !MountToInspect(loop->second, inspect, system ? "ext4" : "ext2")) {
        return {};
    }
    std::map<std::string, std::string> entries = DescribeTree(inspect + dir);
    umount2(inspect.c_str(), MNT_DETACH);
    return entries;
}

std::map<std::string, std::string> Appliance::DescribeDirectory(
    const std::string& insidePath) const {
    return DescribeTree(HostPath(insidePath));
}

void Appliance::RecordInstallFlag() {
    const std::string path = KernelFilePath("kavo_install_flag");
    unlink(path.c_str());
    mkfifo(path.c_str(), 0644);
    flagRecorder_.reset(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    flagWrites_.clear();
    flagWritesAtRestart_ = 0;
}

const std::string& Appliance::InstallFlagWrites() {
    char buffer[256];
    for (ssize_t n; flagRecorder_ && (n = read(flagRecorder_.get(), buffer, sizeof buffer)) > 0;) {
        flagWrites_.append(buffer, size_t(n));
    }
    return flagWrites_;
}

int Appliance::InstallFlagReferences() {
    const std::string& writes = InstallFlagWrites();
    const auto since = writes.begin() + static_cast<std::ptrdiff_t>(flagWritesAtRestart_);
    return static_cast<int>(std::count(since, writes.end(), '1') -
                            std::count(since, writes.end(), '0'));
}

std::vector<std::string> Appliance::ForeignMounts() const {
    std::vector<std::string> foreign;
    std::string mounts;
    host::ReadFile("/proc/self/mounts", &mounts);
    std::istringstream lines(mounts);
    std::string source, target, rest;
    while (lines >> source >> target && std::getline(lines, rest)) {
        if (target.rfind(root_ + "/", 0) != 0) {
            continue;
        }
        const std::string inside = target.substr(root_.size());
        if (std::find(ownMounts_.begin(), ownMounts_.end(), inside) == ownMounts_.end()) {
            foreign.push_back(inside);
        }
    }
    return foreign;
}

RunResult Appliance::Run(const RunOptions& options) {
    RunResult result;
    RunInside(options, root_, base_ + "/kernel", base_ + "/strace", &result);
    result.message = ReadFile("/tmp/update.message");
    result.updateLog = ReadFile("/var/log/kavoupdate.log");
    return result;
}

std::string SignalProgramCommand(int sig) {
    return "kill -" + std::to_string(sig) + " \"$(cat " + std::string(kProgramPidFile) + ")\"";
}

std::string Appliance::PreserveOriginal(const std::string& insidePath) {
    const std::string kept = std::string(kControlDir) + "/originals/" + StandInId(insidePath);
    struct stat st {};
    stat(HostPath(insidePath).c_str(), &st);
    InstallHostFile(HostPath(insidePath), kept, st.st_mode & 07777);
    return kept;
}

bool Appliance::MountOwnTmpfs(const std::string& dir, const char* options, std::string* why) {
    host::MakeDirs(HostPath(dir));
    return MountOrSay("kavosim", HostPath(dir), "tmpfs", 0, options, why);
}

void Appliance::Restart() {
    std::vector<std::string> foreign = ForeignMounts();
    // Deepest first: a mount inside another goes before it.
    std::sort(foreign.begin(), foreign.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& inside : foreign) {
        umount2(HostPath(inside).c_str(), MNT_DETACH);
    }
    std::string why;
    for (const auto& [dir, options] : {std::pair{"/tmp", "mode=1777"}, {"/run", "mode=0755"}}) {
        umount2(HostPath(dir).c_str(), MNT_DETACH);
        if (!MountOwnTmpfs(dir, options, &why)) {
            std::fprintf(stderr, "kavosim: restart: %s\n", why.c_str());
        }
    }
    host::MakeDirs(HostPath("/run/kavosdk/lock"));
    // The boot lock and every other semaphore are gone with the old kernel.
    unshare(CLONE_NEWIPC);
    const std::string flag = KernelFilePath("kavo_install_flag");
    struct stat st {};
    if (lstat(flag.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        host::WriteFile(flag, "0");
    }
    flagWritesAtRestart_ = InstallFlagWrites().size();  // the old kernel's count is gone
}

void Appliance::TearDown() {
    if (base_.empty()) {
        return;
    }
    // One lazy unmount takes the whole tree: the overlay, the volumes and
    // anything the program left mounted inside the appliance.
    umount2(base_.c_str(), MNT_DETACH);
    loops_.clear();
    rmdir(base_.c_str());
    base_.clear();
}

}  // namespace sim
