/*
 * Returns the file name last recorded by this thread, null if none.
 */
#include "error/error_internal.h"
#include "klibc_error.h"

const char* KLIBCErrFileGet() {
    return kavo::detail::tlsErrorSlot.file;
}
