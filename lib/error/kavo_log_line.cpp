/*
 * Formats a message and sends it to syslog with its module and line. Both public variants go
 * through LogV; the slot variant also appends the calling thread's recorded error code, file and
 * line.
 */
#include <cstdarg>
#include <cstdio>

#include "kavo_log.h"

namespace {

// Long enough for any line the program writes; syslog cuts longer ones anyway.
constexpr size_t kLogLineSize = 2048;

void LogV(int priority, const char* module, int line, bool withSlot, const char* fmt, va_list ap) {
    char text[kLogLineSize];
    // Cuts the message to 2047 characters and a terminator. The result is passed to syslog as an
    // argument, so a "%" in it is not interpreted again.
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (!withSlot) {
        syslog(priority, "%s:%d %s", module, line, text);
        return;
    }
    const char* slotFile = KLIBCErrFileGet();
    syslog(priority, "%s:%d %s[0x%04X %s:%d]", module, line, text, KLIBCErrGet(),
           slotFile ? slotFile : "(null)", KLIBCErrLineGet());
}

}  // namespace

void KavoLogLine(int priority, const char* module, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogV(priority, module, line, false, fmt, ap);
    va_end(ap);
}

void KavoLogLineWithSlot(int priority, const char* module, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogV(priority, module, line, true, fmt, ap);
    va_end(ap);
}
