// Syslog lines in the form every module uses: "<module>:<line> <text>", and for
// a caller giving up on a failed library call the slot suffix "[0x%04X %s:%d]".
#pragma once

#include <syslog.h>

#include "klibc_error.h"

void KavoLogLine(int priority, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// As KavoLogLine, then the calling thread's error slot appended to the text.
void KavoLogLineWithSlot(int priority, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define KAVO_LOG(fmt, ...) \
    KavoLogLine(LOG_ERR, KAVO_MODULE, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_LOG_AT(priority, fmt, ...) \
    KavoLogLine((priority), KAVO_MODULE, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KAVO_LOG_SLOT(fmt, ...) \
    KavoLogLineWithSlot(LOG_ERR, KAVO_MODULE, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
