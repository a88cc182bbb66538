#include "fault_tracer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace sim {

namespace {

// The PATH of the appliance's programs (the run's environment).
constexpr const char* kProgramDirectories[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// How long strace may take to seize a process, and to end once the run has.
constexpr auto kAttachTimeout = std::chrono::seconds(10);
constexpr int kEndTimeoutMilliseconds = 10000;

// The system calls a whole-run trace records: every call that may change
// what the update leaves behind, and what it takes to tell which process made
// it and what its paths are (executions, forks, directory changes).
constexpr const char* kTracedCalls =
    "open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,"
    "rename,renameat,renameat2,fsync,fdatasync,syncfs,sync,unlink,unlinkat,rmdir,"
    "mkdir,mkdirat,mount,umount2,truncate,ftruncate,close,"
    "semget,semctl,semop,semtimedop,execve,execveat,clone,clone3,fork,vfork,chdir,fchdir";

}  // namespace

// A strace process of the host: killed and reaped when dropped while it runs.
class StraceProcess {
  public:
    StraceProcess() = default;
    StraceProcess(const StraceProcess&) = delete;
    StraceProcess& operator=(const StraceProcess&) = delete;
    ~StraceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Reap();
        }
    }

    // Starts strace with these options in dir; its messages go to log.
    bool Spawn(const std::vector<std::string>& args, const std::string& dir,
               const std::string& log) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            return false;
        }
        pidFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        return true;
    }
    pid_t pid() const { return pid_; }
    bool Running() const {
        pollfd ended{pidFd_.get(), POLLIN, 0};
        return pid_ > 0 && poll(&ended, 1, 0) == 0;
    }
    // Waits up to the limit for strace to end, then ends it.
    void AwaitEnd(int milliseconds) {
        pollfd ended{pidFd_.get(), POLLIN, 0};
        while (pid_ > 0 && poll(&ended, 1, milliseconds) < 0 && errno == EINTR) {
        }
        if (Running()) {
            kill(pid_, SIGKILL);
        }
        Reap();
    }

  private:
    void Reap() {
        while (pid_ > 0 && waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        pidFd_.reset();
    }

    pid_t pid_ = -1;
    host::UniqueFd pidFd_;
};

struct FaultTracer::Watched {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    int executions = 0;
};

struct FaultTracer::Follower {
    std::string program;
    int instance = 1;
    std::vector<std::string> options;  // strace's, before "-p"
    int failure = -1;                  // index of the failure; -1: the whole-run trace
    std::string record;                // host path of strace's record
    StraceProcess strace;
    pid_t pid = 0;  // the followed process, as the appliance numbers it
    std::string why;
};

namespace {

std::string ErrnoName(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

std::vector<std::string> TraceOptions() {
    return {"-f", "--decode-pids=pidns", "-e", std::string("trace=") + kTracedCalls};
}

// strace compares -P paths with what it reads: the path a process passed,
// and (from the host) a descriptor's file with the appliance's root before it.
std::vector<std::string> FailureOptions(const CallFailure& failure, const std::string& root) {
    std::vector<std::string> options = {"-e", "trace=" + failure.call, "-e",
                                        "inject=" + failure.call +
                                            ":error=" + ErrnoName(failure.error) +
                                            ":when=" + std::to_string(failure.occurrence)};
    if (!failure.path.empty()) {
        options.insert(options.end(), {"-P", failure.path});
        if (failure.path.front() == '/') {
            options.insert(options.end(), {"-P", root + failure.path});
        }
    }
    if (failure.child > 0) {
        // Not "-b execve" to leave each child at its execve: strace is
        // attached inside the process's own execve, and would leave at once.
        options.push_back("-f");
    }
    return options;
}

std::string CheckFailure(const CallFailure& failure) {
    if (failure.call.empty() || failure.call.find_first_of(",:!%/ ") != std::string::npos) {
        return "no system call named \"" + failure.call + "\"";
    }
    if (failure.occurrence < 1 || failure.occurrence > 65535 || failure.instance < 1 ||
        failure.child < 0 || failure.error < 1 || failure.error > 4095) {
        return "occurrence, instance or errno out of range";
    }
    return {};
}

// The file at an appliance path, resolved as the appliance resolves it.
host::UniqueFd OpenInside(const std::string& root, const std::string& path) {
    const host::UniqueFd rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;  // fanotify_mark takes no O_PATH descriptor
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return host::UniqueFd(
        static_cast<int>(syscall(SYS_openat2, rootFd.get(), path.c_str(), &how, sizeof how)));
}

// "updater" is the run's program; another name is looked up in the PATH.
host::UniqueFd OpenProgram(const FaultTracer::Request& request, const std::string& name) {
    if (name == "updater") {
        return OpenInside(request.root, request.program);
    }
    if (name.find('/') != std::string::npos) {
        return OpenInside(request.root, name);
    }
    for (const char* dir : kProgramDirectories) {
        host::UniqueFd file = OpenInside(request.root, std::string(dir) + "/" + name);
        struct stat st {};
        if (file && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            return file;
        }
    }
    return host::UniqueFd();
}

// A field of /proc/PID/status ("" when the process or the field is gone).
std::string StatusField(pid_t pid, const std::string& field) {
    std::string status;
    host::ReadFile("/proc/" + std::to_string(pid) + "/status", &status);
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 1);
        }
    }
    return {};
}

