#include "fault_points.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace sim {

namespace {

constexpr const char* kBootLockKey = "0x9335808";  // as strace prints semget's key
constexpr const char* kStandInFiles = "/var/lib/kavosim";
constexpr const char* kProgramDirectories[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// A call of the record, its resumption joined to it.
struct TracedCall {
    long pid = 0;
    std::string name;
    std::vector<std::string> args;  // as strace printed them
    std::string result;             // what follows "= "
    std::string text;
};

std::string Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string_view::npos ? std::string()
                                           : std::string(text.substr(first, last - first + 1));
}

// The arguments from just after a call's "(" to its ")", split at the commas
// outside strings, descriptor paths ("3</tmp/x>") and brackets; close is set
// to the position of the ")" (npos when the text ends first).
std::vector<std::string> Arguments(std::string_view text, size_t* close) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    char quoteEnd = 0;  // '"' inside a string, '>' inside a descriptor's path
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoteEnd != 0) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) {
                current += text[++i];
            } else if (c == quoteEnd) {
                quoteEnd = 0;
            }
            continue;
        }
        if (c == '"' || (c == '<' && i > 0 && (std::isdigit(text[i - 1]) || text[i - 1] == 'D'))) {
            quoteEnd = c == '"' ? '"' : '>';
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ')' || (c == ',' && depth == 0)) {
            args.push_back(Trim(current));
            current.clear();
            if (c == ')') {
                *close = i;
                return args.size() == 1 && args[0].empty() ? std::vector<std::string>() : args;
            }
            continue;
        }
        current += c;
    }
    *close = std::string_view::npos;
    return args;
}

std::optional<TracedCall> ParseCall(long pid, const std::string& text) {
    const size_t open = text.find('(');
    if (open == 0 || open == std::string::npos ||
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != open) {
        return std::nullopt;  // "+++ exited ...", "--- SIGCHLD ..."
    }
    TracedCall call;
    call.pid = pid;
    call.name = text.substr(0, open);
    size_t close = 0;
    call.args = Arguments(std::string_view(text).substr(open + 1), &close);
    const size_t equals = close == std::string::npos ? close : text.find("= ", open + 1 + close);
    if (equals == std::string::npos) {
        return std::nullopt;
    }
    call.result = Trim(text.substr(equals + 2));
    call.text = text;
    return call;
}

// Every call of the record, in order; a call cut by another process's
// ("<unfinished ...>") is joined with its "<... NAME resumed>" rest.
std::vector<TracedCall> ReadCalls(const std::string& trace) {
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    constexpr std::string_view kResumed = " resumed>";
    std::vector<TracedCall> calls;
    std::map<long, std::string> unfinished;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long pid = 0;
        if (!(fields >> pid) || fields.tellg() < 0) {
            continue;
        }
        std::string text = Trim(line.substr(size_t(fields.tellg())));
        if (text.size() >= kUnfinished.size() && text.ends_with(kUnfinished)) {
            unfinished[pid] = text.substr(0, text.size() - kUnfinished.size());
            continue;
        }
        if (text.rfind("<... ", 0) == 0 && text.find(kResumed) != std::string::npos) {
            text = unfinished[pid] + text.substr(text.find(kResumed) + kResumed.size());
            unfinished.erase(pid);
        }
        if (std::optional<TracedCall> call = ParseCall(pid, text)) {
            calls.push_back(std::move(*call));
        }
    }
    return calls;
}

// A string argument as the process passed it (strace's escapes undone).
std::optional<std::string> StringArgument(const std::string& arg) {
    if (arg.size() < 2 || arg.front() != '"') {
        return std::nullopt;
    }
    std::string text;
    for (size_t i = 1; i < arg.size() && arg[i] != '"'; ++i) {
        if (arg[i] != '\\' || i + 1 >= arg.size()) {
            text += arg[i];
            continue;
        }
        const char c = arg[++i];
        if (c == 'x' && i + 2 < arg.size()) {
            text += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        }
    }
    return text;
}

