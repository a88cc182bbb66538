/*
 * Writes one formatted line to syslog, reopening the log on each call so that options set by an
 * earlier openlog do not apply to it.
 */
#include <syslog.h>

#include <cerrno>
#include <cstdarg>

#include "kavo_ha.h"

void HALog(int priority, const char* format, ...) {
    const int savedErrno = errno;  // keeps "%m" about the caller's failure
    openlog(nullptr, LOG_CONS | LOG_PID, LOG_USER);
    va_list ap;
    va_start(ap, format);
    errno = savedErrno;
    vsyslog(priority, format, ap);
    va_end(ap);
}
