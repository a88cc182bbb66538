/*
 * Tells whether the defaults file sets "ali_ovx" to yes, reading it once per process through
 * RememberedAnswer. A missing key or failed read counts as no.
 */
#include <cstring>

#include "conf/conf_internal.h"
#include "klibc_conf.h"
#include "klibc_file.h"

namespace {

kavo::detail::RememberedAnswer aliOvx;

// Only the exact lower-case "yes" marks this edition.
int ReadAliOvx() {
    char value[16] = {};
    const int found =
        KLIBCFileGetKeyValue(KLIBC_CONF_DEFAULTS_PATH, "ali_ovx", value, sizeof value, 0);
    // Four bytes include the terminator, so a longer value starting with "yes" fails.
    return found > 0 && std::memcmp(value, "yes", 4) == 0 ? 1 : 0;
}

}  // namespace

int KLIBCConfIsAliOvx() {
    return aliOvx.Get(ReadAliOvx);
}