// The file of a descriptor argument ("3</tmp/x>"); none for AT_FDCWD.
std::optional<std::string> DescriptorPath(const std::string& arg) {
    const size_t open = arg.find('<');
    if (open == std::string::npos || open == 0 || !std::isdigit(arg[open - 1]) ||
        arg.back() != '>') {
        return std::nullopt;
    }
    return arg.substr(open + 1, arg.size() - open - 2);
}

// The working directory strace shows for AT_FDCWD ("AT_FDCWD</volume1>").
std::optional<std::string> WorkingDirectory(const std::string& arg) {
    if (arg.rfind("AT_FDCWD<", 0) != 0 || arg.back() != '>') {
        return std::nullopt;
    }
    return arg.substr(9, arg.size() - 10);
}

// Which arguments strace's -P compares, by position: a path ('p') or a
// descriptor's file ('f'). Found by trying each: rename is compared by its
// first path only, renameat and renameat2 by all four arguments.
const std::map<std::string, std::string>& ComparedArguments() {
    static const std::map<std::string, std::string> shapes = {
        {"open", "p"},         {"creat", "p"},     {"truncate", "p"},  {"mkdir", "p"},
        {"rmdir", "p"},        {"unlink", "p"},    {"umount2", "p"},   {"rename", "p"},
        {"chdir", "p"},        {"execve", "p"},    {"openat", "fp"},   {"openat2", "fp"},
        {"mkdirat", "fp"},     {"unlinkat", "fp"}, {"execveat", "fp"}, {"renameat", "fpfp"},
        {"renameat2", "fpfp"}, {"mount", "pp"},    {"write", "f"},     {"pwrite64", "f"},
        {"writev", "f"},       {"pwritev", "f"},   {"pwritev2", "f"},  {"fsync", "f"},
        {"fdatasync", "f"},    {"syncfs", "f"},    {"ftruncate", "f"}, {"close", "f"},
        {"fchdir", "f"}};
    return shapes;
}

std::string Shape(const std::string& name) {
    const auto shape = ComparedArguments().find(name);
    return shape == ComparedArguments().end() ? std::string() : shape->second;
}

// What strace's -P would compare for this call.
std::set<std::string> ComparedPaths(const TracedCall& call) {
    std::set<std::string> paths;
    const std::string shape = Shape(call.name);
    for (size_t i = 0; i < shape.size() && i < call.args.size(); ++i) {
        const std::optional<std::string> path =
            shape[i] == 'p' ? StringArgument(call.args[i]) : DescriptorPath(call.args[i]);
        if (path) {
            paths.insert(*path);
        }
    }
    return paths;
}

std::string Resolve(const std::string& base, const std::string& path) {
    if (path.empty()) {
        return base;
    }
    std::string full =
        std::filesystem::path(path.front() == '/' ? path : base + "/" + path).lexically_normal();
    while (full.size() > 1 && full.back() == '/') {
        full.pop_back();
    }
    return full;
}

