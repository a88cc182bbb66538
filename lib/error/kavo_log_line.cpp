#include <cstdarg>
#include <cstdio>

#include "kavo_log.h"

namespace {

// Long enough for any line the program writes; syslog cuts longer ones anyway.
constexpr size_t kLogLineSize = 2048;

void Send(int priority, const char* module, int line, const char* text, bool withSlot) {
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
    char text[kLogLineSize];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Send(priority, module, line, text, false);
}

void KavoLogLineWithSlot(int priority, const char* module, int line, const char* fmt, ...) {
    char text[kLogLineSize];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Send(priority, module, line, text, true);
}
