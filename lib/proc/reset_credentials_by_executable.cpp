/*
 * Returns 0 unless effective root can be regained first, then passes on the result of
 * KLIBCCredResetByExecutable for the path unchanged.
 */
#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

int ResetCredentialsByExecutable(const char* path, int followLinks) {
    if (!kavo::detail::RegainEffectiveRoot()) {
        KAVO_LOG_AT(kavo::detail::kAuthError,
                    "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return 0;
    }
    return KLIBCCredResetByExecutable(path, followLinks);
}