bool Under(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

bool InPlaces(const std::string& path) {
    return path.rfind("/tmp/", 0) == 0 || path.rfind("/volume", 0) == 0 ||
           Under(path, "/tmpRoot") || Under(path, "/boot/efi") ||
           path == "/proc/sys/kernel/kavo_install_flag" || path == "/var/log/kavoupdate.log";
}

enum class Kind { kNone, kCreate, kOpenToWrite, kWrite, kMkdir, kSemaphore, kUmount, kOther };

int DefaultErrno(Kind kind) {
    switch (kind) {
        case Kind::kCreate:
        case Kind::kWrite:
        case Kind::kMkdir:
            return ENOSPC;
        case Kind::kSemaphore:
            return EINTR;
        case Kind::kUmount:
            return EBUSY;
        default:
            return EIO;
    }
}

bool IsWrite(const std::string& name) {
    return name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
           name == "pwritev2";
}

// The descriptor number of a call's first argument ("4</x>" -> "4").
std::string DescriptorNumber(const TracedCall& call) {
    return call.args.empty() ? std::string() : call.args[0].substr(0, call.args[0].find('<'));
}

// A process of the run as the record shows it.
struct Process {
    std::string program;  // the program it executes
    int instance = 0;     // the k-th process that executes it
    int child = 0;        // > 0: that process's child, before it executes a program
    std::string cwd = "/";
    std::set<std::string> written;      // descriptors written to
    std::map<std::string, int> counts;  // calls strace's -P would count, by "call\npath"
};

// The record read in order, keeping what each process is and how many calls
// of each kind strace would have counted in it so far.
class RunReader {
  public:
    explicit RunReader(const std::vector<TracedCall>& calls) {
        for (const TracedCall& call : calls) {
            RememberParent(call);
        }
    }

    // The process that made the call, with the call counted.
    Process& Follow(const TracedCall& call) {
        Process& process = ProcessOf(call.pid);
        for (const std::string& arg : call.args) {
            if (std::optional<std::string> cwd = WorkingDirectory(arg)) {
                process.cwd = *cwd;
            }
        }
        for (const std::string& path : ComparedPaths(call)) {
            ++process.counts[call.name + "\n" + path];
        }
        ++process.counts[call.name + "\n"];
        Executed(call, process);
        return process;
    }

    // Whether the call is on the boot lock's semaphore.
    bool OnBootLock(const TracedCall& call) {
        if (call.args.empty()) {
            return false;
        }
        if (call.name == "semget" && call.args[0] == kBootLockKey) {
            bootLock_.insert(call.result.substr(0, call.result.find(' ')));
            return true;
        }
        return call.name.rfind("sem", 0) == 0 && bootLock_.count(call.args[0]) != 0;
    }

  private:
    // "clone(...) = 3 /* 23498 in strace's PID NS */": 23498's parent is pid.
    void RememberParent(const TracedCall& call) {
        if (call.name != "clone" && call.name != "clone3" && call.name != "fork" &&
            call.name != "vfork") {
            return;
        }
        const size_t comment = call.result.find("/* ");
        const long child =
            std::atol(call.result.c_str() + (comment == std::string::npos ? 0 : comment + 3));
        if (child > 0) {
            parents_[child] = call.pid;
        }
    }

    Process& ProcessOf(long pid) {
        const auto known = processes_.find(pid);
        if (known != processes_.end()) {
            return known->second;
        }
        Process& process = processes_[pid];
        if (processes_.size() == 1) {
            first_ = pid;  // the run's program, followed from its start
            process.program = "updater";
            process.instance = ++executions_["updater"];
            return process;
        }
        const auto parent = parents_.find(pid);
        const bool parentKnown = parent != parents_.end() && processes_.count(parent->second) != 0;
        const Process& from = processes_.at(parentKnown ? parent->second : first_);
        process.program = from.program;
        process.instance = from.instance;
        process.child = ++children_[from.program + "#" + std::to_string(from.instance)];
        process.cwd = from.cwd;
        return process;
    }

    void Executed(const TracedCall& call, Process& process) {
        if (call.name == "chdir" && call.result.rfind("0", 0) == 0) {
            process.cwd = Resolve(process.cwd, StringArgument(call.args.at(0)).value_or("."));
        } else if (call.name == "fchdir" && call.result.rfind("0", 0) == 0) {
            process.cwd = DescriptorPath(call.args.at(0)).value_or(process.cwd);
        } else if (call.name == "execve" && call.result.rfind("0", 0) == 0) {
            process.program = ProgramName(StringArgument(call.args.at(0)).value_or("?"));
            process.instance = ++executions_[process.program];
            process.child = 0;
        }
    }

    // A program in the PATH by its name, another by its full path.
    static std::string ProgramName(const std::string& path) {
        const std::filesystem::path file(path);
        for (const char* dir : kProgramDirectories) {
            if (file.parent_path() == dir) {
                return file.filename();
            }
        }
        return path;
    }

    std::map<long, long> parents_;
    std::map<long, Process> processes_;
    long first_ = 0;
    std::map<std::string, int> executions_;
    std::map<std::string, int> children_;
    std::set<std::string> bootLock_;
};

// What a call changes, when it is one of the kinds listed.
Kind KindOf(const TracedCall& call, Process& process, RunReader& reader) {
    const std::string& name = call.name;
    if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
        const size_t at = name == "open" ? 1 : 2;
        const std::string flags = call.args.size() > at ? call.args[at] : std::string();
        if (name == "creat" || flags.find("O_CREAT") != std::string::npos) {
            return Kind::kCreate;
        }
        const bool writes = flags.find("O_WRONLY") != std::string::npos ||
                            flags.find("O_RDWR") != std::string::npos ||
                            flags.find("O_TRUNC") != std::string::npos;
        return writes ? Kind::kOpenToWrite : Kind::kNone;
    }
    if (IsWrite(name)) {
        process.written.insert(DescriptorNumber(call));
        return Kind::kWrite;
    }
    if (name == "close") {
        return process.written.erase(DescriptorNumber(call)) != 0 ? Kind::kOther : Kind::kNone;
    }
    if (name == "mkdir" || name == "mkdirat") {
        return Kind::kMkdir;
    }
    if (name == "umount2") {
        return Kind::kUmount;
    }
    if (name.rfind("sem", 0) == 0) {
        return reader.OnBootLock(call) ? Kind::kSemaphore : Kind::kNone;
    }
    static const std::set<std::string> others = {
        "rename", "renameat", "renameat2", "fsync", "fdatasync", "syncfs",   "sync",
        "unlink", "unlinkat", "rmdir",     "mount", "truncate",  "ftruncate"};
    return others.count(name) != 0 ? Kind::kOther : Kind::kNone;
}

