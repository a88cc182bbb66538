/*
 * Holds each thread's error slot and overwrites it whole when set.
 */
#include "error/error_internal.h"
#include "klibc_error.h"

namespace kavo::detail {
thread_local ErrorSlot tlsErrorSlot;
}

// Only the file pointer is stored, so its string must outlive the slot's use.
void KLIBCErrSet(int code, const char* file, int line) {
    kavo::detail::tlsErrorSlot = {code, file, line};
}
