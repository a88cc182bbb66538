/*
 * Returns the error code last recorded by this thread, initially 0.
 */
#include "error/error_internal.h"
#include "klibc_error.h"

int KLIBCErrGet() {
    return kavo::detail::tlsErrorSlot.code;
}
