/*
 * Regains effective root, looks the name up in the user database and applies the entry found;
 * every failure on the way returns 0.
 */
#include <cstring>

#include "kavo_log.h"
#include "klibc_proc.h"
#include "proc/proc_internal.h"

int ResetCredentialsByName(const char* name, int effectiveOnly) {
    using kavo::detail::kAuthError;
    if (!kavo::detail::RegainEffectiveRoot()) {
        KAVO_LOG_AT(kAuthError, "ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    if (name == nullptr) {
        return 0;
    }
    size_t size = 0;
    const kavo::UniqueMalloc<char> buffer = kavo::detail::AllocPasswdBuffer(&size);
    if (!buffer) {
        return 0;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = getpwnam_r(name, &entry, buffer.get(), size, &found);
    // An unknown name can leave err at 0, so found decides and err only picks the log text.
    if (found == nullptr) {
        KAVO_LOG_AT(kAuthError, "ERROR: getpwnam(%s) [%s]", name,
                    err != 0 ? std::strerror(err) : "Name not found");
        return 0;
    }
    // The strings in entry point into buffer, which therefore has to outlive this call.
    return kavo::detail::ApplyPasswdEntry(entry, effectiveOnly != 0) ? 1 : 0;
}