// The path the failure names (as strace compares it) and the file the call
// changes: a rename is named by its first path but changes its last.
struct Target {
    std::string key;
    std::string where;
};

// The paths of a call as full appliance paths, by position ("" where the
// argument is no path); a path follows its directory descriptor, if any.
std::vector<std::string> Paths(const TracedCall& call, const std::string& shape,
                               const Process& process) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < shape.size() && i < call.args.size(); ++i) {
        const bool afterDirectory = i > 0 && shape[i - 1] == 'f';
        const std::string base =
            afterDirectory ? DescriptorPath(call.args[i - 1]).value_or(process.cwd) : process.cwd;
        if (shape[i] == 'f') {
            // A descriptor's file is a full path, or a pipe or socket ("pipe:[7]").
            paths.push_back(DescriptorPath(call.args[i]).value_or(""));
            continue;
        }
        const std::optional<std::string> path = StringArgument(call.args[i]);
        paths.push_back(path ? Resolve(base, *path) : std::string());
    }
    return paths;
}

Target TargetOf(const TracedCall& call, const Process& process) {
    // rename's second path is not compared, but it is what the call changes.
    const std::string shape = call.name == "rename" ? "pp" : Shape(call.name);
    const std::vector<std::string> paths = Paths(call, shape, process);
    if (paths.empty()) {
        return {};
    }
    const size_t named = call.name == "rename" ? 0 : paths.size() - 1;
    const std::string key = shape[named] == 'p' ? StringArgument(call.args[named]).value_or("")
                                                : DescriptorPath(call.args[named]).value_or("");
    return {key, paths.back()};
}

// Every file the call touches, as full appliance paths.
std::vector<std::string> TouchedFiles(const TracedCall& call, const Process& process) {
    return Paths(call, call.name == "rename" ? "pp" : Shape(call.name), process);
}

