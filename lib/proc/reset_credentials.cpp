/*
 * Regains effective root first, then has ApplyPasswdEntry apply the given entry; 0 stands for
 * refusal, a null entry and failure alike.
 */
#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

int ResetCredentials(int effectiveOnly, const struct passwd* entry) {
    if (!kavo::detail::RegainEffectiveRoot()) {
        KAVO_LOG_AT(kavo::detail::kAuthError, "ERROR: You shall not pass by ResetCredentials!");
        return 0;
    }
    if (entry == nullptr) {
        return 0;
    }
    return kavo::detail::ApplyPasswdEntry(*entry, effectiveOnly != 0) ? 1 : 0;
}