pid_t LastNumber(const std::string& text) {
    std::istringstream numbers(text);
    pid_t number = 0;
    for (pid_t next; numbers >> next;) {
        number = next;
    }
    return number;
}

// strace from the host names a descriptor's file by its host path.
std::string InsidePaths(std::string text, const std::string& root) {
    for (const auto& [from, to] : {std::pair{"<" + root + "/", std::string("</")},
                                   std::pair{"<" + root + ">", std::string("</>")}}) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// The calls strace failed, as it recorded them (without the pid that
// strace -f puts first).
std::vector<std::string> InjectedCalls(const std::string& record) {
    std::vector<std::string> calls;
    std::istringstream text(record);
    for (std::string line; std::getline(text, line);) {
        if (line.find("(INJECTED)") != std::string::npos) {
            const size_t call = line.find_first_not_of("0123456789 ");
            calls.push_back(line.substr(call == std::string::npos ? 0 : call));
        }
    }
    return calls;
}

// What strace's record says of a failure: fired (and how often), or why not.
CallFailureOutcome Outcome(const FaultTracer::Follower& follower, const std::string& record) {
    CallFailureOutcome outcome;
    const std::vector<std::string> calls = InjectedCalls(record);
    outcome.fired = !calls.empty();
    outcome.times = static_cast<int>(calls.size());
    outcome.pid = follower.pid;
    outcome.line = calls.empty() ? std::string() : calls.front();
    outcome.why = follower.why;
    if (!outcome.fired && outcome.why.empty()) {
        outcome.why = follower.pid == 0 ? "not reached: no process " + follower.program + "#" +
                                              std::to_string(follower.instance)
                                        : "no matching call";
    }
    return outcome;
}

}  // namespace

std::unique_ptr<FaultTracer> FaultTracer::Start(const Request& request, std::string* why) {
    std::unique_ptr<FaultTracer> tracer(new FaultTracer());
    tracer->request_ = request;
    host::RemoveTree(request.workDir);  // no record of an earlier run is read as this one's
    tracer->group_.reset(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                       O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!tracer->group_ || !host::MakeDirs(request.workDir)) {
        *why = "cannot watch executions (fanotify): " + std::string(strerror(errno));
        return nullptr;
    }
    if (request.traceAll) {
        tracer->Follow("updater", 1, TraceOptions(), -1);
    }
    for (size_t i = 0; i < request.failures.size(); ++i) {
        tracer->FollowFailure(i);
    }
    for (const auto& follower : tracer->followers_) {
        if (follower->why.empty() && !tracer->Watch(follower->program, &follower->why) &&
            follower->failure < 0) {
            *why = follower->why;
            return nullptr;
        }
    }
    return tracer;
}

FaultTracer::Follower& FaultTracer::Follow(const std::string& program, int instance,
                                           std::vector<std::string> options, int failure) {
    auto follower = std::make_unique<Follower>();
    follower->program = program;
    follower->instance = instance;
    follower->options = std::move(options);
    follower->failure = failure;
    follower->record = request_.workDir + "/strace." + std::to_string(failure + 1);
    followers_.push_back(std::move(follower));
    return *followers_.back();
}