bool ChangesListedPlace(const TracedCall& call, const Process& process) {
    bool listed = call.name == "sync";
    for (const std::string& file : TouchedFiles(call, process)) {
        if (Under(file, kStandInFiles)) {
            return false;
        }
        listed = listed || InPlaces(file);
    }
    return listed;
}

struct Listed {
    FaultPoint point;
    long pid;
};

std::optional<FaultPoint> PointOf(const TracedCall& call, Process& process, RunReader& reader) {
    const Kind kind = KindOf(call, process, reader);
    if (kind == Kind::kNone || (kind != Kind::kSemaphore && !ChangesListedPlace(call, process))) {
        return std::nullopt;
    }
    const Target target = TargetOf(call, process);
    FaultPoint point;
    point.failure.call = call.name;
    point.failure.path = target.key;
    point.failure.occurrence = process.counts.at(call.name + "\n" + target.key);
    point.failure.error = DefaultErrno(kind);
    point.failure.program = process.program;
    point.failure.instance = process.instance;
    point.failure.child = process.child;
    point.where = kind == Kind::kSemaphore ? "boot lock" : target.where;
    point.call = call.text;
    return point;
}

bool SameRow(const FaultPoint& a, const FaultPoint& b) {
    return a.failure.call == b.failure.call && a.where == b.where;
}

// Of each row of the same call on the same file in one process, the first,
// the middle and the last stay.
std::vector<FaultPoint> KeepRowEnds(std::vector<Listed> listed) {
    std::map<long, std::vector<size_t>> byProcess;
    for (size_t i = 0; i < listed.size(); ++i) {
        byProcess[listed[i].pid].push_back(i);
    }
    std::vector<bool> kept(listed.size(), true);
    for (const auto& [pid, indices] : byProcess) {
        for (size_t start = 0, end = 0; start < indices.size(); start = end) {
            for (end = start + 1; end < indices.size() &&
                                  SameRow(listed[indices[start]].point, listed[indices[end]].point);
                 ++end) {
            }
            const size_t length = end - start;
            for (size_t k = start; k < end; ++k) {
                listed[indices[k]].point.row = static_cast<int>(length);
                kept[indices[k]] =
                    length <= 3 || k == start || k == end - 1 || k == start + (length - 1) / 2;
            }
        }
    }
    std::vector<FaultPoint> points;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (kept[i]) {
            points.push_back(std::move(listed[i].point));
        }
    }
    return points;
}

}  // namespace

std::vector<FaultPoint> ListFaultPoints(const std::string& callTrace) {
    const std::vector<TracedCall> calls = ReadCalls(callTrace);
    RunReader reader(calls);
    std::vector<Listed> listed;
    for (const TracedCall& call : calls) {
        Process& process = reader.Follow(call);
        if (std::optional<FaultPoint> point = PointOf(call, process, reader)) {
            listed.push_back({std::move(*point), call.pid});
        }
    }
    return KeepRowEnds(std::move(listed));
}

std::optional<CallFailure> FindCallFailure(const std::string& callTrace,
                                           const CallFailure& wanted) {
    const std::vector<TracedCall> calls = ReadCalls(callTrace);
    RunReader reader(calls);
    int seen = 0;
    for (const TracedCall& call : calls) {
        const Process& process = reader.Follow(call);
        if (call.name != wanted.call || process.program != wanted.program ||
            process.instance != wanted.instance || process.child != wanted.child) {
            continue;
        }
        const std::vector<std::string> files = TouchedFiles(call, process);
        const bool touches = wanted.path.empty() ||
                             std::any_of(files.begin(), files.end(), [&](const std::string& file) {
                                 return Under(file, wanted.path);
                             });
        if (touches && ++seen == wanted.occurrence) {
            const Target target = TargetOf(call, process);
            CallFailure found = wanted;
            found.path = target.key;
            found.occurrence = process.counts.at(call.name + "\n" + target.key);
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace sim
