/*
 * Returns the line number last recorded by this thread, initially 0.
 */
#include "error/error_internal.h"
#include "klibc_error.h"

int KLIBCErrLineGet() {
    return kavo::detail::tlsErrorSlot.line;
}