// A failure's strace; left unarmed when the failure is malformed or its
// process already has one.
void FaultTracer::FollowFailure(size_t index) {
    const CallFailure& failure = request_.failures[index];
    const bool followed = std::any_of(followers_.begin(), followers_.end(), [&](const auto& other) {
        return other->program == failure.program && other->instance == failure.instance;
    });
    Follower& follower = Follow(failure.program, failure.instance,
                                FailureOptions(failure, request_.root), static_cast<int>(index));
    follower.why = CheckFailure(failure);
    if (follower.why.empty() && followed) {
        follower.why = "another failure or the trace already follows that process";
    }
}

FaultTracer::~FaultTracer() = default;

// Marks a program's file once; false with a reason when there is none.
bool FaultTracer::Watch(const std::string& name, std::string* why) {
    if (std::any_of(watched_.begin(), watched_.end(),
                    [&](const auto& watched) { return watched->name == name; })) {
        return true;
    }
    const host::UniqueFd file = OpenProgram(request_, name);
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 ||
        fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, file.get(), nullptr) != 0) {
        *why = "cannot watch the program " + name + ": " + strerror(errno);
        return false;
    }
    watched_.push_back(std::make_unique<Watched>(Watched{name, st.st_dev, st.st_ino, 0}));
    return true;
}

void FaultTracer::HandleExecutions() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        ssize_t n = read(group_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // EAGAIN: none waits now
        }
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
            OnExecution(*event);
        }
    }
}

// Counts the execution of a marked program, attaches strace when it is the
// process a follower waits for, and lets the execution go on.
void FaultTracer::OnExecution(const fanotify_event_metadata& event) {
    const host::UniqueFd file(event.fd);
    struct stat st {};
    fstat(file.get(), &st);
    for (const auto& watched : watched_) {
        if (watched->device != st.st_dev || watched->inode != st.st_ino) {
            continue;
        }
        ++watched->executions;
        for (const auto& follower : followers_) {
            if (follower->program == watched->name && follower->instance == watched->executions &&
                follower->why.empty()) {
                Attach(*follower, event.pid);
            }
        }
    }
    const fanotify_response allow{file.get(), FAN_ALLOW};
    while (write(group_.get(), &allow, sizeof allow) < 0 && errno == EINTR) {
    }
}

// Starts strace on the process and returns once strace has seized it (or
// has given up), while the process still waits in its execve.
void FaultTracer::Attach(Follower& follower, pid_t pid) {
    std::vector<std::string> args = {
        "/usr/bin/strace", "-qq", "-e", "signal=none", "-y", "-s", "0", "-o", follower.record};
    args.insert(args.end(), follower.options.begin(), follower.options.end());
    args.insert(args.end(), {"-p", std::to_string(pid)});
    follower.pid = LastNumber(StatusField(pid, "NSpid"));
    if (!follower.strace.Spawn(args, request_.workDir, follower.record + ".log")) {
        follower.why = "cannot start strace: " + std::string(strerror(errno));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kAttachTimeout;
    while (LastNumber(StatusField(pid, "TracerPid")) != follower.strace.pid()) {
        if (!follower.strace.Running() || std::chrono::steady_clock::now() > deadline) {
            follower.strace.AwaitEnd(0);  // a late strace would count from the wrong call
            std::string log;
            host::ReadFile(follower.record + ".log", &log);
            follower.why = "strace did not attach: " + log;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FaultTracer::Finish(RunResult* result) {
    group_.reset();
    result->callFailures.resize(request_.failures.size());
    for (const auto& follower : followers_) {
        follower->strace.AwaitEnd(kEndTimeoutMilliseconds);
        std::string record;
        host::ReadFile(follower->record, &record);
        record = InsidePaths(record, request_.root);
        if (follower->failure < 0) {
            result->callTrace = std::move(record);
        } else {
            result->callFailures[size_t(follower->failure)] = Outcome(*follower, record);
        }
    }
}

std::string Describe(const CallFailure& failure) {
    return failure.program + "#" + std::to_string(failure.instance) +
           (failure.child > 0 ? " child" : "") + " " + failure.call + " " +
           (failure.path.empty() ? "*" : failure.path) + " #" + std::to_string(failure.occurrence) +
           " " + ErrnoName(failure.error);
}

}  // namespace sim
