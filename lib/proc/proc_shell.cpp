#include <string>
#include <string_view>

#include "klibc_error.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

namespace {

constexpr const char* kShell = "/bin/sh";
// What a shell that cannot be executed reports, as system() has it.
constexpr int kShellNotFound = 127;

// The shell's own commands, which exec cannot run; so is "NAME=value
// command", whose assignment exec would take for the command.
bool IsShellsOwn(std::string_view line) {
    constexpr std::string_view kBuiltins[] = {
        "exit",   "return",   "cd",    "break",  "continue", ":",    ".",       "eval", "exec",
        "export", "readonly", "set",   "shift",  "times",    "trap", "unset",   "wait", "read",
        "alias",  "unalias",  "umask", "ulimit", "command",  "type", "getopts", "hash", "local"};
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return true;
    }
    const std::string_view word = line.substr(start, line.find_first_of(" \t", start) - start);
    if (word.find('=') != std::string_view::npos) {
        return true;
    }
    for (const std::string_view builtin : kBuiltins) {
        if (word == builtin) {
            return true;
        }
    }
    return false;
}

// One command with its arguments and redirections: nothing outside quotes
// that makes a list, a pipeline, a substitution or a compound command.
bool IsSimpleCommand(std::string_view line) {
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            quote = c == '\'' ? 0 : quote;
        } else if (c == '\\') {
            ++i;  // the next character is taken as it is
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '$' || c == '`') {
                return false;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (std::string_view(";&|`$(){}\n#!").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return quote == 0 && !IsShellsOwn(line);
}

// The shell dies with the caller; a command it started would not. A simple
// command therefore replaces the shell (exec), so that it is the process
// that dies with the caller.
std::string InPlaceOfTheShell(const char* line) {
    return IsSimpleCommand(line) ? std::string("exec ") + line : std::string(line);
}

}  // namespace

int KLIBCProcShell(const char* line) {
    if (line == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    kavo::detail::ChildPlan plan;
    plan.Build(KLIBC_FORK_DIE_WITH_PARENT);  // only an environment to build can fail
    std::string command = InPlaceOfTheShell(line);
    char* const argv[] = {const_cast<char*>(kShell), const_cast<char*>("-c"), command.data(),
                          nullptr};
    const kavo::detail::ChildWaitEnabler waitable;
    const pid_t pid = kavo::detail::StartChild(kShell, argv, plan, nullptr, kShellNotFound);
    const int status = pid < 0 ? -1 : kavo::detail::AwaitChildStatus(pid);
    if (status == -1) {
        KLIBC_FAIL(KLIBC_ERR_EXEC_FAILED);
    }
    return status;
}
