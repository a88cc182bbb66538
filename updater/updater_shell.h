// The few command lines the updater runs through the shell, all by
// KLIBCProcShell; programs that need no shell run by KLIBCProcExecl. Every
// value put into such a line goes through ShellQuote, so no path can change
// what the command does.
#pragma once

#include <string>
#include <string_view>

#include "klibc_proc.h"

namespace kavo {

// The text as one single-quoted shell word.
inline std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Runs the line with the shell (KLIBCProcShell): its exit status, or -1 when
// the shell could not be run or the command died by a signal.
inline int ShellExitStatus(const std::string& command) {
    return KLIBCProcExitStatus(KLIBCProcShell(command.c_str()));
}

}  // namespace kavo
